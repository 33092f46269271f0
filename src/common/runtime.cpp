#include "common/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "common/console.hpp"
#include "common/platform.hpp"

namespace proxy {
namespace {

// One thread runs it, but other threads post to it (the blocking pool's results,
// connections handed over between loops), so its locking stays on. Its shutdown is
// made reachable so that every loop can drop its tasks before any loop is destroyed.
class LoopContext : public asio::io_context {
public:
    LoopContext() : asio::io_context(1) {}
    using asio::execution_context::shutdown;
};

// A failure that escapes one task ends that task only; the worker goes on.
void run_worker(asio::io_context& context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            report_task_failure(std::current_exception());
        }
    }
}

}  // namespace

struct Runtime::Loop {
    LoopContext context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
};

std::size_t worker_thread_count()
{
    return processor_count();
}

Runtime::Runtime(std::size_t threads) : main_context_(1)
{
    // Asio opens an event loop's I/O and timer drivers at their first use. A timer
    // on each opens them now, so that a refusal fails the build and not a later accept.
    asio::steady_timer main_driver(main_context_);
    loops_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        asio::steady_timer driver(loop->context);
        loops_.push_back(std::move(loop));
    }
}

result<std::unique_ptr<Runtime>> Runtime::build(std::size_t threads)
{
    threads = std::max<std::size_t>(threads, 1);
    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime(threads));
        for (const std::unique_ptr<Loop>& loop : runtime->loops_) {
            loop->thread = std::thread(run_worker, std::ref(loop->context));
        }
    } catch (const boost::system::system_error& e) {
        // Asio's own failures: no event loop (epoll, eventfd, timerfd) could be made.
        return e.code();
    } catch (const std::system_error& e) {
        // No thread could be started; the destructor stops the ones already running.
        return error_code(e.code().value(), boost::system::system_category());
    }
    return runtime;
}

Runtime::~Runtime()
{
    shutdown();
}

std::vector<executor> Runtime::worker_loops() const
{
    std::vector<executor> loops;
    loops.reserve(loops_.size());
    for (const std::unique_ptr<Loop>& loop : loops_) {
        loops.emplace_back(loop->context.get_executor());
    }
    return loops;
}

error_code Runtime::block_on(asio::awaitable<error_code> routine)
{
    error_code outcome;
    std::exception_ptr failure;
    auto record = [&outcome, &failure](std::exception_ptr e, error_code ec) {
        failure = e;
        outcome = ec;
    };
    asio::co_spawn(main_context_, std::move(routine), record);
    main_context_.run();
    main_context_.restart();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return outcome;
}

void Runtime::shutdown()
{
    if (loops_.empty()) {
        return;
    }
    for (const std::unique_ptr<Loop>& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (const std::unique_ptr<Loop>& loop : loops_) {
        if (loop->thread.joinable()) {
            loop->thread.join();
        }
    }
    // Dropping a loop's tasks closes their sockets. Every loop drops its tasks before
    // any loop is destroyed: a task may hold an object of another loop (a timer, a
    // channel, a connection handed over), and its end must find that loop whole.
    for (const std::unique_ptr<Loop>& loop : loops_) {
        loop->context.shutdown();
    }
    loops_.clear();
}

}  // namespace proxy
