#include "common/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace proxy {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Long enough for a sanitizer build, short enough that a hang fails quickly.
inline constexpr std::chrono::seconds TEST_LIMIT{10};
// A gated job goes on by itself after this, so a failing test never leaves the
// pool's destructor waiting for ever.
inline constexpr std::chrono::seconds GATE_LIMIT{5};

// Holds jobs until the test lets them go.
class Gate {
public:
    void pass()
    {
        std::unique_lock lock(mutex_);
        ++inside_;
        (void)opened_.wait_for(lock, GATE_LIMIT, [this] { return open_; });
        --inside_;
        ++passed_;
    }

    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

    int inside() const
    {
        std::lock_guard lock(mutex_);
        return inside_;
    }

    int passed() const
    {
        std::lock_guard lock(mutex_);
        return passed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_{false};
    int inside_{0};
    int passed_{0};
};

// Polls from the test thread.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = TEST_LIMIT)
{
    auto deadline = steady::now() + limit;
    while (!condition()) {
        if (steady::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Polls from a coroutine, leaving its executor free meanwhile.
template <class Condition>
asio::awaitable<bool> eventually_async(Condition condition, std::chrono::milliseconds limit = TEST_LIMIT)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = steady::now() + limit;
    while (!condition()) {
        if (steady::now() >= deadline) {
            co_return false;
        }
        timer.expires_after(1ms);
        co_await timer.async_wait(use_nothrow);
    }
    co_return true;
}

// Runs the coroutine on the context until it ends, for at most TEST_LIMIT. The
// context stops early only if it runs out of work, which it must not while a job
// is outstanding: a coroutine left unfinished fails the test.
void run_bounded_on(asio::io_context& context, asio::awaitable<void> task)
{
    bool finished = false;
    std::exception_ptr failure;
    auto record = [&finished, &failure](std::exception_ptr e) {
        finished = true;
        failure = e;
    };
    asio::co_spawn(context, std::move(task), record);
    context.run_for(TEST_LIMIT);
    EXPECT_TRUE(finished) << "the coroutine did not finish";
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Neither default constructible nor copyable: the result must travel by moves.
struct Ticket {
    explicit Ticket(std::thread::id id) : ran_on(id) {}
    Ticket(Ticket&&) = default;
    Ticket& operator=(Ticket&&) = default;
    std::thread::id ran_on;
};

asio::awaitable<void> job_runs_elsewhere_and_resumes_here()
{
    const auto here = std::this_thread::get_id();
    auto where = [] { return result<Ticket>(Ticket(std::this_thread::get_id())); };
    auto ticket = co_await run_blocking<Ticket>(std::move(where));  // the shared pool
    EXPECT_EQ(std::this_thread::get_id(), here);
    EXPECT_TRUE(ticket.has_value());
    if (ticket) {
        EXPECT_NE(ticket->ran_on, here);
    }

    auto fail = [] { return result<int>(error_code(asio::error::host_not_found)); };
    auto failure = co_await run_blocking<int>(std::move(fail));
    EXPECT_EQ(std::this_thread::get_id(), here);
    EXPECT_EQ(failure.has_error() ? failure.error() : error_code(), asio::error::host_not_found);
}

TEST(BlockingPool, JobRunsElsewhereAndTheCoroutineResumesOnItsOwnThread)
{
    asio::io_context context;
    run_bounded_on(context, job_runs_elsewhere_and_resumes_here());
}

inline constexpr int SLOW_JOBS{64};
inline constexpr std::chrono::milliseconds SLOW_JOB_TIME{200};

asio::awaitable<void> slow_job(BlockingPool& pool, std::shared_ptr<int> finished)
{
    auto nap = [] {
        std::this_thread::sleep_for(SLOW_JOB_TIME);
        return result<int>(0);
    };
    auto outcome = co_await run_blocking<int>(std::move(nap), pool);
    EXPECT_TRUE(outcome.has_value());
    ++*finished;
}

TEST(BlockingPool, SlowJobsRunSideBySide)
{
    BlockingPool pool;
    asio::io_context context;
    auto finished = std::make_shared<int>(0);
    auto started = steady::now();
    for (int i = 0; i < SLOW_JOBS; ++i) {
        asio::co_spawn(context, slow_job(pool, finished), asio::detached);
    }
    context.run_for(TEST_LIMIT);  // returns once every job is done
    EXPECT_EQ(*finished, SLOW_JOBS);
    // One after another they would take 12.8 s; side by side, about one of them.
    EXPECT_LT(steady::now() - started, 5s);
}

struct LimitCase {
    std::string_view name;
    std::size_t max_threads;
    int jobs;
};
const LimitCase LIMIT_CASES[] = {
    {"one_thread", 1, 8},
    {"four_threads", 4, 16},
};

TEST(BlockingPool, StartsThreadsUpToItsMaximumAndQueuesTheRest)
{
    for (const LimitCase& c : LIMIT_CASES) {
        SCOPED_TRACE(c.name);
        const int max = static_cast<int>(c.max_threads);
        BlockingPool pool(c.max_threads);
        auto gate = std::make_shared<Gate>();
        for (int i = 0; i < c.jobs; ++i) {
            auto job = [gate] { gate->pass(); };
            EXPECT_FALSE(pool.submit(std::move(job)));
        }
        EXPECT_TRUE(eventually([&] { return gate->inside() >= max; }));
        std::this_thread::sleep_for(50ms);  // room for a thread too many to show up
        EXPECT_EQ(gate->inside(), max);
        EXPECT_EQ(pool.thread_count(), c.max_threads);

        gate->open();
        EXPECT_TRUE(eventually([&] { return gate->passed() == c.jobs; }));
        EXPECT_LE(pool.thread_count(), c.max_threads);
    }
}

TEST(BlockingPool, QueuedJobsRunInArrivalOrderBeforeThePoolEnds)
{
    constexpr int JOBS = 8;
    struct Log {
        std::mutex mutex;
        std::vector<int> order;
    };
    auto log = std::make_shared<Log>();
    {
        BlockingPool pool(1);
        for (int i = 0; i < JOBS; ++i) {
            auto job = [log, i] {
                std::this_thread::sleep_for(5ms);  // the others queue up behind it
                std::lock_guard lock(log->mutex);
                log->order.push_back(i);
            };
            EXPECT_FALSE(pool.submit(std::move(job)));
        }
    }
    std::vector<int> expected(JOBS);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->order, expected);
}

asio::awaitable<void> idle_threads_are_reused_then_retire(BlockingPool& pool)
{
    auto quick = [] { return result<int>(1); };
    constexpr int JOBS = 20;
    std::size_t most = 0;
    for (int i = 0; i < JOBS; ++i) {
        auto outcome = co_await run_blocking<int>(quick, pool);
        EXPECT_TRUE(outcome.has_value());
        most = std::max(most, pool.thread_count());
        // Time for the thread to get back to idle, well inside the idle timeout.
        asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
        co_await pause.async_wait(use_nothrow);
    }
    // One job at a time: the thread that ran the last one, and now and then another
    // started while it was still on its way back (a loaded machine may delay it).
    // A pool that never reused a thread would have started one a job.
    EXPECT_LE(most, 4u);
    auto all_retired = [&pool] { return pool.thread_count() == 0; };
    EXPECT_TRUE(co_await eventually_async(all_retired, 3s));

    auto again = co_await run_blocking<int>(quick, pool);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, ReusesIdleThreadsAndRetiresThem)
{
    BlockingPool pool(8, 200ms);
    asio::io_context context;
    run_bounded_on(context, idle_threads_are_reused_then_retire(pool));
}

// What the awaiting coroutine saw, kept on its own thread only.
struct Outcome {
    std::optional<result<int>> value;
    int resumptions{0};
    bool frame_gone{false};
};

struct MarkFrameGone {
    std::shared_ptr<Outcome> outcome;
    ~MarkFrameGone() { outcome->frame_gone = true; }
};

asio::awaitable<void> await_gated_job(BlockingPool& pool, std::shared_ptr<Gate> gate,
                                      std::shared_ptr<Outcome> outcome)
{
    MarkFrameGone mark{outcome};
    auto job = [gate] {
        gate->pass();
        return result<int>(7);
    };
    outcome->value = co_await run_blocking<int>(std::move(job), pool);
    ++outcome->resumptions;
}

// The abandoned job ends later; nothing may resume again or touch freed state.
asio::awaitable<void> release_and_settle(std::shared_ptr<Gate> gate)
{
    gate->open();
    auto job_ended = [gate] { return gate->passed() == 1; };
    EXPECT_TRUE(co_await eventually_async(job_ended));
    asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
    co_await settle.async_wait(use_nothrow);
}

asio::awaitable<void> cancelled_wait_ends_at_once(BlockingPool& pool, asio::cancellation_signal& cancel)
{
    auto gate = std::make_shared<Gate>();
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(co_await asio::this_coro::executor, await_gated_job(pool, gate, outcome),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    auto job_running = [gate] { return gate->inside() == 1; };
    EXPECT_TRUE(co_await eventually_async(job_running));

    cancel.emit(asio::cancellation_type::terminal);
    auto resumed = [outcome] { return outcome->resumptions > 0; };
    EXPECT_TRUE(co_await eventually_async(resumed, 2s));
    EXPECT_EQ(gate->inside(), 1);  // it did not wait for the job
    EXPECT_TRUE(outcome->value && outcome->value->has_error() &&
                outcome->value->error() == asio::error::operation_aborted);

    co_await release_and_settle(gate);
    EXPECT_EQ(outcome->resumptions, 1);
}

TEST(BlockingPool, CancelledWaitEndsAtOnceAndTheJobsEndIsDropped)
{
    BlockingPool pool(4);
    asio::cancellation_signal cancel;  // outlives the context, which holds its slot
    asio::io_context context;
    run_bounded_on(context, cancelled_wait_ends_at_once(pool, cancel));
}

asio::awaitable<void> losing_a_race_ends_the_wait(BlockingPool& pool)
{
    using namespace asio::experimental::awaitable_operators;
    auto gate = std::make_shared<Gate>();
    auto job = [gate] {
        gate->pass();
        return result<int>(7);
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (run_blocking<int>(std::move(job), pool) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_EQ(gate->inside(), 1);  // the race ended while the job still ran
    co_await release_and_settle(gate);
}

TEST(BlockingPool, LosingARaceEndsTheWaitWhileTheJobRuns)
{
    BlockingPool pool(4);
    asio::io_context context;
    run_bounded_on(context, losing_a_race_ends_the_wait(pool));
}

TEST(BlockingPool, ContextDestroyedWhileTheJobRunsIsLeftAlone)
{
    BlockingPool pool(4);
    auto gate = std::make_shared<Gate>();
    auto outcome = std::make_shared<Outcome>();
    {
        asio::io_context context;
        asio::co_spawn(context, await_gated_job(pool, gate, outcome), asio::detached);
        EXPECT_TRUE(eventually([&] {
            context.run_for(1ms);
            return gate->inside() == 1;
        }));
    }
    // The waiting coroutine went with its context, as it would for any operation.
    EXPECT_TRUE(outcome->frame_gone);
    EXPECT_EQ(outcome->resumptions, 0);

    // The job's end must not post into the destroyed context.
    gate->open();
    EXPECT_TRUE(eventually([&] { return gate->passed() == 1; }));
}

}  // namespace
}  // namespace proxy
