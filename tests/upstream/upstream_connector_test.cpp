#include "upstream/upstream_connector.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// getaddrinfo's codes: <netdb.h> on POSIX, <ws2tcpip.h> on Windows.
#include <boost/asio/detail/socket_types.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/blocking_pool.hpp"
#include "common/resolver.hpp"
#include "support/loopback.hpp"
#include "support/test_platform.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ConnectResult = result<ConnectedStream, ConnectFailure>;

constexpr std::chrono::seconds KEEPALIVE_IDLE{37};

// Replaces every "{port}" in the text.
std::string with_port(std::string_view text, std::uint16_t port)
{
    std::string out(text);
    for (std::size_t at; (at = out.find("{port}")) != std::string::npos;) {
        out.replace(at, 6, std::to_string(port));
    }
    return out;
}

std::size_t open_descriptors()
{
    return open_descriptor_count();
}

// Where the system cannot count them, the descriptor checks are left out.
bool descriptors_counted()
{
    return !platform_gap(Gap::DescriptorCount);
}

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A resolver that answers from a script and counts its calls.
struct FakeResolver {
    result<std::vector<tcp::endpoint>> answer = std::vector<tcp::endpoint>{};
    int calls = 0;
    std::string host;
    std::uint16_t port = 1;
};

asio::awaitable<result<std::vector<tcp::endpoint>>> answer_from(FakeResolver* fake, std::string host,
                                                                 std::uint16_t port)
{
    ++fake->calls;
    fake->host = std::move(host);
    fake->port = port;
    co_return fake->answer;
}

UpstreamConnector connector_with(FakeResolver& fake)
{
    return UpstreamConnector(KEEPALIVE_IDLE, [fake = &fake](std::string host, std::uint16_t port) {
        return answer_from(fake, std::move(host), port);
    });
}

std::vector<tcp::endpoint> addresses(std::initializer_list<std::string_view> texts)
{
    std::vector<tcp::endpoint> out;
    for (std::string_view text : texts) {
        out.emplace_back(asio::ip::make_address(std::string(text)), 0);
    }
    return out;
}

// What an address does with a connection attempt.
enum class Peer {
    Listens,
    Refuses,  // bound, not listening: the attempt is reset
    Drops,    // listening with a full backlog: the SYN goes unanswered
};

struct PeerAt {
    std::string_view address;
    Peer peer;
};

// Peers on one port for every address, since every address of a name takes the
// URI's port.
struct Peers {
    std::uint16_t port = 0;
    std::vector<std::optional<tcp::acceptor>> listeners;  // one per peer, for Listens and Drops
    std::vector<tcp::socket> held;                         // bound sockets and backlog fillers

    tcp::endpoint endpoint(std::string_view address) const
    {
        return tcp::endpoint(asio::ip::make_address(std::string(address)), port);
    }
};

// Binds every peer at the port the first one got; another program may hold that
// port on another address, so it tries again with a fresh one.
asio::awaitable<Peers> open_peers(std::vector<PeerAt> wanted)
{
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < 20; ++attempt) {
        Peers peers;
        bool bound = true;
        for (const PeerAt& want : wanted) {
            tcp::endpoint at = peers.endpoint(want.address);
            error_code ec;
            if (want.peer == Peer::Refuses) {
                tcp::socket socket(ex);
                socket.open(at.protocol(), ec);
                socket.bind(at, ec);
                bound = !ec;
                if (bound && peers.port == 0) {
                    peers.port = socket.local_endpoint().port();
                }
                peers.held.push_back(std::move(socket));
                peers.listeners.emplace_back();
            } else {
                tcp::acceptor acceptor(ex);
                acceptor.open(at.protocol(), ec);
                acceptor.bind(at, ec);
                bound = !ec;
                if (bound) {
                    acceptor.listen(want.peer == Peer::Drops ? 0 : 16, ec);
                }
                if (bound && peers.port == 0) {
                    peers.port = acceptor.local_endpoint().port();
                }
                if (bound && want.peer == Peer::Drops) {
                    // One connection in the queue fills a backlog of 0.
                    tcp::socket filler(ex);
                    auto [connect_ec] = co_await filler.async_connect(acceptor.local_endpoint(), use_nothrow);
                    EXPECT_FALSE(connect_ec) << connect_ec.message();
                    peers.held.push_back(std::move(filler));
                }
                peers.listeners.emplace_back(std::move(acceptor));
            }
            if (!bound) {
                break;
            }
        }
        if (bound) {
            co_return peers;
        }
    }
    ADD_FAILURE() << "no port free on every address";
    co_return Peers{};
}

