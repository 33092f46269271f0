#include "tunnel/tunnel_task.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/test_platform.hpp"
#include "tunnel/copy_stream.hpp"

namespace proxy {

// Names the path in the listing of a parameterised test.
void PrintTo(RelayMode mode, std::ostream* out) { *out << (mode == RelayMode::Splice ? "splice" : "portable"); }

namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Stand-ins for the splice path's system calls that count what they do, so that a
// test can tell which path carried its bytes.
std::atomic<int> pipes_made{0};
std::atomic<std::uint64_t> spliced_into_sockets{0};

int counting_make_pipe(int ends[2])
{
    int made = SYSTEM_SPLICE_CALLS.make_pipe(ends);
    if (made == 0) {
        ++pipes_made;
    }
    return made;
}

std::ptrdiff_t counting_splice(int from, int to, std::size_t size)
{
    std::ptrdiff_t n = SYSTEM_SPLICE_CALLS.splice(from, to, size);
    if (n > 0 && is_socket(to)) {
        spliced_into_sockets += static_cast<std::uint64_t>(n);
    }
    return n;
}

const SpliceCalls COUNTING_CALLS{counting_make_pipe, counting_splice};

RelayOptions options_for(RelayMode mode) { return RelayOptions{mode, &COUNTING_CALLS}; }

// A test gets the pool executor and the relay's options; it runs on a strand of its
// own and starts each tunnel on another, as the proxy does, so that with several
// threads the two sides really run in parallel.
using TunnelTest = asio::awaitable<void> (*)(executor pool, RelayOptions options);

asio::awaitable<void> on_strands(TunnelTest test, RelayOptions options)
{
    executor pool = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(pool), test(pool, options), asio::use_awaitable);
}

void run_tunnel_test(TunnelTest test, RelayMode mode, std::size_t threads = 1)
{
    if (auto reason = platform_gap(Gap::SpliceRelay); reason && mode == RelayMode::Splice) {
        GTEST_SKIP() << *reason;
    }
    // As the program does: the splice path is taken only while SIGPIPE is ignored.
    prepare_process();
    pipes_made = 0;
    spliced_into_sockets = 0;
    run_bounded(on_strands(test, options_for(mode)), std::chrono::seconds(20), threads);
}

// Every relay case runs on both paths.
class Tunnel : public ::testing::TestWithParam<RelayMode> {};
class TunnelOnThreads : public ::testing::TestWithParam<RelayMode> {};

std::string path_name(const ::testing::TestParamInfo<RelayMode>& info)
{
    return info.param == RelayMode::Splice ? "splice" : "portable";
}

// The user's end and the origin's end of a running tunnel.
struct Ends {
    tcp::socket client;
    tcp::socket origin;
};

