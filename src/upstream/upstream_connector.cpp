#include "upstream/upstream_connector.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "common/platform.hpp"

namespace proxy {
namespace {

class ConnectorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "connector"; }
    std::string message(int) const override { return "Network unreachable"; }
    boost::system::error_condition default_error_condition(int) const noexcept override
    {
        return boost::system::errc::not_connected;
    }
};

const ConnectorCategory& connector_category()
{
    static const ConnectorCategory category;
    return category;
}

ConnectFailure failure(ConnectFailureKind kind, error_code cause)
{
    return ConnectFailure{kind, cause, std::nullopt};
}

ConnectFailure failure(ConnectFailureKind kind, error_code cause, const tcp::endpoint& address)
{
    return ConnectFailure{kind, cause, address};
}

// What an attempt abandoned by its caller ends with.
ConnectFailure abandoned_failure()
{
    return failure(ConnectFailureKind::TcpConnect, asio::error::operation_aborted);
}

bool is_cancelled(const asio::cancellation_state& state)
{
    return state.cancelled() != asio::cancellation_type::none;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Schemes compare without letter case (RFC 3986 §3.1). Read by hand, so that a URI
// that fails to parse is still judged by its scheme first.
bool has_http_scheme(std::string_view uri)
{
    std::string_view scheme = uri.substr(0, uri.find(':'));
    if (scheme.size() == uri.size() || scheme.size() != 4) {
        return false;
    }
    return lower(scheme[0]) == 'h' && lower(scheme[1]) == 't' && lower(scheme[2]) == 't' && lower(scheme[3]) == 'p';
}

struct Origin {
    std::string host;  // brackets removed
    std::uint16_t port = 80;
};

result<Origin, ConnectFailure> parse_origin(std::string_view uri)
{
    if (!has_http_scheme(uri)) {
        return failure(ConnectFailureKind::InvalidScheme, {});
    }
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) {
        return failure(ConnectFailureKind::MissingHost, parsed.error());
    }
    // encoded_host: without user-info and port, an IP literal still in brackets,
    // percent escapes as written.
    std::string_view host = parsed->encoded_host();
    if (host.empty()) {
        return failure(ConnectFailureKind::MissingHost, {});
    }
    while (!host.empty() && host.front() == '[') {
        host.remove_prefix(1);
    }
    while (!host.empty() && host.back() == ']') {
        host.remove_suffix(1);
    }
    Origin origin{std::string(host), 80};
    // Boost.URL wraps a port above 65535 silently; an empty port text means the default.
    std::string_view port = parsed->port();
    if (!port.empty()) {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
        if (ec != std::errc() || end != port.data() + port.size()) {
            return failure(ConnectFailureKind::MissingHost, make_error_code(boost::system::errc::invalid_argument));
        }
    }
    return origin;
}

// Dotted-decimal IPv4 or an IPv6 literal without zone: connected without a lookup.
std::optional<tcp::endpoint> literal_address(const Origin& origin)
{
    error_code ec;
    auto v4 = asio::ip::make_address_v4(origin.host, ec);
    if (!ec) {
        return tcp::endpoint(v4, origin.port);
    }
    if (origin.host.find('%') != std::string::npos) {
        return std::nullopt;
    }
    auto v6 = asio::ip::make_address_v6(origin.host, ec);
    if (!ec) {
        return tcp::endpoint(v6, origin.port);
    }
    return std::nullopt;
}

// The socket before its connect, in the order the options must be applied.
result<tcp::socket, ConnectFailure> set_up_socket(const executor& ex, const tcp::endpoint& address,
                                                   std::chrono::seconds keepalive_idle)
{
    // Not inheritable from the first moment: a child started meanwhile by another
    // thread must not get it.
    auto fd = open_stream_socket(address.protocol().family());
    if (!fd) {
        return failure(ConnectFailureKind::TcpOpen, fd.error(), address);
    }
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(address.protocol(), *fd, ec);
    if (ec) {
        close_native_socket(*fd);
        return failure(ConnectFailureKind::TcpOpen, ec, address);
    }
    ec = adopt_non_blocking(socket);
    if (ec) {
        return failure(ConnectFailureKind::TcpSetNonblocking, ec, address);
    }
    // Keep-alive is a help, not a condition: a refusal leaves the socket as it is.
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    if (!ignored) {
        set_keepalive_idle(socket, keepalive_idle);
    }
    allow_read_hints(socket.native_handle());
    // No bind: with no local address configured, one to the any-address and port 0
    // leaves the choice of both to the connect, as no bind does.
    return socket;
}

