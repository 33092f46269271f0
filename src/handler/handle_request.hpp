#pragma once

// The one request handler. It never fails: every path ends in a response, and
// each failure it meets is logged once, here. CONNECT is admitted or refused here;
// every other method is forwarded.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/async.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy {

asio::awaitable<Response> handle_request(UpstreamClient client, Request request);

// The service of every client connection: handle_request with its own copy of the handle.
struct RequestService {
    UpstreamClient client;

    asio::awaitable<Response> operator()(Request request) const { return handle_request(client, std::move(request)); }
};

// The authority of a CONNECT target exactly as received: the whole authority form,
// or the authority of an absolute URI; empty for an origin form or "*".
std::string connect_target(std::string_view target);

// Resolves the target ("host:port", "1.2.3.4:port" or "[v6]:port") and connects to
// its addresses one after another. The error kept is the last attempt's.
asio::awaitable<result<tcp::socket>> connect_upstream(std::string target);

// Tries the addresses in order, one at a time, with no time limit of its own. An
// empty list gives "could not resolve to any address".
asio::awaitable<result<tcp::socket>> connect_in_turn(std::vector<tcp::endpoint> addresses);

enum class ConnectError {
    InvalidSocketAddress = 1,  // "invalid socket address"
    InvalidPort,               // "invalid port value"
    NoAddress,                 // "could not resolve to any address"
};
const boost::system::error_category& connect_category();
boost::system::error_code make_error_code(ConnectError e);

}  // namespace proxy

template <>
struct boost::system::is_error_code_enum<proxy::ConnectError> : std::true_type {};
