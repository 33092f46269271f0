#pragma once

// What the benchmarks and the load test share: the cores to pin to, threads of an event
// loop pinned to them, their own CPU time, and the proxy binary as a child process
// (PROXY_BINARY) with its listening line awaited, its standard error drained and
// counted, and its CPU time and memory read from procfs.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace proxy::bench {

inline constexpr std::uint16_t PROXY_PORT{18000};
inline constexpr std::chrono::seconds START_LIMIT{10};

inline std::vector<int> usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// "0-3,8" as a list of cores; nullopt when the text is not such a list.
inline std::optional<std::vector<int>> parse_cpu_list(std::string_view text)
{
    std::vector<int> cpus;
    while (!text.empty()) {
        std::string_view item = text.substr(0, text.find(','));
        text.remove_prefix(std::min(text.size(), item.size() + 1));
        std::size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        std::string_view low = item.substr(0, dash);
        std::string_view high = dash == std::string_view::npos ? low : item.substr(dash + 1);
        auto a = std::from_chars(low.data(), low.data() + low.size(), first);
        auto b = std::from_chars(high.data(), high.data() + high.size(), last);
        if (low.empty() || high.empty() || a.ec != std::errc() || b.ec != std::errc() ||
            a.ptr != low.data() + low.size() || b.ptr != high.data() + high.size() || first > last ||
            last >= CPU_SETSIZE) {
            return std::nullopt;
        }
        for (int cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) {
        return std::nullopt;
    }
    return cpus;
}

// A whole positive number, or nullopt.
inline std::optional<long> positive_number(std::string_view text)
{
    long number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size() || number <= 0) {
        return std::nullopt;
    }
    return number;
}

// The value of --cpus: "none" pins nothing, anything else is a list as taskset takes
// it; false when it is neither.
inline bool read_cpus_option(std::string_view value, bool& pin, std::optional<std::vector<int>>& cpus)
{
    if (value == "none") {
        pin = false;
        return true;
    }
    cpus = parse_cpu_list(value);
    return cpus.has_value();
}

inline std::string cpu_list_text(const std::vector<int>& cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            ++j;
        }
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(cpus[i]);
        if (j > i) {
            text += '-';
            text += std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

inline bool pin_to(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The proxy's cores: those asked for, or else the first four usable ones (half of them
// on a machine with fewer than eight); none when nothing is pinned.
inline std::vector<int> proxy_cores(bool pin, const std::optional<std::vector<int>>& asked, const std::vector<int>& usable)
{
    if (!pin) {
        return {};
    }
    if (asked) {
        return *asked;
    }
    std::size_t take = usable.size() >= 8 ? 4 : std::max<std::size_t>(1, usable.size() / 2);
    return std::vector<int>(usable.begin(), usable.begin() + static_cast<std::ptrdiff_t>(take));
}

// The usable cores that are not the proxy's; all of them when the proxy has every one.
inline std::vector<int> cores_besides(const std::vector<int>& usable, const std::vector<int>& proxy)
{
    std::vector<int> others;
    for (int cpu : usable) {
        if (std::find(proxy.begin(), proxy.end(), cpu) == proxy.end()) {
            others.push_back(cpu);
        }
    }
    return others.empty() ? usable : others;
}

// The load's cores: the origin on up to four, never more than half; the clients on the
// others, or on the origin's when none are left.
struct LoadCores {
    std::vector<int> origin;
    std::vector<int> clients;
};

inline LoadCores split_load_cores(const std::vector<int>& others)
{
    std::size_t origin_count = std::min<std::size_t>(4, std::max<std::size_t>(1, others.size() / 2));
    LoadCores cores;
    cores.origin.assign(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(origin_count));
    cores.clients.assign(others.begin() + static_cast<std::ptrdiff_t>(origin_count), others.end());
    if (cores.clients.empty()) {
        cores.clients = cores.origin;
    }
    return cores;
}

inline bool pin_thread_to(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// `threads` threads running `io`, each pinned to `cpus` when `pin` is set.
inline std::vector<std::thread> run_pinned(boost::asio::io_context& io, std::size_t threads, const std::vector<int>& cpus,
                                           bool pin)
{
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) {
        workers.emplace_back([&io, cpus, pin] {
            if (pin) {
                pin_thread_to(cpus);
            }
            io.run();
        });
    }
    return workers;
}

inline void join_all(std::vector<std::thread>& threads)
{
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// User and system time of this process: the origin and the clients.
inline double own_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// utime + stime of a process and all its threads, from procfs.
inline double process_cpu_seconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields are counted from its closing parenthesis.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A benchmark holds many sockets at once, and so does the proxy: the default soft
// limit is near.
inline void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline std::size_t open_file_limit()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<std::size_t>(limit.rlim_cur) : 1024;
}

inline bool port_taken(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
}

// How the proxy binary is started: pinned to `cpus` (none: not pinned), with an
// open-files limit (soft and hard alike) or the one this process has.
struct ProxyLaunch {
    std::vector<int> cpus;
    std::optional<rlim_t> open_files;
};

// A started proxy binary: its pid and the reading ends of its standard output and error.
struct LaunchedProxy {
    pid_t pid = -1;
    int output = -1;
    int errors = -1;
};

inline std::optional<LaunchedProxy> launch_proxy(const ProxyLaunch& launch, std::string& failure)
{
    int output[2];
    int errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        failure = "pipe failed";
        return std::nullopt;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        failure = "pipe failed";
        return std::nullopt;
    }
    rlimit limit{};
    if (launch.open_files) {
        limit.rlim_cur = *launch.open_files;
        limit.rlim_max = *launch.open_files;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {output[0], output[1], errors[0], errors[1]}) {
            ::close(fd);
        }
        failure = "fork failed";
        return std::nullopt;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(errors[1], STDERR_FILENO);
        // This process's sockets must neither leak into the proxy nor count against its limit.
        ::close_range(3, ~0U, 0);
        if (!launch.cpus.empty() && !pin_to(launch.cpus)) {
            ::_exit(126);
        }
        if (launch.open_files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(126);
        }
        ::execl(PROXY_BINARY, PROXY_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(errors[1]);
    return LaunchedProxy{pid, output[0], errors[0]};
}

// Reads the proxy's standard output up to its first line, for at most `limit`; true
// when that line says it listens.
inline bool await_listening_line(int output, std::chrono::seconds limit, std::string& failure)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{output, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            failure = "no listening line within " + std::to_string(limit.count()) + " s";
            return false;
        }
        char bytes[256];
        ssize_t n = ::read(output, bytes, sizeof bytes);
        if (n <= 0) {
            failure = "the proxy ended before listening";
            return false;
        }
        line.append(bytes, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("listening on ")) {
        failure = "unexpected first line: " + line.substr(0, line.find('\n'));
        return false;
    }
    return true;
}

// Sends `signal` to a child and reaps it, with SIGKILL once `grace` has passed.
inline void end_child(pid_t pid, int signal, std::chrono::seconds grace)
{
    ::kill(pid, signal);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The proxy binary as a child process: its listening line awaited, its standard error
// drained by a thread that keeps a count and the first lines, its CPU time and
// resident memory read from procfs.
class ProxyProcess {
public:
    static std::unique_ptr<ProxyProcess> start(const std::vector<int>& cpus, std::string& failure);
    ~ProxyProcess() { stop(); }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    pid_t pid() const { return pid_; }
    // utime + stime of all its threads.
    double cpu_seconds() const;
    long rss_kib() const { return status_kib("VmRSS:"); }
    long threads() const { return status_kib("Threads:"); }
    std::size_t error_lines() const;
    std::vector<std::string> first_error_lines() const;
    void stop();
    // Stops it and prints how many lines it wrote to standard error, and the first.
    void stop_and_print_errors();

private:
    ProxyProcess() = default;
    long status_kib(std::string_view field) const;
    void drain_errors(int fd);

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::thread drain_;
    mutable std::mutex mutex_;
    std::size_t error_lines_ = 0;
    std::vector<std::string> first_errors_;
};

inline std::unique_ptr<ProxyProcess> ProxyProcess::start(const std::vector<int>& cpus, std::string& failure)
{
    auto launched = launch_proxy(ProxyLaunch{cpus, std::nullopt}, failure);
    if (!launched) {
        return nullptr;
    }
    std::unique_ptr<ProxyProcess> proxy(new ProxyProcess());
    proxy->pid_ = launched->pid;
    proxy->output_fd_ = launched->output;
    proxy->drain_ = std::thread([p = proxy.get(), fd = launched->errors] { p->drain_errors(fd); });
    if (!await_listening_line(launched->output, START_LIMIT, failure)) {
        auto errors_seen = proxy->first_error_lines();
        failure += errors_seen.empty() ? std::string() : ": " + errors_seen.front();
        return nullptr;
    }
    return proxy;
}

inline void ProxyProcess::drain_errors(int fd)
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
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            ++error_lines_;
            if (first_errors_.size() < 3) {
                first_errors_.push_back(pending.substr(0, end));
            }
            pending.erase(0, end + 1);
        }
    }
    ::close(fd);
}