// True when a connection waits to be accepted; takes it.
bool took_connection(tcp::acceptor& acceptor)
{
    acceptor.non_blocking(true);
    error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    return !ec;
}

template <class Option>
bool option_set(tcp::socket& socket)
{
    Option option;
    error_code ec;
    socket.get_option(option, ec);
    EXPECT_FALSE(ec) << ec.message();
    return option.value();
}

// The options every upstream socket leaves the connector with.
void expect_upstream_options(tcp::socket& socket)
{
    EXPECT_TRUE(option_set<asio::socket_base::keep_alive>(socket));
    if (auto idle = keepalive_idle_of(socket)) {
        EXPECT_EQ(*idle, KEEPALIVE_IDLE.count());
    }
    EXPECT_FALSE(option_set<tcp::no_delay>(socket));
    EXPECT_FALSE(option_set<asio::socket_base::reuse_address>(socket));
    EXPECT_FALSE(is_inheritable(socket.native_handle()));
    EXPECT_TRUE(socket.non_blocking());
    if (auto non_blocking = is_non_blocking(socket.native_handle())) {
        EXPECT_TRUE(*non_blocking);
    }
}

// The stream's ConnectionInfo is its socket's two ends, and the far end is `remote`.
void expect_connected_to(const ConnectResult& connected, const tcp::endpoint& remote)
{
    ASSERT_TRUE(connected.has_value()) << connected.error().message() << ": " << connected.error().cause.message();
    const ConnectedStream& stream = *connected;
    EXPECT_TRUE(stream.info_known);
    EXPECT_EQ(stream.info.remote, remote);
    EXPECT_EQ(stream.info.remote, stream.socket.remote_endpoint());
    EXPECT_EQ(stream.info.local, stream.socket.local_endpoint());
    EXPECT_NE(stream.info.local.port(), 0);
}

// A failure with that message, that address (none when nullopt) and, when given, that cause.
void expect_failure(const ConnectResult& outcome, std::string_view message, std::optional<tcp::endpoint> address,
                    std::optional<error_code> cause = {})
{
    ASSERT_TRUE(outcome.has_error()) << "connected to " << outcome->info.remote;
    EXPECT_EQ(outcome.error().message(), message);
    EXPECT_EQ(outcome.error().address, address);
    if (cause) {
        EXPECT_EQ(outcome.error().cause, *cause) << outcome.error().cause.message();
    }
}

struct UriFailureCase {
    std::string_view name, uri, message;
};
const UriFailureCase URI_FAILURE_CASES[] = {
    {"https", "https://127.0.0.1/", "invalid URL, scheme is not http"},
    {"ftp", "ftp://origin.test/", "invalid URL, scheme is not http"},
    {"longer_scheme", "httpx://origin.test/", "invalid URL, scheme is not http"},
    {"no_scheme", "//origin.test/", "invalid URL, scheme is not http"},
    {"authority_form", "origin.test:80", "invalid URL, scheme is not http"},
    {"empty", "", "invalid URL, scheme is not http"},
    {"unparsable_other_scheme", "https://exa|mple.test/", "invalid URL, scheme is not http"},
    {"empty_authority", "http:///", "invalid URL, host is missing"},
    {"user_info_only", "http://user@/", "invalid URL, host is missing"},
    {"port_only", "http://:8080/", "invalid URL, host is missing"},
    {"no_authority", "http:/path", "invalid URL, host is missing"},
    {"unparsable", "http://exa|mple.test/", "invalid URL, host is missing"},
    {"port_out_of_range", "http://127.0.0.1:65536/", "invalid URL, host is missing"},
};

