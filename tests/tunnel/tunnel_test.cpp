#include "tunnel/tunnel_task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "tunnel/copy_stream.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A test gets the pool executor; it runs on a strand of its own and starts each
// tunnel on another, as the proxy does, so that with several threads the two
// sides really run in parallel.
using TunnelTest = asio::awaitable<void> (*)(executor pool);

asio::awaitable<void> on_strands(TunnelTest test)
{
    executor pool = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(pool), test(pool), asio::use_awaitable);
}

void run_tunnel_test(TunnelTest test, std::size_t threads = 1)
{
    run_bounded(on_strands(test), std::chrono::seconds(20), threads);
}

// The user's end and the origin's end of a running tunnel.
struct Ends {
    tcp::socket client;
    tcp::socket origin;
};

asio::awaitable<Ends> start_tunnel(executor pool, std::string prefix = {})
{
    auto client = co_await loopback_pair();  // near: the user, far: the proxy's side
    auto origin = co_await loopback_pair();  // near: the proxy's side, far: the origin
    UpgradedConnection upgraded(std::move(client.far), std::move(prefix));
    asio::co_spawn(asio::make_strand(pool), run_tunnel(std::move(upgraded), std::move(origin.near)),
                   asio::detached);
    co_return Ends{std::move(client.near), std::move(origin.far)};
}

// Bytes that differ from position to position, so that a lost, doubled or
// reordered piece shows.
std::string pattern(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

void reset_and_close(tcp::socket& socket)
{
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
}

struct PrefixCase {
    std::string_view name;
    std::size_t size;
};
const PrefixCase PREFIX_CASES[] = {
    {"none", 0},
    {"short", 7},
    {"longer_than_the_buffer", 3 * RELAY_BUFFER_SIZE + 5},
};

// The later bytes are written before the tunnel has relayed the prefix.
asio::awaitable<void> prefix_goes_first(executor pool)
{
    for (const PrefixCase& c : PREFIX_CASES) {
        SCOPED_TRACE(c.name);
        std::string prefix = pattern(c.size, 1);
        auto ends = co_await start_tunnel(pool, prefix);
        co_await write_text(ends.client, "later");
        ends.client.shutdown(tcp::socket::shutdown_send);
        std::string got = co_await read_to_end(ends.origin);
        EXPECT_EQ(got.size(), c.size + 5);
        EXPECT_TRUE(got == prefix + "later");
    }
}

TEST(Tunnel, PrefixBytesGoFirst) { run_tunnel_test(prefix_goes_first); }

// One side ends its sending first; its peer answers only once it has seen that end,
// with more than one buffer's worth, and closes. The answer arrives whole before the end.
struct HalfCloseCase {
    std::string_view name;
    bool client_first;
};
const HalfCloseCase HALF_CLOSE_CASES[] = {
    {"client_first", true},
    {"origin_first", false},
};

asio::awaitable<void> half_close_is_passed_on(executor pool)
{
    StderrCapture capture;
    for (const HalfCloseCase& c : HALF_CLOSE_CASES) {
        // No SCOPED_TRACE: its stack is per thread, and this runs on several.
        auto ends = co_await start_tunnel(pool);
        tcp::socket& first = c.client_first ? ends.client : ends.origin;
        tcp::socket& second = c.client_first ? ends.origin : ends.client;
        co_await write_text(first, "question");
        first.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(second), "question") << c.name;
        std::string answer = pattern(5 * RELAY_BUFFER_SIZE + 3, 2);
        co_await write_text(second, answer);
        second.close();
        EXPECT_TRUE(co_await read_to_end(first) == answer) << c.name;
    }
    co_await sleep_for(50ms);
    EXPECT_EQ(capture.text(), "");
}

TEST(Tunnel, HalfCloseIsPassedOn) { run_tunnel_test(half_close_is_passed_on); }
TEST(TunnelOnThreads, HalfCloseIsPassedOn) { run_tunnel_test(half_close_is_passed_on, 4); }

asio::awaitable<void> bursts_both_ways(executor pool)
{
    constexpr std::size_t SIZE = 1 << 20;
    auto ends = co_await start_tunnel(pool);
    std::string up = pattern(SIZE, 3);
    std::string down = pattern(SIZE, 4);
    auto [got_up, got_down] = co_await (write_text(ends.client, up) && write_text(ends.origin, down) &&
                                        read_exactly(ends.origin, SIZE) && read_exactly(ends.client, SIZE));
    EXPECT_EQ(got_up.size(), SIZE);
    EXPECT_TRUE(got_up == up);
    EXPECT_EQ(got_down.size(), SIZE);
    EXPECT_TRUE(got_down == down);
}

