/*
 * Answers one request: CONNECT opens a connection to the named target and starts a tunnel, and
 * other methods go to forward_request. For CONNECT, the authority is taken from the request
 * target, turned into endpoints by literal parsing or a lookup, and tried address by address.
 * Failures travel up as error codes to admit_connect, which logs them and chooses the response.
 * Once connected, the request and the upstream socket move into a detached tunnel task, and the
 * handler returns 200.
 */
#include "handler/handle_request.hpp"

#include <charconv>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/console.hpp"
#include "common/error_text.hpp"
#include "common/platform.hpp"
#include "common/resolver.hpp"
#include "handler/forward_request.hpp"
#include "tunnel/tunnel_task.hpp"

namespace proxy {
namespace {

class ConnectCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "connect"; }
    std::string message(int value) const override
    {
        switch (static_cast<ConnectError>(value)) {
        case ConnectError::InvalidSocketAddress: return "invalid socket address";
        case ConnectError::InvalidPort: return "invalid port value";
        case ConnectError::NoAddress: return "could not resolve to any address";
        }
        return "connect error";
    }
};

// The whole text must be a decimal number that fits 16 bits. "65535" passes, "65536" overflows,
// "80x" stops before the end, and an empty text or a sign is refused.
std::optional<std::uint16_t> parse_port(std::string_view text)
{
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

// "1.2.3.4:80" or "[::1]:80": connected without any lookup.
std::optional<tcp::endpoint> literal_socket_address(std::string_view target)
{
    // The last colon separates the port, so the colons of an IPv6 address stay with the host:
    // "[::1]:80" splits into "[::1]" and "80".
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto port = parse_port(target.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    std::string_view host = target.substr(0, colon);
    error_code ec;
    // The size check requires something between the brackets, which are then removed because the
    // address parser expects the bare form.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto address = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return ec ? std::nullopt : std::optional<tcp::endpoint>(tcp::endpoint(address, *port));
    }
    // Without brackets only IPv4 counts as a literal. "example.com:443" fails here and is left to
    // resolve_target for a lookup.
    auto address = asio::ip::make_address_v4(std::string(host), ec);
    return ec ? std::nullopt : std::optional<tcp::endpoint>(tcp::endpoint(address, *port));
}

// The target is only a view, so its text must outlive the await; connect_upstream keeps the string
// in its own frame.
asio::awaitable<result<std::vector<tcp::endpoint>>> resolve_target(std::string_view target)
{
    if (auto literal = literal_socket_address(target)) {
        co_return std::vector<tcp::endpoint>{*literal};
    }
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) {
        co_return make_error_code(ConnectError::InvalidSocketAddress);
    }
    // Parsed again because the literal check gives the same empty answer for a bad port and for a
    // name. Here "host:99999" becomes InvalidPort, and a target with no colon has already become
    // InvalidSocketAddress.
    auto port = parse_port(target.substr(colon + 1));
    if (!port) {
        co_return make_error_code(ConnectError::InvalidPort);
    }
    co_return co_await resolve_host(std::string(target.substr(0, colon)), *port);
}

// An awaited coroutine shares its caller's cancellation state, so this tells whether the calling
// handler was cancelled.
asio::awaitable<bool> abandoned()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

constexpr std::string_view MISSING_AUTHORITY{"missing authority"};
constexpr std::string_view CANNOT_CONNECT{"cannot connect upstream"};

asio::awaitable<Response> admit_connect(Request request)
{
    std::string target = connect_target(request.head.target);
    if (target.empty()) {
        co_return proxy_response(400, ProxyBody::text(MISSING_AUTHORITY));
    }
    auto upstream = co_await connect_upstream(target);
    if (!upstream) {
        // A handler abandoned by its connection leaves no trace.
        if (!co_await abandoned()) {
            write_error_line("connect " + target + " failed: " + describe(upstream.error()));
        }
        co_return proxy_response(502, ProxyBody::text(CANNOT_CONNECT));
    }
    // Cancellation may arrive although the connect succeeded. Returning here closes the new
    // upstream socket and starts no tunnel.
    if (co_await abandoned()) {
        co_return proxy_response(502, ProxyBody::text(CANNOT_CONNECT));
    }
    auto executor = co_await asio::this_coro::executor;
    // The task owns the request and the socket, so it can outlive this handler. It runs on the
    // handler's own executor, and being detached, it reports no result back.
    asio::co_spawn(executor, tunnel_task(std::move(request), std::move(*upstream)), asio::detached);
    co_return proxy_response(200, ProxyBody::empty());
}

}  // namespace

const boost::system::error_category& connect_category()
{
    static const ConnectCategory category;
    return category;
}

// Together with the is_error_code_enum specialization, this lets a ConnectError convert directly
// to an error code, as connect_in_turn does with NoAddress.
boost::system::error_code make_error_code(ConnectError e)
{
    return {static_cast<int>(e), connect_category()};
}

std::string connect_target(std::string_view target)
{
    // An empty result means there is no authority, which admit_connect answers with 400.
    if (target.empty() || target.front() == '/' || target == "*") {
        return {};
    }
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(target);
    }
    std::string_view rest = target.substr(scheme_end + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

asio::awaitable<result<tcp::socket>> connect_upstream(std::string target)
{
    auto addresses = co_await resolve_target(target);
    if (!addresses) {
        co_return addresses.error();
    }
    co_return co_await connect_in_turn(std::move(*addresses));
}

asio::awaitable<result<tcp::socket>> connect_in_turn(std::vector<tcp::endpoint> addresses)
{
    auto executor = co_await asio::this_coro::executor;
    // Survives only when the list is empty, since each failed attempt replaces it.
    error_code last_error = ConnectError::NoAddress;
    for (const tcp::endpoint& address : addresses) {
        // Not inherited by child processes; a failed open shows as the connect's error.
        tcp::socket socket(executor);
        error_code open_ec;
        socket.open(address.protocol(), open_ec);
        if (!open_ec) {
            make_not_inheritable(socket.native_handle());
        }
        // A failed attempt's socket closes at the end of its iteration, before the next address is
        // tried.
        auto [ec] = co_await socket.async_connect(address, use_nothrow);
        if (!ec) {
            co_return socket;
        }
        last_error = ec;
        // An aborted connect means the wait was cancelled, so the remaining addresses are not
        // tried.
        if (ec == asio::error::operation_aborted) {
            break;
        }
    }
    co_return last_error;
}

// Not a coroutine itself: the chosen task is handed back, with no frame of ours per request.
asio::awaitable<Response> handle_request(UpstreamClient client, Request request)
{
    // The comparison is exact, as HTTP methods are case-sensitive: "connect" would be forwarded.
    if (request.head.method == "CONNECT") {
        return admit_connect(std::move(request));
    }
    return forward_request(std::move(client), std::move(request));
}

}  // namespace proxy