// A URI refused as such: no lookup, no socket.
asio::awaitable<void> refuses_bad_uris()
{
    FakeResolver fake;
    fake.answer = addresses({"127.0.0.1"});
    UpstreamConnector connector = connector_with(fake);
    std::size_t descriptors = open_descriptors();
    for (const UriFailureCase& c : URI_FAILURE_CASES) {
        SCOPED_TRACE(c.name);
        expect_failure(co_await connector.connect(std::string(c.uri)), c.message, std::nullopt);
    }
    EXPECT_EQ(fake.calls, 0);
    if (descriptors_counted()) {
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

TEST(UpstreamConnector, RefusesBadUrisBeforeAnyLookup) { run_bounded(refuses_bad_uris()); }

struct LiteralCase {
    std::string_view name, uri, remote;
};
const LiteralCase LITERAL_CASES[] = {
    {"ipv4", "http://127.0.0.1:{port}/", "127.0.0.1"},
    {"ipv6_in_brackets", "http://[::1]:{port}/", "::1"},
    {"user_info_dropped", "http://user:secret@127.0.0.1:{port}/", "127.0.0.1"},
    {"user_info_before_ipv6", "http://user@[::1]:{port}/", "::1"},
    {"scheme_in_capitals", "HTTP://127.0.0.1:{port}/", "127.0.0.1"},
    {"no_path", "http://127.0.0.1:{port}", "127.0.0.1"},
};

// IP literals are connected without a lookup, with the upstream options set and
// the stream's ends recorded.
asio::awaitable<void> connects_literals()
{
    std::vector<PeerAt> wanted = {{"127.0.0.1", Peer::Listens}, {"::1", Peer::Listens}};
    auto peers = co_await open_peers(std::move(wanted));
    FakeResolver fake;
    UpstreamConnector connector = connector_with(fake);
    for (const LiteralCase& c : LITERAL_CASES) {
        SCOPED_TRACE(c.name);
        auto connected = co_await connector.connect(with_port(c.uri, peers.port));
        expect_connected_to(connected, peers.endpoint(c.remote));
        if (connected) {
            expect_upstream_options(connected->socket);
        }
    }
    EXPECT_EQ(fake.calls, 0);
}

TEST(UpstreamConnector, ConnectsLiteralsWithoutLookup) { run_bounded(connects_literals()); }

struct NameCase {
    std::string_view name, uri;
    std::string_view looked_up;  // the host text the resolver gets
};
const NameCase NAME_CASES[] = {
    {"name", "http://origin.test:{port}/", "origin.test"},
    {"letter_case_kept", "http://Origin.Test:{port}/", "Origin.Test"},
    {"user_info_dropped", "http://user@origin.test:{port}/", "origin.test"},
    {"brackets_stripped", "http://[v1.origin]:{port}/", "v1.origin"},
    {"percent_escapes_as_written", "http://origin%2Etest:{port}/", "origin%2Etest"},
};

// Any other host goes to the resolver, with port 0; its addresses take the URI's port.
asio::awaitable<void> looks_up_names()
{
    std::vector<PeerAt> wanted = {{"127.0.0.1", Peer::Listens}};
    auto peers = co_await open_peers(std::move(wanted));
    FakeResolver fake;
    UpstreamConnector connector = connector_with(fake);
    for (const NameCase& c : NAME_CASES) {
        SCOPED_TRACE(c.name);
        fake.answer = std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), 9)};
        int calls = fake.calls;
        auto connected = co_await connector.connect(with_port(c.uri, peers.port));
        EXPECT_EQ(fake.calls, calls + 1);
        EXPECT_EQ(fake.host, c.looked_up);
        EXPECT_EQ(fake.port, 0);
        expect_connected_to(connected, peers.endpoint("127.0.0.1"));
    }

    // Without a port, http's 80: whether anything listens there or not, that is the
    // port the attempt went to.
    fake.answer = addresses({"127.0.0.2"});
    auto connected = co_await connector.connect("http://origin.test/");
    tcp::endpoint tried = connected ? connected->info.remote : connected.error().address.value_or(tcp::endpoint());
    EXPECT_EQ(tried, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 80));
}

TEST(UpstreamConnector, LooksUpNames) { run_bounded(looks_up_names()); }

// The real resolver, on the blocking pool: localhost is in the hosts file.
asio::awaitable<void> uses_the_system_resolver()
{
    std::vector<PeerAt> wanted = {{"127.0.0.1", Peer::Listens}};
    auto peers = co_await open_peers(std::move(wanted));
    UpstreamConnector connector(KEEPALIVE_IDLE);
    auto connected = co_await connector.connect(with_port("http://localhost:{port}/", peers.port));
    expect_connected_to(connected, peers.endpoint("127.0.0.1"));
}

TEST(UpstreamConnector, UsesTheSystemResolver) { run_bounded(uses_the_system_resolver()); }

