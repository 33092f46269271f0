#pragma once

// Turns an origin ("http://host:port/") into a connected TCP stream: an IP literal
// directly, a name through the resolver; the addresses of the first family one
// after another, the other family alongside them once FAMILY_FALLBACK_DELAY has
// passed. Every socket gets TCP keep-alive. There is no time limit of its own.
//
// A connect runs on the caller's executor, which must run one handler at a time
// (an event loop of one thread, or a strand), and every socket it makes is on that
// executor. Abandoning it (emitting cancellation on the awaiting coroutine's slot,
// or destroying that coroutine) closes every socket in progress at once; a lookup
// already running finishes on the blocking pool and its result is dropped. Nothing
// here logs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/resolver.hpp"
#include "http/connection_info.hpp"

namespace proxy {

inline constexpr std::chrono::milliseconds FAMILY_FALLBACK_DELAY{300};

struct ConnectedStream {
    tcp::socket socket;
    ConnectionInfo info;
    // False when either end could not be read from the socket: the info is then
    // not to be attached to anything.
    bool info_known = false;
};

enum class ConnectFailureKind { InvalidScheme, MissingHost, Dns, TcpOpen, TcpSetNonblocking, TcpBindLocal, TcpConnect };

// The error of a connect. A URI that cannot be parsed at all, or whose port is not
// a number up to 65535, is reported as MissingHost with the reason as cause.
struct ConnectFailure {
    ConnectFailureKind kind = ConnectFailureKind::TcpConnect;
    error_code cause;                      // the operating system's or the resolver's error
    std::optional<tcp::endpoint> address;  // the address whose attempt failed

    // "invalid URL, scheme is not http", "invalid URL, host is missing", "dns error",
    // "tcp open error", "tcp set_nonblocking error", "tcp bind local error", "tcp connect error".
    std::string_view message() const;
};

// The cause of a "tcp connect error" with no address to try: it reads "Network
// unreachable" and compares equal to std::errc::not_connected.
error_code no_address_error();

// The name lookup: host text in, addresses in the resolver's order out. Their
// ports are not used.
using ResolveHost =
    std::function<asio::awaitable<result<std::vector<tcp::endpoint>>>(std::string host, std::uint16_t port)>;

// Cheap to copy; it must outlive every connect it has started.
class UpstreamConnector {
public:
    // keepalive_idle: the TCP keep-alive idle time of every socket.
    explicit UpstreamConnector(std::chrono::seconds keepalive_idle, ResolveHost resolve = ResolveHost(resolve_host));

    // uri: "scheme://authority/", such as "http://Example.test:8080/" or "http://[::1]:80/".
    // The result is not default-constructible: spawn it inside a task of its own
    // rather than with co_spawn directly.
    asio::awaitable<result<ConnectedStream, ConnectFailure>> connect(std::string uri) const;

private:
    std::chrono::seconds keepalive_idle_;
    ResolveHost resolve_;
};

}  // namespace proxy
