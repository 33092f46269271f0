/*
 * Starts the proxy as a child process, watches it through /proc and its standard error, and ends
 * it. start launches the child and a reader thread that runs drain; drain fills the line counts
 * and the report under mutex_, and the query methods read them under the same lock. The exit
 * status is stored once, and from then on the pid is neither waited for nor killed again. The
 * status has no lock, so the calls that set or test it belong on one thread.
 */
#include "load/proxy_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_process.hpp"
#include "load/http_text.hpp"
#include "load/settings.hpp"

namespace proxy::load {

using namespace std::chrono_literals;

namespace {

// Distinct lines kept apart; beyond this many the rest are only counted.
inline constexpr std::size_t DISTINCT_LINES{64};

inline constexpr std::size_t REPORT_LIMIT{64 * 1024};

}  // namespace

// Counts the entries in the process's fd directory, one per open descriptor, without "." and "..";
// -1 when the directory cannot be opened, as after the process is reaped.
long descriptor_count(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

long resident_kib(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // The line reads like "VmRSS:   5120 kB": the 6 skips the label, atol skips the blanks and
        // stops at the unit, giving 5120. A process that has exited but is not yet reaped has no
        // such line and gives -1.
        if (line.starts_with("VmRSS:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::unique_ptr<ProxyProcess> ProxyProcess::start(std::optional<rlim_t> open_files, std::string& failure)
{
    auto launched = bench::launch_proxy(bench::ProxyLaunch{{}, open_files}, failure);
    if (!launched) {
        return nullptr;
    }
    // The constructor is private, so make_unique cannot call it. From here a failed start only has
    // to return: the destructor kills the child and joins the reader.
    std::unique_ptr<ProxyProcess> proxy(new ProxyProcess());
    proxy->pid_ = launched->pid;
    running_proxy = launched->pid;
    // Reading starts before the wait for the listening line, since a child that filled the error
    // pipe would block and never get to listen.
    proxy->drain_ = std::thread([p = proxy.get(), fd = launched->errors] { p->drain(fd); });
    if (!bench::await_listening_line(launched->output, START_LIMIT, failure)) {
        ::close(launched->output);
        return nullptr;
    }
    // The proxy writes nothing more to standard output; its end of the pipe stays open
    // so that a write would not fail.
    std::thread([fd = launched->output] {
        char bytes[256];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        ::close(fd);
    }).detach();
    return proxy;
}

void ProxyProcess::drain(int fd)
{
    std::string pending;
    char bytes[4096];
    for (;;) {
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n <= 0) {
            break;
        }
        pending.append(bytes, static_cast<std::size_t>(n));
        std::size_t end;
        // A read may end inside a line: what follows the last newline stays in pending until a
        // later read completes it.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard lock(mutex_);
            ++total_lines_;
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
                sanitizer_ = true;
            }
            // Once a sanitizer has spoken, this and every later line goes to the report and no
            // longer reaches lines_, though total_lines_ still counts it.
            if (sanitizer_) {
                if (report_.size() < REPORT_LIMIT) {
                    report_ += line + "\n";
                }
                continue;
            }
            auto found = lines_.find(line);
            if (found != lines_.end()) {
                ++found->second;
            } else if (lines_.size() < DISTINCT_LINES) {
                lines_.emplace(std::move(line), 1);
            } else {
                ++other_lines_;
            }
        }
    }
    ::close(fd);
}

bool ProxyProcess::running()
{
    if (status_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG returns at once while the child lives. Success reaps it, so the status is kept: 1
    // for exit status 1, -9 for SIGKILL. The watchdog's pid is cleared because the system may give
    // the number to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        running_proxy = -1;
        return false;
    }
    return true;
}

// Adds up how often the matching lines came, so a line seen five times adds 5. Lines counted only
// in other_lines_ or kept in the report are not searched.
std::uint64_t ProxyProcess::lines_containing(std::string_view needle) const
{
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    for (const auto& [line, n] : lines_) {
        if (line.find(needle) != std::string::npos) {
            count += n;
        }
    }
    return count;
}

std::uint64_t ProxyProcess::line_count() const
{
    std::lock_guard lock(mutex_);
    return total_lines_;
}

bool ProxyProcess::sanitizer_reported() const
{
    std::lock_guard lock(mutex_);
    return sanitizer_;
}

std::string ProxyProcess::sanitizer_report() const
{
    std::lock_guard lock(mutex_);
    return report_;
}

void ProxyProcess::print_lines(const char* indent) const
{
    std::lock_guard lock(mutex_);
    if (total_lines_ == 0) {
        std::printf("%s(none)\n", indent);
    }
    std::vector<std::pair<std::uint64_t, std::string>> sorted;
    for (const auto& [line, n] : lines_) {
        sorted.emplace_back(n, line);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [n, line] : sorted) {
        std::printf("%s%6llu x %s\n", indent, static_cast<unsigned long long>(n), line.c_str());
    }
    if (other_lines_ > 0) {
        std::printf("%s%6llu x (other lines)\n", indent, static_cast<unsigned long long>(other_lines_));
    }
}

bool ProxyProcess::end_by_closing_listener(std::string& outcome)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) {
        outcome = std::string("pidfd_open: ") + std::strerror(errno);
        return false;
    }
    bool shut = false;
    std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            auto number = number_in(entry->d_name);
            if (!number || shut) {
                continue;
            }
            // The copy refers to the same socket as the proxy's own descriptor, so a shutdown
            // through it acts on the proxy, while closing it leaves the proxy's descriptor open.
            int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(*number), 0));
            if (fd < 0) {
                outcome = std::string("pidfd_getfd: ") + std::strerror(errno);
                continue;
            }
            int listening = 0;
            socklen_t size = sizeof listening;
            sockaddr_in address{};
            socklen_t address_size = sizeof address;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
                address.sin_family == AF_INET && ntohs(address.sin_port) == PROXY_PORT) {
                // On a listening socket this stops listening and wakes the waiting accept.
                shut = ::shutdown(fd, SHUT_RD) == 0;
            }
            ::close(fd);
        }
        ::closedir(dir);
    }
    ::close(pidfd);
    if (!shut) {
        if (outcome.empty()) {
            outcome = "no listening socket found";
        }
        return false;
    }
    auto deadline = Clock::now() + EXIT_LIMIT;
    while (running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (!status_) {
        outcome = "the proxy did not exit within " + std::to_string(EXIT_LIMIT.count()) + " s of its listener's end";
        kill_now();
        return false;
    }
    // The reader meets end of file once the proxy is gone; joining it here means a leak report
    // written at exit is complete before the caller looks.
    if (drain_.joinable()) {
        drain_.join();
    }
    outcome = *status_ >= 0 ? "exit status " + std::to_string(*status_) : "signal " + std::to_string(-*status_);
    return true;
}

void ProxyProcess::kill_now()
{
    // A pid of -1 would make kill signal every process the user may signal, and a reaped pid may
    // belong to another process, hence both tests. A second call does nothing.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = -SIGKILL;
        running_proxy = -1;
    }
    if (drain_.joinable()) {
        drain_.join();
    }
}

}  // namespace proxy::load
