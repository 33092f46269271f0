/*
 * A background thread sleeps until the deadline passes or the destructor wakes it and joins it.
 * phase() records what is running so that a timeout can name it; one mutex guards that name and
 * the done flag.
 */
#pragma once

// The load test's total deadline.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>

#include "load/proxy_process.hpp"
#include "load/settings.hpp"

namespace proxy::load {

// Ends the program when the total deadline passes, whatever is still running.
class Watchdog {
public:
    explicit Watchdog(Clock::time_point deadline) : thread_([this, deadline] { watch(deadline); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void phase(std::string name)
    {
        std::lock_guard lock(mutex_);
        phase_ = std::move(name);
    }

private:
    void watch(Clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        // False means the deadline passed with done_ still unset; a spurious wakeup just waits
        // again.
        if (wake_.wait_until(lock, deadline, [this] { return done_; })) {
            return;
        }
        std::fprintf(stderr, "load_test: the total deadline passed during: %s; giving up\n", phase_.c_str());
        // _Exit need not flush stdio buffers, so results still buffered could be lost.
        std::fflush(stdout);
        if (pid_t pid = running_proxy; pid > 0) {
            ::kill(pid, SIGKILL);
        }
        std::_Exit(1);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string phase_ = "start";
    // Declared last: the thread starts during construction and uses the members above.
    std::thread thread_;
};

}  // namespace proxy::load