// A connected socket and the address it was connected to.
struct Connected {
    tcp::socket socket;
    tcp::endpoint remote;
};

// The end of one address sequence. Not a result<>: the parallel group needs a
// default-constructible value.
struct SequenceOutcome {
    std::optional<Connected> connected;
    ConnectFailure failure;
};

// The addresses of one family, one after another. The first failure is the one
// kept: later ones are usually the same refusal again.
asio::awaitable<SequenceOutcome> connect_sequence(std::vector<tcp::endpoint> addresses,
                                                  std::chrono::seconds keepalive_idle)
{
    auto ex = co_await asio::this_coro::executor;
    auto state = co_await asio::this_coro::cancellation_state;
    std::optional<ConnectFailure> first_failure;
    for (const tcp::endpoint& address : addresses) {
        // Checked before every wait: an abandoned connect starts nothing new, and
        // a wait in a cancelled coroutine may throw.
        if (is_cancelled(state)) {
            co_return SequenceOutcome{std::nullopt, first_failure.value_or(abandoned_failure())};
        }
        auto socket = set_up_socket(ex, address, keepalive_idle);
        if (!socket) {
            co_return SequenceOutcome{std::nullopt, socket.error()};
        }
        error_code ec = co_await connect_stream(*socket, address);
        if (!ec) {
            co_return SequenceOutcome{Connected{std::move(*socket), address}, {}};
        }
        if (!first_failure) {
            first_failure = failure(ConnectFailureKind::TcpConnect, ec, address);
        }
    }
    if (!first_failure) {
        first_failure = failure(ConnectFailureKind::TcpConnect, no_address_error());
    }
    co_return SequenceOutcome{std::nullopt, *first_failure};
}

// Opens early when the preferred family fails before the delay is over. The flag
// covers a failure before the fallback side has started to wait on the timer.
struct FallbackGate {
    asio::steady_timer timer;
    bool open = false;
};

asio::awaitable<SequenceOutcome> preferred_side(std::vector<tcp::endpoint> addresses,
                                                std::chrono::seconds keepalive_idle, FallbackGate& gate)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    SequenceOutcome outcome = co_await connect_sequence(std::move(addresses), keepalive_idle);
    if (!outcome.connected) {
        gate.open = true;
        gate.timer.cancel();
    }
    co_return outcome;
}

asio::awaitable<SequenceOutcome> fallback_side(std::vector<tcp::endpoint> addresses,
                                               std::chrono::seconds keepalive_idle, FallbackGate& gate)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!gate.open) {
        // Ends with the delay, with the gate's early opening, or with cancellation
        // once the preferred side has won; the sequence then starts nothing.
        co_await gate.timer.async_wait(use_nothrow);
    }
    co_return co_await connect_sequence(std::move(addresses), keepalive_idle);
}

// A side that connected ends the race at once; a failure leaves the decision to
// the other side. (wait_for_one_success would take any returned value for success.)
struct SuccessCancelsTheOther {
    asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const SequenceOutcome& outcome) const
    {
        return !thrown && outcome.connected ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
};

