#include "common/runtime.hpp"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "common/console.hpp"

namespace proxy {
namespace {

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

std::size_t worker_thread_count()
{
    // The mask grows until it holds every processor the kernel knows of.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            return 1;
        }
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int got = sched_getaffinity(0, size, set);
        int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        bool too_small = got != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (!too_small) {
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
    }
    return 1;
}

Runtime::Runtime(std::size_t threads)
    : main_context_(1),
      workers_context_(std::make_unique<asio::io_context>(static_cast<int>(threads))),
      work_(asio::make_work_guard(*workers_context_))
{
    // Asio opens an event loop's I/O and timer drivers at their first use. A timer
    // on each opens them now, so that a refusal fails the build and not a later accept.
    asio::steady_timer main_driver(main_context_);
    asio::steady_timer workers_driver(*workers_context_);
}

result<std::unique_ptr<Runtime>> Runtime::build(std::size_t threads)
{
    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime(threads));
        runtime->workers_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            runtime->workers_.emplace_back(run_worker, std::ref(*runtime->workers_context_));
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
    if (!workers_context_) {
        return;
    }
    work_.reset();
    workers_context_->stop();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workers_.clear();
    // Destroying the event loop destroys every task waiting in it, and so closes their sockets.
    workers_context_.reset();
}

}  // namespace proxy
