#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/blocking_pool.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "intake/listener.hpp"
#include "support/loopback.hpp"
#include "support/test_platform.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

constexpr std::string_view LOOP_NAMES[] = {"loop 0", "loop 1", "loop 2", "loop 3"};
constexpr std::string_view MOVED{"moved between loops"};
constexpr std::string_view NO_LOOP{"on no loop"};

std::string_view current_loop(const std::vector<executor>& loops)
{
    for (std::size_t i = 0; i < loops.size() && i < std::size(LOOP_NAMES); ++i) {
        if (loops[i].target<asio::io_context::executor_type>()->running_in_this_thread()) {
            return LOOP_NAMES[i];
        }
    }
    return NO_LOOP;
}

// Answers with the name of the loop it runs on. It looks before and after a wait,
// so a task resumed on another thread answers MOVED. "/hold" waits for an hour:
// only a shutdown ends it.
asio::awaitable<Response> name_the_loop(std::vector<executor> loops, std::string target)
{
    std::string_view before = current_loop(loops);
    asio::steady_timer wait(co_await asio::this_coro::executor, target == "/hold" ? 1h : 1ms);
    (void)co_await wait.async_wait(use_nothrow);
    std::string_view after = current_loop(loops);
    co_return proxy_response(200, ProxyBody::text(after == before ? after : MOVED));
}

struct LoopNamer {
    std::vector<executor> loops;
    asio::awaitable<Response> operator()(Request request) const
    {
        return name_the_loop(loops, std::move(request.head.target));
    }
};

// The accept loop on 127.0.0.1, started from the test's own loop, with the
// connections on the runtime's loops.
struct Intake {
    Intake(tcp::acceptor listener, tcp::endpoint bound) : acceptor(std::move(listener)), endpoint(bound) {}

    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    asio::cancellation_signal stop;
    bool ended = false;
};

asio::awaitable<void> run_intake(std::shared_ptr<Intake> intake, std::vector<executor> loops)
{
    LoopNamer namer{loops};
    Service service(std::move(namer));
    (void)co_await accept_loop(intake->acceptor, std::move(loops), std::move(service));
    intake->ended = true;
}

asio::awaitable<std::shared_ptr<Intake>> start_intake(std::vector<executor> loops)
{
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!acceptor) {
        throw std::runtime_error("cannot listen on 127.0.0.1: " + acceptor.error().message());
    }
    auto endpoint = acceptor->local_endpoint();
    auto intake = std::make_shared<Intake>(std::move(*acceptor), endpoint);
    auto stoppable = asio::bind_cancellation_slot(intake->stop.slot(), asio::detached);
    asio::co_spawn(ex, run_intake(intake, std::move(loops)), std::move(stoppable));
    co_return intake;
}

// Stops the accept loop and waits until it has ended, so that nothing is accepted
// onto a loop that is being shut down.
asio::awaitable<void> stop_intake(Intake& intake)
{
    intake.stop.emit(asio::cancellation_type::terminal);
    while (!intake.ended) {
        co_await sleep_for(1ms);
    }
}

asio::awaitable<std::string> ask(tcp::socket& socket, std::string_view target)
{
    co_await write_text(socket, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ReplyReader reader(socket);
    Reply reply = co_await reader.next();
    EXPECT_EQ(reply.status, 200);
    co_return reply.body;
}

// The loops take the connections, none of them far more than another, and a
// connection's requests stay on the loop that took it.
asio::awaitable<void> connections_spread_over_the_loops_and_stay(std::vector<executor> loops)
{
    auto intake = co_await start_intake(loops);
    std::vector<tcp::socket> clients;
    std::vector<std::string> served_on;
    std::vector<std::size_t> per_loop(loops.size(), 0);
    for (std::size_t i = 0; i < 4 * loops.size(); ++i) {
        SCOPED_TRACE(i);
        clients.push_back(co_await connect_to(intake->endpoint));
        served_on.push_back(co_await ask(clients.back(), "/"));
        for (std::size_t loop = 0; loop < loops.size(); ++loop) {
            per_loop[loop] += served_on.back() == LOOP_NAMES[loop] ? 1 : 0;
        }
    }
    auto [fewest, most] = std::minmax_element(per_loop.begin(), per_loop.end());
    EXPECT_GE(*fewest, 1u);
    EXPECT_LE(*most - *fewest, 3u);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(co_await ask(clients[i], "/"), served_on[i]);
    }
    co_await stop_intake(*intake);
}

TEST(Runtime, ConnectionsSpreadOverTheLoopsAndStayThere)
{
    auto runtime = Runtime::build(3);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    EXPECT_EQ((*runtime)->worker_count(), 3u);
    run_bounded(connections_spread_over_the_loops_and_stay((*runtime)->worker_loops()));
}

