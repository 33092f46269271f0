#pragma once

// The proxy binary as the load test runs it: a child process whose standard error is
// judged line by line, and which is ended through its own exit path.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/resource.h>
#include <sys/types.h>

namespace proxy::load {

// Reads /proc: the open descriptors and resident memory of a process.
long descriptor_count(pid_t pid);

long resident_kib(pid_t pid);

// The pid of the proxy now running, for the watchdog to end; -1 when none runs.
inline std::atomic<pid_t> running_proxy{-1};

// The proxy binary as a child process. Its standard error is read by a thread that
// counts each distinct line and keeps any sanitizer report whole.
class ProxyProcess {
public:
    static std::unique_ptr<ProxyProcess> start(std::optional<rlim_t> open_files, std::string& failure);
    ~ProxyProcess() { kill_now(); }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    pid_t pid() const { return pid_; }
    long descriptors() const { return descriptor_count(pid_); }
    long rss_kib() const { return resident_kib(pid_); }
    bool running();
    std::uint64_t lines_containing(std::string_view needle) const;
    std::uint64_t line_count() const;
    bool sanitizer_reported() const;
    std::string sanitizer_report() const;
    void print_lines(const char* indent) const;
    // Ends the proxy through its own exit path, so that exit handlers (and with them a
    // sanitizer's leak check) run: the listening socket is taken from the process and
    // shut down, its next accept fails, and run_proxy ends with that error. False when
    // the socket could not be reached; the exit status is then unknown.
    bool end_by_closing_listener(std::string& outcome);
    void kill_now();

private:
    ProxyProcess() = default;
    void drain(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread drain_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> lines_;
    std::uint64_t other_lines_ = 0;
    std::uint64_t total_lines_ = 0;
    bool sanitizer_ = false;
    std::string report_;
};

}  // namespace proxy::load
