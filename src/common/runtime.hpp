#pragma once

// The multi-threaded runtime: one io_context whose worker threads, one per
// logical processor the process may run on, run every task.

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
    static result<std::unique_ptr<Runtime>> build(std::size_t threads = worker_thread_count());
    ~Runtime();

    asio::io_context& context() { return context_; }
    // Stops the workers and drops every task still alive, closing its sockets.
    void shutdown();

private:
    explicit Runtime(std::size_t threads);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace proxy
