#include "upstream/upstream_pool.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"
#include "support/test_platform.hpp"
#include "upstream/origin_scripts.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

// Client connections on four event loops share one pool: each loop reuses what it
// returned itself, and takes or is handed another loop's when it has none.
asio::awaitable<void> keep_fetching(const ProxyUnderTest* proxy, std::string origin, int rounds,
                                    std::shared_ptr<int> answered)
{
    auto client = co_await connect_to(proxy->endpoint());
    ReplyReader reader(client);
    for (int i = 0; i < rounds; ++i) {
        std::string body(static_cast<std::size_t>(i) * 37 % 3000, 'b');
        std::string request = i % 2 == 0 ? "GET http://" + origin + "/get HTTP/1.1\r\n\r\n"
                                         : "POST http://" + origin + "/post HTTP/1.1\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await write_text(client, request);
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "ok");
        ++*answered;
    }
}

asio::awaitable<void> the_pool_serves_every_loop(std::vector<executor> loops)
{
    auto origin = co_await ScriptedOrigin::start(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    auto proxy = co_await ProxyUnderTest::start(loops);
    auto ex = co_await asio::this_coro::executor;
    auto answered = std::make_shared<int>(0);
    constexpr int CLIENTS = 16;
    constexpr int ROUNDS = 60;
    for (int i = 0; i < CLIENTS; ++i) {
        asio::co_spawn(ex, keep_fetching(proxy.get(), origin->authority(), ROUNDS, answered), asio::detached);
    }
    while (*answered < CLIENTS * ROUNDS) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(origin->requests().size(), std::size_t{CLIENTS * ROUNDS});
    // Reused throughout: a connect that lost to a returned connection adds one now and then.
    EXPECT_LE(origin->accepts(), 2 * CLIENTS);
}

TEST(UpstreamClient, ThePoolServesEveryLoop)
{
    auto runtime = Runtime::build(4);
    ASSERT_TRUE(runtime.has_value());
    run_bounded(the_pool_serves_every_loop((*runtime)->worker_loops()), std::chrono::seconds(40));
    (*runtime)->shutdown();
}

// Two client connections, one on each of two event loops, fetch in turn; the reply
// bodies name the origin connection that carried each request.
struct TwoLoops {
    std::unique_ptr<Runtime> runtime;
    std::vector<executor> loops;
};

TwoLoops two_loops()
{
    auto runtime = Runtime::build(2);
    EXPECT_TRUE(runtime.has_value());
    TwoLoops out{std::move(*runtime), {}};
    out.loops = out.runtime->worker_loops();
    return out;
}

asio::awaitable<std::string> fetch_on(tcp::socket& client, ReplyReader& reader, std::string origin)
{
    co_await write_text(client, "GET http://" + origin + "/ HTTP/1.1\r\n\r\n");
    Reply reply = co_await reader.next();
    EXPECT_EQ(reply.status, 200);
    co_return reply.body;
}

// A body may end, and its connection return, just after its reply was read: waits
// until the pool holds `count` idle connections of the origin.
asio::awaitable<void> wait_for_idle(const UpstreamClient& client, std::string authority, std::size_t count)
{
    OriginKey key{"http", std::move(authority)};
    for (int i = 0; i < 200 && client.pool().idle_count(key) != count; ++i) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(client.pool().idle_count(key), count);
}

asio::awaitable<void> fetch_into(tcp::socket* client, ReplyReader* reader, std::string origin,
                                 std::shared_ptr<std::vector<std::string>> bodies)
{
    bodies->push_back(co_await fetch_on(*client, *reader, std::move(origin)));
}

// Each loop keeps reusing the connection it returned itself, even when the other
// loop's was returned later: no socket moves.
asio::awaitable<void> each_loop_reuses_its_own(std::vector<executor> loops)
{
    auto accepted = std::make_shared<int>(0);
    OriginScript script = [accepted](std::shared_ptr<OriginConnection> c) {
        return hold_until_two(accepted, std::move(c));
    };
    auto origin = co_await ScriptedOrigin::start(std::move(script));
    UpstreamClient client;
    auto proxy = co_await ProxyUnderTest::start(loops, client);
    // The proxy hands its accepted connections to the loops in turn.
    auto first = co_await proxy->connect();
    auto second = co_await proxy->connect();
    ReplyReader first_reader(first);
    ReplyReader second_reader(second);
    // Both at once, so that each loop opens a connection of its own.
    auto ex = co_await asio::this_coro::executor;
    auto bodies = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(ex, fetch_into(&first, &first_reader, origin->authority(), bodies), asio::detached);
    asio::co_spawn(ex, fetch_into(&second, &second_reader, origin->authority(), bodies), asio::detached);
    while (bodies->size() < 2) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    std::set<std::string> seen[2];
    for (int round = 0; round < 6; ++round) {
        co_await wait_for_idle(client, origin->authority(), 2);
        seen[0].insert(co_await fetch_on(first, first_reader, origin->authority()));
        co_await wait_for_idle(client, origin->authority(), 2);
        seen[1].insert(co_await fetch_on(second, second_reader, origin->authority()));
    }
    EXPECT_EQ(seen[0].size(), std::size_t{1});
    EXPECT_EQ(seen[1].size(), std::size_t{1});
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(origin->accepts(), 2);
}

TEST(UpstreamClient, EachLoopReusesItsOwnConnection)
{
    TwoLoops runtime = two_loops();
    run_bounded(each_loop_reuses_its_own(runtime.loops));
    runtime.runtime->shutdown();
}

// A loop without an idle connection of its own takes the other loop's, unless
// sockets cannot move between loops: then it connects anew.
asio::awaitable<void> a_loop_without_its_own(std::vector<executor> loops, bool cross_loops)
{
    ClientSettings settings;
    settings.cross_loops = cross_loops;
    UpstreamClient client(std::move(settings));
    auto origin = co_await ScriptedOrigin::start(answer_each());
    auto proxy = co_await ProxyUnderTest::start(loops, client);
    auto first = co_await proxy->connect();
    auto second = co_await proxy->connect();
    ReplyReader first_reader(first);
    ReplyReader second_reader(second);
    std::vector<std::string> bodies;
    for (std::size_t fetches = 0; fetches < 6; fetches += 2) {
        bodies.push_back(co_await fetch_on(first, first_reader, origin->authority()));
        co_await wait_for_idle(client, origin->authority(), cross_loops || fetches == 0 ? 1 : 2);
        bodies.push_back(co_await fetch_on(second, second_reader, origin->authority()));
        co_await wait_for_idle(client, origin->authority(), cross_loops ? 1 : 2);
    }
    if (cross_loops) {
        EXPECT_EQ(bodies, std::vector<std::string>(6, "conn 1"));
        EXPECT_EQ(origin->accepts(), 1);
    } else {
        std::vector<std::string> own{"conn 1", "conn 2", "conn 1", "conn 2", "conn 1", "conn 2"};
        EXPECT_EQ(bodies, own);
        EXPECT_EQ(origin->accepts(), 2);
    }
}

TEST(UpstreamClient, ALoopWithoutItsOwnTakesAnothersWhereSocketsMove)
{
    for (bool cross_loops : {true, false}) {
        SCOPED_TRACE(cross_loops ? "sockets move" : "sockets stay");
        if (cross_loops && platform_gap(Gap::SocketsStayOnTheirLoop)) {
            continue;  // the other row still runs
        }
        TwoLoops runtime = two_loops();
        run_bounded(a_loop_without_its_own(runtime.loops, cross_loops));
        runtime.runtime->shutdown();
    }
}

// A fetch waiting on one loop while its own connect is slow is served by the
// connection returned on the other loop, unless sockets cannot move: then it waits
// for its own.
asio::awaitable<void> a_waiter_on_another_loop(std::vector<executor> loops, bool cross_loops)
{
    auto lookups = std::make_shared<int>(0);
    auto origin_endpoint = std::make_shared<tcp::endpoint>();
    ClientSettings settings;
    settings.cross_loops = cross_loops;
    settings.resolve = [lookups, origin_endpoint](std::string host, std::uint16_t port) {
        return slow_after_first(lookups, *origin_endpoint, std::move(host), port);
    };
    UpstreamClient client(std::move(settings));
    auto origin = co_await ScriptedOrigin::start(answer_slowly_once);
    *origin_endpoint = origin->endpoint();
    auto proxy = co_await ProxyUnderTest::start(loops, client);
    auto first = co_await proxy->connect();
    auto second = co_await proxy->connect();
    ReplyReader first_reader(first);
    ReplyReader second_reader(second);
    std::string authority = "origin.test:" + std::to_string(origin->endpoint().port());
    auto ex = co_await asio::this_coro::executor;
    auto bodies = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(ex, fetch_into(&first, &first_reader, authority, bodies), asio::detached);
    co_await sleep_for(std::chrono::milliseconds(40));
    asio::co_spawn(ex, fetch_into(&second, &second_reader, authority, bodies), asio::detached);
    while (bodies->size() < 2) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(*bodies, (std::vector<std::string>{"conn 1", cross_loops ? "conn 1" : "conn 2"}));
    co_await sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(origin->accepts(), 2);
    EXPECT_EQ(client.pool().idle_count(OriginKey{"http", authority}), std::size_t{2});
}

TEST(UpstreamClient, AWaiterOnAnotherLoopIsHandedAConnectionWhereSocketsMove)
{
    for (bool cross_loops : {true, false}) {
        SCOPED_TRACE(cross_loops ? "sockets move" : "sockets stay");
        if (cross_loops && platform_gap(Gap::SocketsStayOnTheirLoop)) {
            continue;  // the other row still runs
        }
        TwoLoops runtime = two_loops();
        run_bounded(a_waiter_on_another_loop(runtime.loops, cross_loops));
        runtime.runtime->shutdown();
    }
}

}  // namespace
}  // namespace proxy
