// Resident memory of the proxy binary per idle client connection. It prints; it
// asserts nothing.
//
//   idle_connections_bench [--connections N]
//
// Starts the binary (port 18000 must be free), keeps a warm-up set of connections
// open so that per-thread caches and the allocator's arenas exist already, then
// reads VmRSS of the proxy before and after each of two batches of N connections
// (default 5000), all kept open:
//   - connections that connect and send nothing;
//   - connections that have sent one request, read its response, and gone idle.
// The environment is passed on, so MALLOC_ARENA_MAX and the like reach the proxy.
// Every phase is bounded in time.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/async.hpp"

extern char** environ;

namespace proxy {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::size_t DEFAULT_CONNECTIONS{5000};
inline constexpr std::size_t WARM_UP_CONNECTIONS{200};
// Connections being opened at once, and per round; the proxy's listen backlog is 128.
inline constexpr std::size_t OPENERS{32};
inline constexpr std::size_t ROUND{100};
inline constexpr std::chrono::seconds START_LIMIT{10};
inline constexpr std::chrono::seconds BATCH_LIMIT{60};
inline constexpr std::chrono::milliseconds SETTLE{1000};
// Nothing listens on port 1: the proxy answers 502 at once.
inline constexpr std::string_view REQUEST{"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"};

const tcp::endpoint PROXY_ENDPOINT(asio::ip::address_v4::loopback(), 18000);

struct Proxy {
    pid_t pid = -1;
    int output = -1;
};

std::optional<Proxy> start_proxy()
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char binary[] = PROXY_BINARY;
    char* argv[] = {binary, nullptr};
    pid_t pid = -1;
    int failed = posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", binary, std::strerror(failed));
        return std::nullopt;
    }
    return Proxy{pid, out[0]};
}