asio::awaitable<void> reports_lookup_failures()
{
    FakeResolver fake;
    UpstreamConnector connector = connector_with(fake);

    error_code no_such_name(EAI_NONAME, resolver_category());
    fake.answer = no_such_name;
    expect_failure(co_await connector.connect("http://origin.test/"), "dns error", std::nullopt, no_such_name);

    fake.answer = std::vector<tcp::endpoint>{};
    auto empty = co_await connector.connect("http://origin.test/");
    expect_failure(empty, "tcp connect error", std::nullopt, no_address_error());
    EXPECT_EQ(no_address_error().message(), "Network unreachable");
    EXPECT_EQ(no_address_error(), boost::system::errc::not_connected);
}

TEST(UpstreamConnector, ReportsLookupFailures) { run_bounded(reports_lookup_failures()); }

// Within one family the addresses are tried in order, and the first failure is kept.
asio::awaitable<void> tries_one_family_in_order()
{
    FakeResolver fake;
    fake.answer = addresses({"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    UpstreamConnector connector = connector_with(fake);
    {
        std::vector<PeerAt> wanted = {
            {"127.0.0.1", Peer::Refuses}, {"127.0.0.2", Peer::Refuses}, {"127.0.0.3", Peer::Refuses}};
        auto peers = co_await open_peers(std::move(wanted));
        expect_failure(co_await connector.connect(with_port("http://origin.test:{port}/", peers.port)),
                       "tcp connect error", peers.endpoint("127.0.0.1"), asio::error::connection_refused);
    }
    {
        std::vector<PeerAt> wanted = {
            {"127.0.0.1", Peer::Refuses}, {"127.0.0.2", Peer::Refuses}, {"127.0.0.3", Peer::Listens}};
        auto peers = co_await open_peers(std::move(wanted));
        auto connected = co_await connector.connect(with_port("http://origin.test:{port}/", peers.port));
        expect_connected_to(connected, peers.endpoint("127.0.0.3"));
    }
}

TEST(UpstreamConnector, TriesOneFamilyInOrder) { run_bounded(tries_one_family_in_order()); }

struct RaceCase {
    std::string_view name;
    std::vector<PeerAt> peers;  // in the resolver's order
    std::size_t ends_at;        // the peer connected to, or whose failure is returned
    bool connects;
    std::chrono::milliseconds at_least, at_most;
    std::optional<std::size_t> untouched;  // a listener that must see no attempt
};

const std::vector<RaceCase>& race_cases()
{
    static const std::vector<RaceCase> cases = {
        // A refusal of the preferred family starts the other at once.
        {"ipv6_refused_ipv4_listens", {{"::1", Peer::Refuses}, {"127.0.0.1", Peer::Listens}}, 1, true, 0ms, 200ms, {}},
        {"ipv4_refused_ipv6_listens", {{"127.0.0.1", Peer::Refuses}, {"::1", Peer::Listens}}, 1, true, 0ms, 200ms, {}},
        // A silent preferred family: the other starts after the delay and wins.
        {"ipv4_drops_ipv6_listens", {{"127.0.0.1", Peer::Drops}, {"::1", Peer::Listens}}, 1, true, 290ms, 900ms, {}},
        {"ipv6_drops_ipv4_listens", {{"::1", Peer::Drops}, {"127.0.0.1", Peer::Listens}}, 1, true, 290ms, 900ms, {}},
        // A quick success never starts the other family.
        {"preferred_connects", {{"127.0.0.1", Peer::Listens}, {"::1", Peer::Listens}}, 0, true, 0ms, 200ms, 1},
        // The list splits by family: the second IPv4 address comes before the IPv6 one.
        {"split_by_family",
         {{"127.0.0.1", Peer::Refuses}, {"::1", Peer::Listens}, {"127.0.0.2", Peer::Listens}},
         2, true, 0ms, 200ms, 1},
        // Both fail: the failure returned is that of the family that ended last.
        {"both_refuse", {{"127.0.0.1", Peer::Refuses}, {"::1", Peer::Refuses}}, 1, false, 0ms, 200ms, {}},
    };
    return cases;
}

// The family race, end to end on loopback. Whatever wins, the attempt that lost
// has closed its socket by the time the connect returns.
asio::awaitable<void> races_families()
{
    for (const RaceCase& c : race_cases()) {
        SCOPED_TRACE(c.name);
        auto peers = co_await open_peers(c.peers);
        FakeResolver fake;
        for (const PeerAt& peer : c.peers) {
            fake.answer->emplace_back(asio::ip::make_address(std::string(peer.address)), 0);
        }
        UpstreamConnector connector = connector_with(fake);
        std::size_t descriptors = open_descriptors();
        auto start = Clock::now();
        auto outcome = co_await connector.connect(with_port("http://origin.test:{port}/", peers.port));
        auto took = since(start);
        EXPECT_GE(took.count(), c.at_least.count());
        EXPECT_LE(took.count(), c.at_most.count());
        tcp::endpoint expected = peers.endpoint(c.peers[c.ends_at].address);
        if (c.connects) {
            expect_connected_to(outcome, expected);
            if (outcome) {
                expect_upstream_options(outcome->socket);
            }
        } else {
            expect_failure(outcome, "tcp connect error", expected, asio::error::connection_refused);
        }
        if (descriptors_counted()) {
            EXPECT_EQ(open_descriptors(), descriptors + (outcome ? 1 : 0));
        }
        if (c.untouched) {
            EXPECT_FALSE(took_connection(*peers.listeners[*c.untouched]));
        }
    }
}

TEST(UpstreamConnector, RacesFamilies) { run_bounded(races_families()); }

// The preferred family fails after the fallback did: its failure, the last, is
// the one returned. Its SYN goes unanswered until its listener closes; the
// retransmitted SYN is then refused.
asio::awaitable<void> returns_the_last_failure()
{
    std::vector<PeerAt> wanted = {{"127.0.0.1", Peer::Drops}, {"::1", Peer::Refuses}};
    auto peers = co_await open_peers(std::move(wanted));
    FakeResolver fake;
    fake.answer = addresses({"127.0.0.1", "::1"});
    UpstreamConnector connector = connector_with(fake);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer close_later(ex, 500ms);
    close_later.async_wait([&peers](error_code) {
        peers.listeners[0]->close();
        peers.held.clear();
    });
    auto start = Clock::now();
    auto failed = co_await connector.connect(with_port("http://origin.test:{port}/", peers.port));
    EXPECT_GE(since(start).count(), 500);
    expect_failure(failed, "tcp connect error", peers.endpoint("127.0.0.1"), asio::error::connection_refused);
}

TEST(UpstreamConnector, ReturnsTheFailureThatEndedLast) { run_bounded(returns_the_last_failure()); }

// A connect spawned as the pooled client spawns it, whose end is recorded.
struct ConnectRecord {
    std::optional<ConnectResult> outcome;
    Clock::time_point ended;
};

asio::awaitable<void> record_connect(UpstreamConnector connector, std::string uri, std::shared_ptr<ConnectRecord> record)
{
    auto outcome = co_await connector.connect(std::move(uri));
    record->ended = Clock::now();
    record->outcome.emplace(std::move(outcome));
}

asio::awaitable<bool> ended_within(const ConnectRecord& record, std::chrono::milliseconds wait)
{
    auto deadline = Clock::now() + wait;
    while (!record.outcome && Clock::now() < deadline) {
        co_await sleep_for(5ms);
    }
    co_return record.outcome.has_value();
}

struct CancelCase {
    std::string_view name;
    std::vector<PeerAt> peers;
    std::chrono::milliseconds cancel_after;
};

const std::vector<CancelCase>& cancel_cases()
{
    static const std::vector<CancelCase> cases = {
        {"one_attempt", {{"127.0.0.1", Peer::Drops}}, 100ms},
        {"before_the_fallback", {{"127.0.0.1", Peer::Drops}, {"::1", Peer::Drops}}, 100ms},
        {"both_families_in_progress", {{"127.0.0.1", Peer::Drops}, {"::1", Peer::Drops}}, 400ms},
    };
    return cases;
}

// Cancellation through the slot ends the connect at once and closes every socket
// in progress.
asio::awaitable<void> cancellation_closes_attempts()
{
    auto ex = co_await asio::this_coro::executor;
    for (const CancelCase& c : cancel_cases()) {
        SCOPED_TRACE(c.name);
        auto peers = co_await open_peers(c.peers);
        FakeResolver fake;
        for (const PeerAt& peer : c.peers) {
            fake.answer->emplace_back(asio::ip::make_address(std::string(peer.address)), 0);
        }
        std::size_t descriptors = open_descriptors();
        auto record = std::make_shared<ConnectRecord>();
        asio::cancellation_signal signal;
        asio::co_spawn(ex,
                       record_connect(connector_with(fake), with_port("http://origin.test:{port}/", peers.port), record),
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
        co_await sleep_for(c.cancel_after);
        EXPECT_FALSE(record->outcome.has_value());
        auto cancelled_at = Clock::now();
        signal.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(co_await ended_within(*record, 2s));
        if (!record->outcome) {
            co_return;
        }
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(record->ended - cancelled_at).count(), 50);
        EXPECT_TRUE(record->outcome->has_error());
        if (record->outcome->has_error()) {
            EXPECT_EQ(record->outcome->error().cause, asio::error::operation_aborted);
        }
        if (descriptors_counted()) {
            EXPECT_EQ(open_descriptors(), descriptors);
        }
    }
}

TEST(UpstreamConnector, CancellationClosesAttempts) { run_bounded(cancellation_closes_attempts()); }

// A lookup that takes its time on the blocking pool; it can be let go early.
struct SlowLookup {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

asio::awaitable<result<std::vector<tcp::endpoint>>> slow_lookup(std::shared_ptr<SlowLookup> lookup)
{
    auto job = [lookup]() -> result<std::vector<tcp::endpoint>> {
        auto deadline = Clock::now() + 5s;
        while (!lookup->release && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        lookup->finished = true;
        return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    };
    co_return co_await run_blocking<std::vector<tcp::endpoint>>(std::move(job));
}

// Cancelled during its lookup, the connect ends at once; the lookup finishes on
// its pool thread, and its addresses are never connected to.
asio::awaitable<void> cancellation_drops_the_lookup()
{
    auto ex = co_await asio::this_coro::executor;
    std::vector<PeerAt> wanted = {{"127.0.0.1", Peer::Listens}};
    auto peers = co_await open_peers(std::move(wanted));
    auto lookup = std::make_shared<SlowLookup>();
    UpstreamConnector connector(KEEPALIVE_IDLE, [lookup](std::string, std::uint16_t) { return slow_lookup(lookup); });
    auto record = std::make_shared<ConnectRecord>();
    asio::cancellation_signal signal;
    asio::co_spawn(ex, record_connect(connector, with_port("http://origin.test:{port}/", peers.port), record),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    co_await sleep_for(50ms);
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await ended_within(*record, 1s));
    if (record->outcome) {
        expect_failure(*record->outcome, "dns error", std::nullopt, asio::error::operation_aborted);
    }
    EXPECT_FALSE(lookup->finished);
    lookup->release = true;
    for (int i = 0; i < 200 && !lookup->finished; ++i) {
        co_await sleep_for(5ms);
    }
    EXPECT_TRUE(lookup->finished);
    co_await sleep_for(50ms);
    EXPECT_FALSE(took_connection(*peers.listeners[0]));
}

TEST(UpstreamConnector, CancellationDropsTheLookup) { run_bounded(cancellation_drops_the_lookup()); }

// Destroying the coroutines of a connect, as a shutting-down event loop does, also
// closes its sockets: here both families are in progress when the loop goes.
asio::awaitable<void> destroyed_frames_close_attempts()
{
    std::vector<PeerAt> wanted = {{"127.0.0.1", Peer::Drops}, {"::1", Peer::Drops}};
    auto peers = co_await open_peers(std::move(wanted));
    FakeResolver fake;
    fake.answer = addresses({"127.0.0.1", "::1"});
    std::size_t descriptors = open_descriptors();
    auto loop = std::make_unique<asio::io_context>(1);
    std::atomic<bool> stopped{false};
    asio::co_spawn(*loop, record_connect(connector_with(fake), with_port("http://origin.test:{port}/", peers.port),
                                         std::make_shared<ConnectRecord>()),
                   asio::detached);
    std::thread runner([&loop, &stopped] {
        loop->run_for(400ms);
        stopped = true;
    });
    for (int i = 0; i < 400 && !stopped; ++i) {
        co_await sleep_for(5ms);
    }
    runner.join();
    EXPECT_GT(open_descriptors(), descriptors);  // the two attempts, the loop's own
    loop.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(UpstreamConnector, DestroyedFramesCloseAttempts)
{
    if (auto reason = platform_gap(Gap::DescriptorCount)) {
        GTEST_SKIP() << *reason;
    }
    run_bounded(destroyed_frames_close_attempts());
}

}  // namespace
}  // namespace proxy