TEST(Tunnel, BurstsBothWaysAtOnce) { run_tunnel_test(bursts_both_ways); }
TEST(TunnelOnThreads, BurstsBothWaysAtOnce) { run_tunnel_test(bursts_both_ways, 4); }

// The client reads nothing while the origin pushes far more than the sockets hold,
// then ends its sending; the other direction still runs, and the stalled one writes
// out all it holds before it passes the end on.
asio::awaitable<void> push(tcp::socket& socket, std::string_view data, bool& done)
{
    co_await write_text(socket, data);
    socket.shutdown(tcp::socket::shutdown_send);
    done = true;
}

asio::awaitable<std::string> ping_then_drain(Ends& ends, std::size_t size, const bool& pushed)
{
    co_await sleep_for(100ms);
    for (int i = 0; i < 3; ++i) {
        co_await write_text(ends.client, "ping");
        EXPECT_EQ(co_await read_exactly(ends.origin, 4), "ping");
    }
    EXPECT_FALSE(pushed) << "the push did not stall: make it larger";
    std::string got = co_await read_to_end(ends.client);
    EXPECT_EQ(got.size(), size);
    co_return got;
}

asio::awaitable<void> stalled_direction_does_not_block_the_other(executor pool)
{
    constexpr std::size_t SIZE = 16 << 20;
    auto ends = co_await start_tunnel(pool);
    std::string down = pattern(SIZE, 5);
    bool pushed = false;
    std::string got = co_await (push(ends.origin, down, pushed) && ping_then_drain(ends, SIZE, pushed));
    EXPECT_TRUE(got == down);
}

TEST(Tunnel, StalledDirectionDoesNotBlockTheOther) { run_tunnel_test(stalled_direction_does_not_block_the_other); }

struct ResetCase {
    std::string_view name;
    bool client_resets;
};
const ResetCase RESET_CASES[] = {
    {"client_resets", true},
    {"origin_resets", false},
};

// An error on one connection closes the other at once, without a line.
asio::awaitable<void> reset_closes_the_other_side(executor pool)
{
    StderrCapture capture;
    for (const ResetCase& c : RESET_CASES) {
        SCOPED_TRACE(c.name);
        auto ends = co_await start_tunnel(pool);
        tcp::socket& gone = c.client_resets ? ends.client : ends.origin;
        tcp::socket& other = c.client_resets ? ends.origin : ends.client;
        co_await write_text(gone, "x");
        EXPECT_EQ(co_await read_exactly(other, 1), "x");
        reset_and_close(gone);
        EXPECT_TRUE(co_await closed_within(other, 5s));
    }
    co_await sleep_for(50ms);
    EXPECT_EQ(capture.text(), "");
}

TEST(Tunnel, ResetClosesTheOtherSide) { run_tunnel_test(reset_closes_the_other_side); }

// The client is gone by the time the relay starts: the first read fails, and the
// relay ends at once, with the upstream closed and no failure escaping.
asio::awaitable<void> reset_before_the_relay_starts(executor)
{
    auto client = co_await loopback_pair();
    auto origin = co_await loopback_pair();
    reset_and_close(client.near);
    co_await sleep_for(10ms);
    UpgradedConnection upgraded(std::move(client.far), "");
    co_await run_tunnel(std::move(upgraded), std::move(origin.near));
    EXPECT_TRUE(co_await closed_within(origin.far, 5s));
}

TEST(Tunnel, ResetBeforeTheRelayStarts) { run_tunnel_test(reset_before_the_relay_starts); }

// No time limit: a silent tunnel stays open and still carries bytes both ways.
asio::awaitable<void> idle_tunnel_stays_open(executor pool)
{
    auto ends = co_await start_tunnel(pool);
    EXPECT_FALSE(co_await closed_within(ends.client, 300ms));
    EXPECT_FALSE(co_await closed_within(ends.origin, 10ms));
    co_await write_text(ends.client, "up");
    EXPECT_EQ(co_await read_exactly(ends.origin, 2), "up");
    co_await write_text(ends.origin, "down");
    EXPECT_EQ(co_await read_exactly(ends.client, 4), "down");
}

TEST(Tunnel, IdleTunnelStaysOpen) { run_tunnel_test(idle_tunnel_stays_open); }

Request connect_request(PendingUpgrade upgrade)
{
    Request request;
    request.head.method = "CONNECT";
    request.upgrade = std::move(upgrade);
    return request;
}