inline std::size_t ProxyProcess::error_lines() const
{
    std::lock_guard lock(mutex_);
    return error_lines_;
}

inline std::vector<std::string> ProxyProcess::first_error_lines() const
{
    std::lock_guard lock(mutex_);
    return first_errors_;
}

inline double ProxyProcess::cpu_seconds() const
{
    return process_cpu_seconds(pid_);
}

inline long ProxyProcess::status_kib(std::string_view field) const
{
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with(field)) {
            return std::atol(line.c_str() + field.size());
        }
    }
    return 0;
}

inline void ProxyProcess::stop()
{
    if (pid_ > 0) {
        end_child(pid_, SIGTERM, std::chrono::seconds(5));
        pid_ = -1;
    }
    if (output_fd_ >= 0) {
        ::close(output_fd_);
        output_fd_ = -1;
    }
    if (drain_.joinable()) {
        drain_.join();
    }
}

inline void ProxyProcess::stop_and_print_errors()
{
    stop();
    std::size_t errors = error_lines();
    std::printf("proxy error lines: %zu%s%s\n", errors, errors > 0 ? "; first: " : "",
                errors > 0 ? first_error_lines().front().c_str() : "");
}

// Starts the proxy binary on `cpus` for the benchmark `program`, once port 18000 is
// free; says on standard error why not when it cannot. Called before the program has
// a thread of its own, since it forks.
inline std::unique_ptr<ProxyProcess> start_proxy_for(const char* program, const std::vector<int>& cpus)
{
    if (port_taken(PROXY_PORT)) {
        // Another proxy may hold it; a network namespace of its own (unshare -n) has a free one.
        std::fprintf(stderr, "%s: port %u is taken; the proxy binary cannot listen\n", program, PROXY_PORT);
        return nullptr;
    }
    std::string failure;
    auto proxy = ProxyProcess::start(cpus, failure);
    if (!proxy) {
        std::fprintf(stderr, "%s: the proxy did not start: %s\n", program, failure.c_str());
    }
    return proxy;
}

}  // namespace proxy::bench