asio::awaitable<void> one_loop_serves_connections_side_by_side(std::vector<executor> loops)
{
    auto intake = co_await start_intake(loops);
    auto stalled = co_await connect_to(intake->endpoint);
    co_await write_text(stalled, "GET / HTTP/1.1\r\nHo");
    // A second connection is served while the first waits for the rest of its head.
    auto other = co_await connect_to(intake->endpoint);
    EXPECT_EQ(co_await ask(other, "/"), LOOP_NAMES[0]);
    EXPECT_EQ(co_await ask(other, "/"), LOOP_NAMES[0]);
    co_await write_text(stalled, "st: x\r\n\r\n");
    ReplyReader reader(stalled);
    EXPECT_EQ((co_await reader.next()).body, LOOP_NAMES[0]);
    co_await stop_intake(*intake);
}

TEST(Runtime, OneLoopServesConnectionsSideBySide)
{
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    run_bounded(one_loop_serves_connections_side_by_side((*runtime)->worker_loops()));
}

asio::awaitable<void> fail_after_a_wait()
{
    co_await sleep_for(1ms);
    throw std::runtime_error("task broke");
}

asio::awaitable<void> failing_task_ends_alone(std::vector<executor> loops)
{
    StderrCapture errors;
    auto intake = co_await start_intake(loops);
    auto client = co_await connect_to(intake->endpoint);
    EXPECT_EQ(co_await ask(client, "/"), LOOP_NAMES[0]);

    // A plain handler throws out of the loop's run; a task's coroutine throws to
    // a completion that passes the failure on.
    auto throw_from_handler = [] { throw std::runtime_error("handler broke"); };
    asio::post(loops[0], throw_from_handler);
    auto rethrow = [](std::exception_ptr failure) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    };
    asio::co_spawn(loops[0], fail_after_a_wait(), rethrow);
    EXPECT_TRUE(co_await errors.wait_for("task failed: handler broke\n"));
    EXPECT_TRUE(co_await errors.wait_for("task failed: task broke\n"));

    // The loop goes on: its open connection and a new one are both served.
    EXPECT_EQ(co_await ask(client, "/"), LOOP_NAMES[0]);
    auto another = co_await connect_to(intake->endpoint);
    EXPECT_EQ(co_await ask(another, "/"), LOOP_NAMES[0]);
    co_await stop_intake(*intake);
}

TEST(Runtime, AFailingTaskEndsAloneAndItsLoopGoesOn)
{
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    run_bounded(failing_task_ends_alone((*runtime)->worker_loops()));
}

struct DropMark {
    std::atomic<int>* dropped;
    ~DropMark() { ++*dropped; }
};

// Holds a timer of another loop while it waits: when the task is dropped, that
// timer's end must still find its loop whole.
asio::awaitable<void> wait_for_an_hour(executor other_loop, std::shared_ptr<std::atomic<int>> dropped)
{
    DropMark mark{dropped.get()};
    asio::steady_timer elsewhere(other_loop, 1h);
    asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
    (void)co_await wait.async_wait(use_nothrow);
}

asio::awaitable<void> shutdown_drops_tasks(Runtime* runtime)
{
    auto loops = runtime->worker_loops();
    auto intake = co_await start_intake(loops);
    auto silent = co_await connect_to(intake->endpoint);  // nothing sent
    auto holding = co_await connect_to(intake->endpoint);  // inside its handler
    co_await write_text(holding, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");

    auto dropped = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto count_finish = [finished](std::exception_ptr) { ++*finished; };
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const executor& other_loop = loops[(i + 1) % loops.size()];
        asio::co_spawn(loops[i], wait_for_an_hour(other_loop, dropped), count_finish);
    }
    co_await sleep_for(50ms);
    EXPECT_FALSE(co_await closed_within(silent, 0ms));
    EXPECT_FALSE(co_await closed_within(holding, 0ms));

    co_await stop_intake(*intake);
    // Joining the workers blocks: it runs on the blocking pool, not on this loop.
    auto shut_down = [runtime] {
        runtime->shutdown();
        return result<int>(0);
    };
    (void)co_await run_blocking<int>(std::move(shut_down));

    EXPECT_EQ(runtime->worker_count(), 0u);
    EXPECT_EQ(dropped->load(), static_cast<int>(loops.size()));
    EXPECT_EQ(finished->load(), 0);  // dropped, not completed
    EXPECT_TRUE(co_await closed_within(silent, 2s));
    EXPECT_TRUE(co_await closed_within(holding, 2s));
}

TEST(Runtime, ShutdownDropsEveryTaskAndClosesItsSockets)
{
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    run_bounded(shutdown_drops_tasks(runtime->get()));
}

// Each loop needs descriptors of its own (epoll, eventfd, timerfd). With room for
// the main loop and about one worker's, a build of eight fails as a whole.
TEST(Runtime, ARefusedEventLoopFailsTheBuildAndStartsNoThread)
{
    if (auto reason = platform_gap(Gap::DescriptorLimit)) {
        GTEST_SKIP() << *reason;
    }
    std::size_t threads_before = thread_count();
    auto refused = [] {
        OpenFileLimit tight(5);
        return Runtime::build(8);
    }();

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), asio::error::no_descriptors);
    EXPECT_LE(thread_count(), threads_before);
    auto built = Runtime::build(2);
    EXPECT_TRUE(built.has_value());
}

}  // namespace
}  // namespace proxy