struct SwitchFailureCase {
    std::string_view name;
    enum class Upgrade { None, DroppedBeforeWait, DroppedWhileWaiting } upgrade;
    std::string_view line;
};
const SwitchFailureCase SWITCH_FAILURE_CASES[] = {
    {"no_upgrade", SwitchFailureCase::Upgrade::None, "upgrade error: no upgrade available\n"},
    {"client_gone_before_wait", SwitchFailureCase::Upgrade::DroppedBeforeWait,
     "upgrade error: operation was canceled\n"},
    {"client_gone_while_waiting", SwitchFailureCase::Upgrade::DroppedWhileWaiting,
     "upgrade error: operation was canceled\n"},
};

// The switch never comes: one line, and the upstream connection closes unwritten.
asio::awaitable<void> failed_switch_closes_upstream(executor pool)
{
    using Upgrade = SwitchFailureCase::Upgrade;
    for (const SwitchFailureCase& c : SWITCH_FAILURE_CASES) {
        SCOPED_TRACE(c.name);
        StderrCapture capture;
        auto origin = co_await loopback_pair();
        PendingUpgrade pending;
        std::optional<UpgradePromise> promise;
        if (c.upgrade != Upgrade::None) {
            auto [kept, made] = UpgradePromise::make();
            promise.emplace(std::move(kept));
            pending = std::move(made);
        }
        if (c.upgrade == Upgrade::DroppedBeforeWait) {
            promise.reset();
        }
        asio::co_spawn(asio::make_strand(pool),
                       tunnel_task(connect_request(std::move(pending)), std::move(origin.near)), asio::detached);
        if (c.upgrade == Upgrade::DroppedWhileWaiting) {
            co_await sleep_for(20ms);  // the task is waiting for the switch by now
            promise.reset();
        }
        EXPECT_EQ(co_await read_to_end(origin.far), "");
        EXPECT_TRUE(co_await capture.wait_for(c.line));
        EXPECT_EQ(capture.text(), c.line);
    }
}

TEST(TunnelTask, FailedSwitchClosesUpstream) { run_tunnel_test(failed_switch_closes_upstream); }

// The switch succeeds: the prefix and the bytes behind it reach the origin, and what
// the origin sent while the task waited reaches the client, since the task does not
// read the upstream connection before the switch.
asio::awaitable<void> switch_starts_the_relay(executor pool)
{
    StderrCapture capture;
    auto client = co_await loopback_pair();
    auto origin = co_await loopback_pair();
    auto [promise, pending] = UpgradePromise::make();
    asio::co_spawn(asio::make_strand(pool), tunnel_task(connect_request(std::move(pending)), std::move(origin.near)),
                   asio::detached);
    co_await write_text(origin.far, "hello");
    co_await sleep_for(20ms);
    promise.resolve(UpgradedConnection(std::move(client.far), "early "));
    std::string greeting = co_await read_exactly(client.near, 5);
    EXPECT_EQ(greeting, "hello");
    co_await write_text(client.near, "late");
    client.near.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(origin.far), "early late");
    origin.far.close();
    EXPECT_EQ(co_await read_to_end(client.near), "");
    co_await sleep_for(50ms);
    EXPECT_EQ(capture.text(), "");
}

TEST(TunnelTask, SwitchStartsTheRelay) { run_tunnel_test(switch_starts_the_relay); }

// Reads a reply head, then the first `count` bytes behind it.
asio::awaitable<std::string> bytes_after_the_head(tcp::socket& socket, int status, std::size_t count)
{
    ReplyReader reader(socket);
    Reply reply = co_await reader.next(true);
    EXPECT_EQ(reply.status, status);
    std::string after = reader.leftover();
    if (after.size() < count) {
        after += co_await read_exactly(socket, count - after.size());
    }
    co_return after;
}

// Through the real accept loop and handler: an origin that greets as soon as it is
// connected, and a client that sends bytes right behind its CONNECT head. The client
// sees the whole 200 head before the greeting; the origin sees the early bytes first.
asio::awaitable<void> end_to_end(executor)
{
    StderrCapture capture;
    auto ex = co_await asio::this_coro::executor;
    auto proxy = co_await ProxyUnderTest::start();
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = co_await proxy->connect();
    std::string request =
        "CONNECT 127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + " HTTP/1.1\r\n\r\nearly ";
    co_await write_text(client, request);
    auto [ec, origin] = co_await listener.async_accept(use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) {
        co_return;
    }
    co_await write_text(origin, "greeting");

    EXPECT_EQ(co_await bytes_after_the_head(client, 200, 8), "greeting");

    co_await write_text(client, "late");
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(origin), "early late");
    origin.close();
    EXPECT_EQ(co_await read_to_end(client), "");
    co_await sleep_for(50ms);
    EXPECT_EQ(capture.text(), "");
}

TEST(TunnelThroughProxy, GreetingAfterTheHeadEarlyBytesFirst) { run_tunnel_test(end_to_end); }

}  // namespace
}  // namespace proxy