bool wait_for_listening(const Proxy& proxy)
{
    std::string text;
    auto deadline = Clock::now() + START_LIMIT;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd ready{proxy.output, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char chunk[256];
        ssize_t n = ::read(proxy.output, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text.starts_with("listening on http://0.0.0.0:18000\n");
}

void stop_proxy(const Proxy& proxy)
{
    ::kill(proxy.pid, SIGKILL);
    int status = 0;
    ::waitpid(proxy.pid, &status, 0);
    ::close(proxy.output);
}

// VmRSS in KiB, 0 when it cannot be read.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

std::size_t open_descriptors(pid_t pid)
{
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
    std::size_t count = 0;
    for (auto it = entries; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// One batch of connections, opened by a few openers at a time. Each connection
// either stays silent or makes one exchange first; all stay open in `kept`.
struct Batch {
    std::size_t wanted = 0;
    bool exchange = false;
    std::size_t started = 0;
    std::size_t failed = 0;
    std::vector<tcp::socket>* kept = nullptr;
};

asio::awaitable<bool> one_exchange(tcp::socket& socket)
{
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(REQUEST), use_nothrow);
    if (write_ec) {
        co_return false;
    }
    std::string input;
    auto [read_ec, head_end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(input), "\r\n\r\n",
                                                               use_nothrow);
    if (read_ec) {
        co_return false;
    }
    std::size_t length = 0;
    if (std::size_t at = input.find("Content-Length: "); at != std::string::npos && at < head_end) {
        const char* digits = input.data() + at + 16;
        std::from_chars(digits, input.data() + head_end, length);
    }
    if (input.size() < head_end + length) {
        std::string rest(head_end + length - input.size(), '\0');
        auto [body_ec, n] = co_await asio::async_read(socket, asio::buffer(rest), use_nothrow);
        if (body_ec) {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> opener(Batch& batch)
{
    auto ex = co_await asio::this_coro::executor;
    while (batch.started < batch.wanted) {
        ++batch.started;
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(PROXY_ENDPOINT, use_nothrow);
        if (ec || (batch.exchange && !co_await one_exchange(socket))) {
            ++batch.failed;
            continue;
        }
        batch.kept->push_back(std::move(socket));
    }
}

// Waits until the proxy holds at least `count` descriptors.
bool proxy_holds(pid_t pid, std::size_t count, Clock::time_point deadline)
{
    while (open_descriptors(pid) < count) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Opens the batch in rounds that fit the proxy's listen queue: a silent client's
// connect completes before the proxy accepts it, and an overflowing queue would
// cost each dropped connection a retransmission second. After each round it waits
// until the proxy holds a descriptor for each connection. False when the batch
// did not open in time.
bool open_batch(asio::io_context& context, pid_t pid, Batch& batch)
{
    auto deadline = Clock::now() + BATCH_LIMIT;
    std::size_t expected = open_descriptors(pid);
    std::size_t wanted = batch.wanted;
    batch.wanted = 0;
    while (batch.wanted < wanted && batch.failed == 0) {
        std::size_t kept_before = batch.kept->size();
        batch.wanted = std::min(wanted, batch.wanted + ROUND);
        for (std::size_t i = 0; i < OPENERS; ++i) {
            asio::co_spawn(context, opener(batch), asio::detached);
        }
        context.restart();
        context.run_until(deadline);
        expected += batch.kept->size() - kept_before;
        if (batch.started < batch.wanted || !proxy_holds(pid, expected, deadline)) {
            break;
        }
    }
    std::size_t opened = batch.started - batch.failed;
    if (batch.failed > 0 || batch.wanted < wanted || !proxy_holds(pid, expected, deadline)) {
        std::fprintf(stderr, "only %zu of %zu connections were opened in time\n", opened, wanted);
        return false;
    }
    return true;
}

// The growth of the proxy's resident memory per connection of the batch, in KiB.
std::optional<double> measure_batch(asio::io_context& context, pid_t pid, Batch& batch)
{
    long before = resident_kib(pid);
    if (!open_batch(context, pid, batch)) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(SETTLE);
    long after = resident_kib(pid);
    return static_cast<double>(after - before) / static_cast<double>(batch.wanted);
}

bool raise_own_open_file_limit(std::size_t needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed) {
        std::fprintf(stderr, "the open-files limit is %llu; %zu are needed\n",
                     static_cast<unsigned long long>(limit.rlim_cur), needed);
        return false;
    }
    return true;
}

int run(std::size_t connections)
{
    if (!raise_own_open_file_limit(2 * WARM_UP_CONNECTIONS + 2 * connections + 64)) {
        return 1;
    }
    auto proxy = start_proxy();
    if (!proxy) {
        return 1;
    }
    if (!wait_for_listening(*proxy)) {
        std::fprintf(stderr, "the proxy did not start listening (is port 18000 free?)\n");
        stop_proxy(*proxy);
        return 1;
    }

    asio::io_context context(1);
    std::vector<tcp::socket> kept;
    kept.reserve(2 * WARM_UP_CONNECTIONS + 2 * connections);
    // The openers refer to their batch whenever the io_context runs.
    Batch warm_silent{WARM_UP_CONNECTIONS, false, 0, 0, &kept};
    Batch warm_served{WARM_UP_CONNECTIONS, true, 0, 0, &kept};
    Batch silent_batch{connections, false, 0, 0, &kept};
    Batch served_batch{connections, true, 0, 0, &kept};
    bool warm = open_batch(context, proxy->pid, warm_silent) && open_batch(context, proxy->pid, warm_served);
    long baseline = resident_kib(proxy->pid);
    std::optional<double> silent;
    std::optional<double> served;
    if (warm) {
        silent = measure_batch(context, proxy->pid, silent_batch);
    }
    if (silent) {
        served = measure_batch(context, proxy->pid, served_batch);
    }
    long total = resident_kib(proxy->pid);
    std::size_t descriptors = open_descriptors(proxy->pid);
    stop_proxy(*proxy);
    if (!served) {
        std::fprintf(stderr, "the run did not complete\n");
        return 1;
    }

    const char* arenas = std::getenv("MALLOC_ARENA_MAX");
    std::printf("proxy resident memory per idle connection, %zu connections per batch\n", connections);
    std::printf("  MALLOC_ARENA_MAX:             %s\n", arenas != nullptr ? arenas : "(unset)");
    std::printf("  after warm-up:                %ld KiB (%zu connections)\n", baseline, 2 * WARM_UP_CONNECTIONS);
    std::printf("  connected, nothing sent:      %.2f KiB per connection\n", *silent);
    std::printf("  idle after one exchange:      %.2f KiB per connection\n", *served);
    std::printf("  at the end:                   %ld KiB, %zu descriptors\n", total, descriptors);
    return 0;
}

}  // namespace
}  // namespace proxy

int main(int argc, char** argv)
{
    std::size_t connections = proxy::DEFAULT_CONNECTIONS;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--connections") {
            connections = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    return proxy::run(connections);
}
