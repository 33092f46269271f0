#pragma once

// Name lookups through the system resolver, run on the blocking pool so that no
// event-loop thread waits on them. Abandoning the wait drops the result; a lookup
// already running finishes on its pool thread.

#include <cstdint>
#include <string>
#include <vector>

#include "common/async.hpp"

namespace proxy {

// Stream-socket addresses of any family for the host, in the resolver's order,
// each with the port.
asio::awaitable<result<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::uint16_t port);

// The resolver's failures: "failed to lookup address information: " and its own message.
const boost::system::error_category& resolver_category();

}  // namespace proxy
