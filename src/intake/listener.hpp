#pragma once

// The listening socket and the accept loop. Only an error that means the
// listening socket itself is broken ends the loop; running out of descriptors or
// memory, and failures of a single pending connection, are logged and survived.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "intake/server_connection.hpp"

namespace proxy {

inline constexpr std::string_view LISTEN_ADDR{"0.0.0.0:18000"};
inline constexpr int LISTEN_BACKLOG{128};
inline constexpr std::chrono::milliseconds ACCEPT_EXHAUSTED_PAUSE{100};
// Where every loop accepts: how many connections beyond the loop given the fewest a
// loop may keep before it gives the next one to that loop. 0 spreads them as evenly
// as taking turns; a little more spares most hand-overs between threads.
inline constexpr std::uint64_t ACCEPT_SHARE_SLACK{2};

enum class AcceptFailure { Retry, Exhausted, ConnectionLost, Fatal };
AcceptFailure classify_accept_error(const error_code& ec);

// Open, bind and listen explicitly: no option lets a second listener share the port.
result<tcp::acceptor> bind_listener(const executor& ex, const tcp::endpoint& endpoint,
                                    int backlog = LISTEN_BACKLOG);

// Accepts for ever, each connection with its own copy of the service, onto one of
// `loops`. Where EVERY_LOOP_ACCEPTS, the listening socket is taken out of
// `acceptor` and every loop accepts from it through a descriptor of its own,
// keeping what it accepts within `slack`; elsewhere this routine accepts and gives
// the connections to the loops in turn. Everything a connection starts stays on
// its loop with no strand, so every executor given must be single-threaded: one
// event loop run by one thread. Returns with the first fatal accept error, once no
// loop holds the listening socket any more; where every loop accepts, a
// cancellation of this routine closes it too (operation_aborted). Returns
// invalid_argument at once when no loop is given.
asio::awaitable<error_code> accept_loop(tcp::acceptor& acceptor, std::vector<executor> loops, Service service,
                                        std::uint64_t slack = ACCEPT_SHARE_SLACK);

}  // namespace proxy
