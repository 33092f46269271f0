#pragma once

// The multi-threaded runtime: one event loop per worker thread, one worker per
// logical processor the process may run on. A task stays on the loop it was
// spawned on, so a loop's executor is single-threaded and a connection needs no
// strand; other threads may still post to any loop. The main routine runs on
// the thread that calls block_on, on an event loop of its own.

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"

namespace proxy {

// From the CPU affinity mask; 1 when it cannot be read.
std::size_t worker_thread_count();

class Runtime {
public:
    // Fails when the operating system refuses an event loop or a thread. Zero
    // threads means one.
    static result<std::unique_ptr<Runtime>> build(std::size_t threads = worker_thread_count());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The workers' loops, one executor each, always in the same order. Each runs
    // on its own thread only. Empty after shutdown.
    std::vector<executor> worker_loops() const;
    std::size_t worker_count() const { return loops_.size(); }

    // Runs the routine on the calling thread until it completes and returns its
    // error; an exception that ends the routine is rethrown here.
    error_code block_on(asio::awaitable<error_code> routine);

    // Stops the workers and drops every task still alive, closing its sockets.
    void shutdown();

private:
    struct Loop;
    explicit Runtime(std::size_t threads);

    asio::io_context main_context_;
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace proxy