// Both sides are children of this frame, on its executor, so the gate they share
// is touched by one thread at a time and lives until both have ended.
asio::awaitable<SequenceOutcome> race_families(std::vector<tcp::endpoint> preferred,
                                               std::vector<tcp::endpoint> fallback,
                                               std::chrono::seconds keepalive_idle)
{
    auto ex = co_await asio::this_coro::executor;
    FallbackGate gate{asio::steady_timer(ex, FAMILY_FALLBACK_DELAY)};
    auto preferred_run = asio::co_spawn(ex, preferred_side(std::move(preferred), keepalive_idle, gate), asio::deferred);
    auto fallback_run = asio::co_spawn(ex, fallback_side(std::move(fallback), keepalive_idle, gate), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(preferred_run), std::move(fallback_run));
    SuccessCancelsTheOther condition;
    auto ends = co_await group.async_wait(condition, asio::use_awaitable);
    std::array<std::size_t, 2> order = std::get<0>(ends);
    std::exception_ptr thrown[2] = {std::get<1>(ends), std::get<3>(ends)};
    SequenceOutcome* outcomes[2] = {&std::get<2>(ends), &std::get<4>(ends)};
    std::size_t first = order[0];
    std::size_t last = order[1];
    if (!thrown[first] && outcomes[first]->connected) {
        co_return std::move(*outcomes[first]);
    }
    if (thrown[last]) {
        std::rethrow_exception(thrown[last]);
    }
    co_return std::move(*outcomes[last]);
}

}  // namespace

std::string_view ConnectFailure::message() const
{
    switch (kind) {
    case ConnectFailureKind::InvalidScheme: return "invalid URL, scheme is not http";
    case ConnectFailureKind::MissingHost: return "invalid URL, host is missing";
    case ConnectFailureKind::Dns: return "dns error";
    case ConnectFailureKind::TcpOpen: return "tcp open error";
    case ConnectFailureKind::TcpSetNonblocking: return "tcp set_nonblocking error";
    case ConnectFailureKind::TcpBindLocal: return "tcp bind local error";
    case ConnectFailureKind::TcpConnect: return "tcp connect error";
    }
    return "tcp connect error";
}

error_code no_address_error()
{
    return error_code(1, connector_category());
}

UpstreamConnector::UpstreamConnector(std::chrono::seconds keepalive_idle, ResolveHost resolve)
    : keepalive_idle_(keepalive_idle), resolve_(std::move(resolve))
{
}

asio::awaitable<result<ConnectedStream, ConnectFailure>> UpstreamConnector::connect(std::string uri) const
{
    auto origin = parse_origin(uri);
    if (!origin) {
        co_return origin.error();
    }
    // The caller's coroutine may throw on a wait once cancelled: every wait here is
    // preceded by a look at its state.
    auto state = co_await asio::this_coro::cancellation_state;
    std::vector<tcp::endpoint> addresses;
    if (auto literal = literal_address(*origin)) {
        addresses.push_back(*literal);
    } else {
        if (is_cancelled(state)) {
            co_return abandoned_failure();
        }
        auto resolved = co_await resolve_(std::string(origin->host), 0);
        if (!resolved) {
            co_return failure(ConnectFailureKind::Dns, resolved.error());
        }
        addresses = std::move(*resolved);
        for (tcp::endpoint& address : addresses) {
            address.port(origin->port);
        }
    }

    std::vector<tcp::endpoint> preferred;
    std::vector<tcp::endpoint> fallback;
    for (const tcp::endpoint& address : addresses) {
        (address.protocol() == addresses.front().protocol() ? preferred : fallback).push_back(address);
    }
    if (is_cancelled(state)) {
        co_return abandoned_failure();
    }
    SequenceOutcome outcome;
    if (fallback.empty()) {
        outcome = co_await connect_sequence(std::move(preferred), keepalive_idle_);
    } else {
        outcome = co_await race_families(std::move(preferred), std::move(fallback), keepalive_idle_);
    }
    if (!outcome.connected) {
        co_return outcome.failure;
    }

    // Nagle's algorithm stays on for upstream connections: a new socket has it on,
    // so nothing is set. The far end is the address connected to.
    ConnectedStream stream{std::move(outcome.connected->socket), {}, false};
    error_code local_ec;
    tcp::endpoint local = stream.socket.local_endpoint(local_ec);
    if (!local_ec) {
        stream.info = ConnectionInfo{outcome.connected->remote, local};
        stream.info_known = true;
    }
    co_return stream;
}

}  // namespace proxy
