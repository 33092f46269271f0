#include "common/runtime.hpp"

#include <exception>
#include <string>
#include <system_error>

#include <sched.h>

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
        } catch (const std::exception& e) {
            write_error_line(std::string("task failed: ") + e.what());
        } catch (...) {
            write_error_line("task failed: unknown failure");
        }
    }
}

}  // namespace

std::size_t worker_thread_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

Runtime::Runtime(std::size_t threads)
    : context_(static_cast<int>(threads)), work_(asio::make_work_guard(context_))
{
}

result<std::unique_ptr<Runtime>> Runtime::build(std::size_t threads)
{
    std::unique_ptr<Runtime> runtime;
    try {
        runtime.reset(new Runtime(threads));
        runtime->workers_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            runtime->workers_.emplace_back(run_worker, std::ref(runtime->context_));
        }
    } catch (const std::system_error& e) {
        if (runtime) {
            runtime->shutdown();
        }
        return error_code(e.code().value(), boost::system::system_category());
    }
    return runtime;
}

Runtime::~Runtime()
{
    shutdown();
}

void Runtime::shutdown()
{
    work_.reset();
    context_.stop();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workers_.clear();
}

}  // namespace proxy