asio::awaitable<Ends> start_tunnel(executor pool, RelayOptions options, std::string prefix = {})
{
    auto client = co_await loopback_pair();  // near: the user, far: the proxy's side
    auto origin = co_await loopback_pair();  // near: the proxy's side, far: the origin
    UpgradedConnection upgraded(std::move(client.far), std::move(prefix));
    asio::co_spawn(asio::make_strand(pool), run_tunnel(std::move(upgraded), std::move(origin.near), options),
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
asio::awaitable<void> prefix_goes_first(executor pool, RelayOptions options)
{
    for (const PrefixCase& c : PREFIX_CASES) {
        SCOPED_TRACE(c.name);
        std::string prefix = pattern(c.size, 1);
        auto ends = co_await start_tunnel(pool, options, prefix);
        co_await write_text(ends.client, "later");
        ends.client.shutdown(tcp::socket::shutdown_send);
        std::string got = co_await read_to_end(ends.origin);
        EXPECT_EQ(got.size(), c.size + 5);
        EXPECT_TRUE(got == prefix + "later");
    }
}

TEST_P(Tunnel, PrefixBytesGoFirst) { run_tunnel_test(prefix_goes_first, GetParam()); }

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

asio::awaitable<void> half_close_is_passed_on(executor pool, RelayOptions options)
{
    StderrCapture capture;
    for (const HalfCloseCase& c : HALF_CLOSE_CASES) {
        // No SCOPED_TRACE: its stack is per thread, and this runs on several.
        auto ends = co_await start_tunnel(pool, options);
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

TEST_P(Tunnel, HalfCloseIsPassedOn) { run_tunnel_test(half_close_is_passed_on, GetParam()); }
TEST_P(TunnelOnThreads, HalfCloseIsPassedOn) { run_tunnel_test(half_close_is_passed_on, GetParam(), 4); }

// Both ways at once, compared byte for byte; true when both arrived whole.
asio::awaitable<bool> exchange(Ends& ends, std::size_t size)
{
    std::string up = pattern(size, 3);
    std::string down = pattern(size, 4);
    auto [got_up, got_down] = co_await (write_text(ends.client, up) && write_text(ends.origin, down) &&
                                        read_exactly(ends.origin, size) && read_exactly(ends.client, size));
    EXPECT_EQ(got_up.size(), size);
    EXPECT_EQ(got_down.size(), size);
    bool whole = got_up == up && got_down == down;
    EXPECT_TRUE(whole);
    co_return whole;
}

asio::awaitable<void> bursts_both_ways(executor pool, RelayOptions options)
{
    auto ends = co_await start_tunnel(pool, options);
    co_await exchange(ends, 1 << 20);
}

TEST_P(Tunnel, BurstsBothWaysAtOnce) { run_tunnel_test(bursts_both_ways, GetParam()); }
TEST_P(TunnelOnThreads, BurstsBothWaysAtOnce) { run_tunnel_test(bursts_both_ways, GetParam(), 4); }

// Far more than a pipe holds, each way; on the splice path every byte reaches its
// socket through the pipe, none through user space.
asio::awaitable<void> large_transfer_both_ways(executor pool, RelayOptions options)
{
    constexpr std::size_t SIZE = 32 << 20;
    auto ends = co_await start_tunnel(pool, options);
    co_await exchange(ends, SIZE);
    EXPECT_EQ(spliced_into_sockets.load(), options.mode == RelayMode::Splice ? 2 * SIZE : 0);
}

TEST_P(TunnelOnThreads, LargeTransferBothWays) { run_tunnel_test(large_transfer_both_ways, GetParam(), 4); }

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

asio::awaitable<void> stalled_direction_does_not_block_the_other(executor pool, RelayOptions options)
{
    constexpr std::size_t SIZE = 16 << 20;
    auto ends = co_await start_tunnel(pool, options);
    std::string down = pattern(SIZE, 5);
    bool pushed = false;
    std::string got = co_await (push(ends.origin, down, pushed) && ping_then_drain(ends, SIZE, pushed));
    EXPECT_TRUE(got == down);
}

TEST_P(Tunnel, StalledDirectionDoesNotBlockTheOther)
{
    run_tunnel_test(stalled_direction_does_not_block_the_other, GetParam());
}

struct ResetCase {
    std::string_view name;
    bool client_resets;
};
const ResetCase RESET_CASES[] = {
    {"client_resets", true},
    {"origin_resets", false},
};

// An error on one connection closes the other at once, without a line.
asio::awaitable<void> reset_closes_the_other_side(executor pool, RelayOptions options)
{
    StderrCapture capture;
    for (const ResetCase& c : RESET_CASES) {
        SCOPED_TRACE(c.name);
        auto ends = co_await start_tunnel(pool, options);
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

TEST_P(Tunnel, ResetClosesTheOtherSide) { run_tunnel_test(reset_closes_the_other_side, GetParam()); }

// The client is gone by the time the relay starts: the first read fails, and the
// relay ends at once, with the upstream closed and no failure escaping.
asio::awaitable<void> reset_before_the_relay_starts(executor, RelayOptions options)
{
    auto client = co_await loopback_pair();
    auto origin = co_await loopback_pair();
    reset_and_close(client.near);
    co_await sleep_for(10ms);
    UpgradedConnection upgraded(std::move(client.far), "");
    co_await run_tunnel(std::move(upgraded), std::move(origin.near), options);
    EXPECT_TRUE(co_await closed_within(origin.far, 5s));
}

TEST_P(Tunnel, ResetBeforeTheRelayStarts)
{
    if (auto reason = platform_gap(Gap::ResetReadsAsError)) {
        GTEST_SKIP() << *reason;
    }
    run_tunnel_test(reset_before_the_relay_starts, GetParam());
}

// No time limit: a silent tunnel stays open and still carries bytes both ways. It
// holds no pipe until a direction has something to carry.
asio::awaitable<void> idle_tunnel_stays_open(executor pool, RelayOptions options)
{
    const int pipes = options.mode == RelayMode::Splice ? 1 : 0;
    auto ends = co_await start_tunnel(pool, options);
    EXPECT_FALSE(co_await closed_within(ends.client, 300ms));
    EXPECT_FALSE(co_await closed_within(ends.origin, 10ms));
    EXPECT_EQ(pipes_made.load(), 0);
    co_await write_text(ends.client, "up");
    EXPECT_EQ(co_await read_exactly(ends.origin, 2), "up");
    EXPECT_EQ(pipes_made.load(), pipes);
    co_await write_text(ends.origin, "down");
    EXPECT_EQ(co_await read_exactly(ends.client, 4), "down");
    EXPECT_EQ(pipes_made.load(), 2 * pipes);
}

TEST_P(Tunnel, IdleTunnelStaysOpen) { run_tunnel_test(idle_tunnel_stays_open, GetParam()); }

std::size_t open_descriptors()
{
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// Once a burst both ways is through and the tunnel is idle again, it holds no more
// descriptors than before: each direction's pipe goes while its reader waits, and a
// new one comes with the next burst.
asio::awaitable<void> idle_tunnel_holds_no_pipe_after_a_burst(executor pool, RelayOptions options)
{
    auto ends = co_await start_tunnel(pool, options);
    const std::size_t before = open_descriptors();
    for (int burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        co_await exchange(ends, 1 << 20);
        co_await sleep_for(20ms);
        EXPECT_EQ(open_descriptors(), before);
    }
    if (options.mode == RelayMode::Splice) {
        EXPECT_GE(pipes_made.load(), 4);  // the second burst was spliced as well
        EXPECT_EQ(spliced_into_sockets.load(), 4u << 20);
    }
}

TEST_P(Tunnel, IdleTunnelHoldsNoPipeAfterABurst)
{
    if (auto reason = platform_gap(Gap::DescriptorCount)) {
        GTEST_SKIP() << *reason;
    }
    run_tunnel_test(idle_tunnel_holds_no_pipe_after_a_burst, GetParam());
}

const RelayMode RELAY_MODES[] = {RelayMode::Portable, RelayMode::Splice};
INSTANTIATE_TEST_SUITE_P(Paths, Tunnel, ::testing::ValuesIn(RELAY_MODES), path_name);
INSTANTIATE_TEST_SUITE_P(Paths, TunnelOnThreads, ::testing::ValuesIn(RELAY_MODES), path_name);

// Out of descriptors when a direction first has data: both directions relay on the
// user-space path. The next tunnel, with descriptors to spare, splices again.
asio::awaitable<void> descriptor_exhaustion_falls_back(executor pool, RelayOptions options)
{
    auto starved = co_await start_tunnel(pool, options);
    auto spare = co_await start_tunnel(pool, options);
    {
        DescriptorsTaken taken;
        co_await exchange(starved, 256 << 10);
        EXPECT_EQ(pipes_made.load(), 0);
        EXPECT_EQ(spliced_into_sockets.load(), 0u);
    }
    starved.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(starved.origin), "");
    co_await exchange(spare, 256 << 10);
    // A direction drops its pipe between bursts and makes another for the next one.
    EXPECT_GE(pipes_made.load(), 2);
    EXPECT_EQ(spliced_into_sockets.load(), 2u * (256 << 10));
}

TEST(TunnelFallback, DescriptorExhaustionFallsBack)
{
    run_tunnel_test(descriptor_exhaustion_falls_back, RelayMode::Splice);
}

// Sockets that cannot splice: refused from the first step, or only into sockets, once
// the pipe already holds bytes. Those bytes go on first, through user space.
std::ptrdiff_t refuse_every_splice(int, int, std::size_t)
{
    errno = EINVAL;
    return -1;
}

std::ptrdiff_t refuse_splices_into_sockets(int from, int to, std::size_t size)
{
    if (is_socket(to)) {
        errno = ENOSYS;
        return -1;
    }
    return SYSTEM_SPLICE_CALLS.splice(from, to, size);
}

struct RefusalCase {
    std::string_view name;
    SpliceCalls calls;
};
const RefusalCase REFUSAL_CASES[] = {
    {"refused_at_once", {counting_make_pipe, refuse_every_splice}},
    {"refused_into_sockets", {counting_make_pipe, refuse_splices_into_sockets}},
};

asio::awaitable<void> refused_splice_falls_back(executor pool, RelayOptions)
{
    for (const RefusalCase& c : REFUSAL_CASES) {
        SCOPED_TRACE(c.name);
        auto ends = co_await start_tunnel(pool, RelayOptions{RelayMode::Splice, &c.calls});
        co_await exchange(ends, 1 << 20);
        ends.origin.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await read_to_end(ends.client), "");
    }
    EXPECT_EQ(pipes_made.load(), 4);
}

TEST(TunnelFallback, RefusedSpliceFallsBack) { run_tunnel_test(refused_splice_falls_back, RelayMode::Splice); }

// Stand-ins for a direction whose reader always has data and whose writer always has
// room: nothing ever waits, so only the direction's budget lets others run. Nothing
// really moves; a stop, or a bound far past any budget, ends the stream.
std::atomic<std::uint64_t> ready_rounds{0};
std::atomic<bool> ready_stop{false};
constexpr std::uint64_t READY_ROUNDS_MAX = 1'000'000;

std::ptrdiff_t always_ready_splice(int, int to, std::size_t size)
{
    if (is_socket(to)) {
        return static_cast<std::ptrdiff_t>(size);
    }
    if (ready_stop || ++ready_rounds > READY_ROUNDS_MAX) {
        return 0;
    }
    return static_cast<std::ptrdiff_t>(size);
}

const SpliceCalls ALWAYS_READY_CALLS{counting_make_pipe, always_ready_splice};

// A direction that always finds both sides ready yields to the rest of its loop
// within a budget's rounds: a task queued behind it runs long before the stream ends.
asio::awaitable<void> busy_direction_lets_others_run(executor pool, RelayOptions)
{
    ready_rounds = 0;
    ready_stop = false;
    auto ends = co_await start_tunnel(pool, RelayOptions{RelayMode::Splice, &ALWAYS_READY_CALLS});
    co_await write_text(ends.client, "x");  // wakes the direction; from here on it never waits
    while (ready_rounds == 0) {
        co_await sleep_for(1ms);
    }
    for (int i = 0; i < 10; ++i) {
        std::uint64_t before = ready_rounds;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        EXPECT_LE(ready_rounds - before, 2 * RELAY_BUDGET);
    }
    EXPECT_LT(ready_rounds.load(), READY_ROUNDS_MAX);
    ready_stop = true;
    EXPECT_EQ(co_await read_to_end(ends.origin), "");  // the stream ended, and its end was passed on
}

TEST(TunnelBudget, BusyDirectionLetsOthersRun) { run_tunnel_test(busy_direction_lets_others_run, RelayMode::Splice); }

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
asio::awaitable<void> failed_switch_closes_upstream(executor pool, RelayOptions)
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

TEST(TunnelTask, FailedSwitchClosesUpstream) { run_tunnel_test(failed_switch_closes_upstream, DEFAULT_RELAY_MODE); }

// The switch succeeds: the prefix and the bytes behind it reach the origin, and what
// the origin sent while the task waited reaches the client, since the task does not
// read the upstream connection before the switch.
asio::awaitable<void> switch_starts_the_relay(executor pool, RelayOptions)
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

TEST(TunnelTask, SwitchStartsTheRelay) { run_tunnel_test(switch_starts_the_relay, DEFAULT_RELAY_MODE); }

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
asio::awaitable<void> end_to_end(executor, RelayOptions)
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

TEST(TunnelThroughProxy, GreetingAfterTheHeadEarlyBytesFirst) { run_tunnel_test(end_to_end, DEFAULT_RELAY_MODE); }

}  // namespace
}  // namespace proxy
