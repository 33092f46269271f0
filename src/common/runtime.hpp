#pragma once

// The multi-threaded runtime: worker threads, one per logical processor the
// process may run on, run every task; the main routine runs on the thread that
// calls block_on, on an event loop of its own.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async.hpp"

namespace proxy {

// From the CPU affinity mask; 1 when it cannot be read.
std::size_t worker_thread_count();

class Runtime {
public:
    // Fails when the operating system refuses an event loop or a thread.
    static result<std::unique_ptr<Runtime>> build(std::size_t threads = worker_thread_count());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    executor workers() const { return workers_context_->get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Runs the routine on the calling thread until it completes and returns its
    // error; an exception that ends the routine is rethrown here.
    error_code block_on(asio::awaitable<error_code> routine);

    // Stops the workers and drops every task still alive, closing its sockets.
    void shutdown();

private:
    explicit Runtime(std::size_t threads);

    asio::io_context main_context_;
    std::unique_ptr<asio::io_context> workers_context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace proxy
