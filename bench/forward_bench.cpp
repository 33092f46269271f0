// Requests forwarded through the proxy binary: small keep-alive GETs, 1 MiB GETs, a
// new client connection per request, and many large downloads and uploads at once.
// Every scenario is also run against the same origin reached directly, in the same
// run, so the figures print beside a direct loopback baseline. It prints; it asserts
// nothing.
//
//   forward_bench [--cpus LIST|none] [--seconds S] [--rounds N] [--mib N] [--streams N]
//
//   --cpus     the proxy's cores, as taskset takes them (default: the first four usable
//              cores); the benchmark's origin runs on up to four of the others and its
//              clients on the rest. "none" pins nothing.
//   --seconds  length of each request-rate cell (default 5)
//   --rounds   rounds of all request-rate cells, direct and proxy interleaved; the
//              tables show medians (default 1)
//   --mib      size of each large download and upload (default 100)
//   --streams  large downloads, and then uploads, at once (default 64)
//
// The proxy binary listens on port 18000, which must be free. All traffic stays on
// 127.0.0.1, and every cell, transfer and wait is bounded in time.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench_process.hpp"
#include "common/async.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using namespace proxy::bench;

inline constexpr std::uint16_t PROXY_PORT{18000};
inline constexpr std::size_t SMALL_BODY{100};
inline constexpr std::size_t LARGE_BODY{1 << 20};
inline constexpr int SMALL_CONNECTION_COUNTS[] = {1, 64, 256};
inline constexpr int LARGE_CONNECTIONS{16};
inline constexpr int CLOSE_CONNECTIONS{64};
// The origin's and the clients' buffer, for heads and bodies alike; large, so that
// the load side costs as little as it can per byte.
inline constexpr std::size_t IO_CHUNK{256 * 1024};
inline constexpr std::chrono::seconds TRANSFER_LIMIT{60};
// How long a task may overrun its own deadline before the run is given up as hung.
inline constexpr std::chrono::seconds HANG_GRACE{10};
inline constexpr std::chrono::milliseconds MEMORY_SETTLE{1500};
inline constexpr std::chrono::milliseconds MEMORY_SAMPLE{10};

struct Options {
    std::optional<std::vector<int>> proxy_cpus;  // nullopt: the default choice
    bool pin = true;
    std::chrono::seconds cell{5};
    int rounds = 1;
    std::uint64_t large_bytes = std::uint64_t{100} << 20;
    int streams = 64;
};

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string grouped(double value, int decimals = 0)
{
    char text[64];
    int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string_view digits(text, static_cast<std::size_t>(std::max(length, 0)));
    std::size_t begin = !digits.empty() && digits.front() == '-' ? 1 : 0;
    std::size_t end = std::min(digits.find('.'), digits.size());
    std::string out(digits.substr(0, begin));
    for (std::size_t i = begin; i < end; ++i) {
        out += digits[i];
        std::size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) {
            out += ',';
        }
    }
    out += digits.substr(end);
    return out;
}


bool pin_thread_to(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// User and system time of this process: the origin and the clients.
double own_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The bytes of every body, sent and uploaded; read-only once made, so all threads share them.
const std::vector<char>& source_bytes()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> made(IO_CHUNK);
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = static_cast<char>('a' + i % 26);
        }
        return made;
    }();
    return bytes;
}

std::size_t head_end(std::string_view bytes)
{
    std::size_t at = bytes.find("\r\n\r\n");
    return at == std::string_view::npos ? at : at + 4;
}

// The value of a field, its name matched without letter case; empty when absent.
std::string_view field_value(std::string_view head, std::string_view name)
{
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        at = end;
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return value;
        }
    }
    return {};
}

std::uint64_t number_in(std::string_view text)
{
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Reads into buffer[have..] until it holds a whole head; the head's length, or 0 when
// the peer closed or the head did not fit.
asio::awaitable<std::size_t> read_head(tcp::socket& socket, char* buffer, std::size_t& have, error_code& failure)
{
    for (;;) {
        std::size_t end = head_end(std::string_view(buffer, have));
        if (end != std::string_view::npos) {
            co_return end;
        }
        if (have == IO_CHUNK) {
            failure = asio::error::message_size;
            co_return 0;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer + have, IO_CHUNK - have), use_nothrow);
        have += n;
        if (ec) {
            failure = ec;
            co_return 0;
        }
    }
}

// Drops `length` bytes of body, the first of them already at buffer[from..have];
// whatever follows the body is moved to the front.
asio::awaitable<error_code> skip_body(tcp::socket& socket, char* buffer, std::size_t from, std::size_t& have,
                                      std::uint64_t length)
{
    std::uint64_t in_buffer = std::min<std::uint64_t>(length, have - from);
    std::size_t rest_at = from + static_cast<std::size_t>(in_buffer);
    length -= in_buffer;
    std::memmove(buffer, buffer + rest_at, have - rest_at);
    have -= rest_at;
    while (length > 0) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer, IO_CHUNK), use_nothrow);
        if (ec) {
            co_return ec;
        }
        if (n > length) {
            std::memmove(buffer, buffer + length, n - static_cast<std::size_t>(length));
            have = n - static_cast<std::size_t>(length);
            length = 0;
        } else {
            length -= n;
        }
    }
    co_return error_code{};
}

asio::awaitable<error_code> send_source_bytes(tcp::socket& socket, std::uint64_t length)
{
    const std::vector<char>& bytes = source_bytes();
    while (length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()));
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), chunk), use_nothrow);
        if (ec) {
            co_return ec;
        }
        length -= n;
    }
    co_return error_code{};
}

// The origin: "GET /bytes/N" answers N bytes; any request with a body has the body
// read and dropped. Keep-alive unless the request says "Connection: close".
asio::awaitable<void> serve_origin(tcp::socket socket)
{
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    std::size_t have = 0;
    std::string head_out;
    head_out.reserve(128);
    for (;;) {
        error_code failure;
        std::size_t end = co_await read_head(socket, buffer.get(), have, failure);
        if (end == 0) {
            co_return;
        }
        std::string_view head(buffer.get(), end);
        std::uint64_t answer = 0;
        std::size_t path = head.find(" /bytes/");
        if (path != std::string_view::npos && path < head.find("\r\n")) {
            answer = number_in(head.substr(path + 8));
        }
        std::uint64_t upload = number_in(field_value(head, "content-length"));
        bool close = field_value(head, "connection") == "close";
        if (co_await skip_body(socket, buffer.get(), end, have, upload)) {
            co_return;
        }
        head_out = "HTTP/1.1 200 OK\r\nContent-Length: ";
        head_out += std::to_string(answer);
        head_out += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
        // A small answer leaves in one write with its head.
        std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(answer, source_bytes().size()));
        std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(source_bytes().data(), first)};
        auto [ec, n] = co_await asio::async_write(socket, parts, use_nothrow);
        if (ec || co_await send_source_bytes(socket, answer - first)) {
            co_return;
        }
        if (close) {
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> origin_accept_loop(tcp::acceptor& acceptor, asio::io_context& io)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_origin(std::move(socket)), asio::detached);
    }
}

// How a client reaches the origin: directly, or through the proxy in absolute form.
struct Route {
    tcp::endpoint origin;
    std::optional<tcp::endpoint> proxy;

    tcp::endpoint first_hop() const { return proxy ? *proxy : origin; }
    std::string request(std::string_view method, std::string_view path, std::string_view extra) const
    {
        std::string authority = origin.address().to_string() + ":" + std::to_string(origin.port());
        std::string target = proxy ? "http://" + authority + std::string(path) : std::string(path);
        return std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n" + std::string(extra) +
               "\r\n";
    }
};

// What one client task did; each task has its own, so none is shared while it runs.
struct Tally {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;  // response bodies, plus request bodies for uploads
    std::vector<std::uint64_t> latencies_ns;
    error_code failure;
};

// One response with a Content-Length body, which is dropped; the body's length, or an error.
asio::awaitable<result<std::uint64_t>> read_response(tcp::socket& socket, char* buffer, std::size_t& have)
{
    error_code failure;
    std::size_t end = co_await read_head(socket, buffer, have, failure);
    if (end == 0) {
        co_return failure;
    }
    std::string_view head(buffer, end);
    if (!head.starts_with("HTTP/1.1 200 ")) {
        co_return make_error_code(boost::system::errc::protocol_error);
    }
    std::uint64_t length = number_in(field_value(head, "content-length"));
    if (auto ec = co_await skip_body(socket, buffer, end, have, length)) {
        co_return ec;
    }
    co_return length;
}

// Request after request on one connection until the deadline.
asio::awaitable<void> keep_alive_loop(Route route, std::string request, Clock::time_point deadline, Tally& tally)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(route.first_hop(), use_nothrow);
    if (connect_ec) {
        tally.failure = connect_ec;
        co_return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    std::size_t have = 0;
    while (Clock::now() < deadline) {
        auto start = Clock::now();
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
        if (write_ec) {
            tally.failure = write_ec;
            co_return;
        }
        auto body = co_await read_response(socket, buffer.get(), have);
        if (!body) {
            tally.failure = body.error();
            co_return;
        }
        tally.latencies_ns.push_back(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
        ++tally.requests;
        tally.bytes += *body;
    }
}

// A new connection for every request, which asks for the close.
asio::awaitable<void> new_connection_loop(Route route, std::string request, Clock::time_point deadline, Tally& tally)
{
    auto executor = co_await asio::this_coro::executor;
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    while (Clock::now() < deadline) {
        auto start = Clock::now();
        tcp::socket socket(executor);
        auto [connect_ec] = co_await socket.async_connect(route.first_hop(), use_nothrow);
        if (connect_ec) {
            tally.failure = connect_ec;
            co_return;
        }
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
        std::size_t have = 0;
        auto body = write_ec ? result<std::uint64_t>(write_ec) : co_await read_response(socket, buffer.get(), have);
        if (!body) {
            tally.failure = body.error();
            co_return;
        }
        tally.latencies_ns.push_back(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
        ++tally.requests;
        tally.bytes += *body;
    }
}

// One large download or upload on its own connection.
asio::awaitable<void> large_transfer(Route route, bool upload, std::uint64_t size, Tally& tally)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(route.first_hop(), use_nothrow);
    if (connect_ec) {
        tally.failure = connect_ec;
        co_return;
    }
    std::string request = upload ? route.request("POST", "/bytes/0", "Content-Length: " + std::to_string(size) + "\r\n")
                                 : route.request("GET", "/bytes/" + std::to_string(size), "");
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
    if (write_ec) {
        tally.failure = write_ec;
        co_return;
    }
    if (upload) {
        if (auto ec = co_await send_source_bytes(socket, size)) {
            tally.failure = ec;
            co_return;
        }
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    std::size_t have = 0;
    auto body = co_await read_response(socket, buffer.get(), have);
    if (!body) {
        tally.failure = body.error();
        co_return;
    }
    ++tally.requests;
    tally.bytes += upload ? size : *body;
}

// The task, cut off at the deadline plus the grace if it is still running then.
asio::awaitable<void> bounded(asio::awaitable<void> task, Clock::time_point deadline, Tally& tally)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline + HANG_GRACE / 2);
    auto outcome = co_await (std::move(task) || timer.async_wait(use_nothrow));
    if (outcome.index() == 1) {
        tally.failure = asio::error::timed_out;
    }
}

struct Cell {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
    double proxy_cpu_seconds = 0;
    double load_cpu_seconds = 0;  // the origin and the clients
    double p50_us = 0;
    double p99_us = 0;
    int failed = 0;
    std::string failure;

    double per_second() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
    double cpu_ms_per_1000() const
    {
        return requests > 0 ? proxy_cpu_seconds * 1e3 / (static_cast<double>(requests) / 1e3) : 0;
    }
    double cpu_s_per_gb() const { return bytes > 0 ? proxy_cpu_seconds / (static_cast<double>(bytes) / 1e9) : 0; }
};

enum class Load { KeepAlive, NewConnection, Download, Upload };

// Runs `tasks` client tasks of one kind at once and sums what they did.
Cell run_cell(asio::io_context& clients, const Route& route, Load load, int tasks, std::string_view path,
              std::chrono::seconds length, std::uint64_t large_size, ProxyProcess* proxy)
{
    std::vector<Tally> tallies(static_cast<std::size_t>(tasks));
    double cpu_before = proxy ? proxy->cpu_seconds() : 0;
    double load_before = own_cpu_seconds();
    auto start = Clock::now();
    auto deadline = start + length;
    std::vector<std::future<void>> futures;
    for (Tally& tally : tallies) {
        asio::awaitable<void> task = [&]() -> asio::awaitable<void> {
            switch (load) {
            case Load::KeepAlive:
                return keep_alive_loop(route, route.request("GET", path, ""), deadline, tally);
            case Load::NewConnection:
                return new_connection_loop(route, route.request("GET", path, "Connection: close\r\n"), deadline, tally);
            case Load::Download:
                return large_transfer(route, false, large_size, tally);
            case Load::Upload:
                break;
            }
            return large_transfer(route, true, large_size, tally);
        }();
        if (load == Load::KeepAlive || load == Load::NewConnection) {
            tally.latencies_ns.reserve(1 << 16);
        }
        futures.push_back(
            asio::co_spawn(asio::make_strand(clients), bounded(std::move(task), deadline, tally), asio::use_future));
    }
    for (auto& future : futures) {
        if (future.wait_until(deadline + HANG_GRACE) != std::future_status::ready) {
            std::fprintf(stderr, "forward_bench: a client task did not end in time; giving up\n");
            if (proxy) {
                proxy->stop();
            }
            std::_Exit(1);
        }
        future.get();
    }
    Cell cell;
    cell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cell.proxy_cpu_seconds = proxy ? proxy->cpu_seconds() - cpu_before : 0;
    cell.load_cpu_seconds = own_cpu_seconds() - load_before;
    std::vector<std::uint64_t> latencies;
    for (Tally& tally : tallies) {
        cell.requests += tally.requests;
        cell.bytes += tally.bytes;
        latencies.insert(latencies.end(), tally.latencies_ns.begin(), tally.latencies_ns.end());
        if (tally.failure && !(tally.failure == asio::error::timed_out && load != Load::Download && load != Load::Upload &&
                               tally.requests > 0)) {
            ++cell.failed;
            if (cell.failure.empty()) {
                cell.failure = tally.failure.message();
            }
        }
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        cell.p50_us = static_cast<double>(latencies[latencies.size() / 2]) / 1e3;
        cell.p99_us = static_cast<double>(latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]) / 1e3;
    }
    return cell;
}

// Samples the proxy's resident memory until stopped and keeps the highest.
class PeakSampler {
public:
    explicit PeakSampler(const ProxyProcess& proxy)
        : proxy_(proxy), peak_(proxy.rss_kib()), thread_([this] { sample(); })
    {
    }
    ~PeakSampler() { finish(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    long finish()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    void sample()
    {
        while (!stop_) {
            peak_ = std::max(peak_.load(), proxy_.rss_kib());
            std::this_thread::sleep_for(MEMORY_SAMPLE);
        }
    }

    const ProxyProcess& proxy_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LargeRun {
    Cell direct;
    Cell proxied;
    long before_kib = 0;
    long peak_kib = 0;
    long after_kib = 0;
};

LargeRun run_large(asio::io_context& clients, const Route& direct, const Route& proxied, bool upload,
                   const Options& options, ProxyProcess& proxy)
{
    Load load = upload ? Load::Upload : Load::Download;
    LargeRun run;
    run.direct = run_cell(clients, direct, load, options.streams, "", TRANSFER_LIMIT, options.large_bytes, nullptr);
    std::this_thread::sleep_for(MEMORY_SETTLE);
    run.before_kib = proxy.rss_kib();
    {
        PeakSampler sampler(proxy);
        run.proxied = run_cell(clients, proxied, load, options.streams, "", TRANSFER_LIMIT, options.large_bytes, &proxy);
        run.peak_kib = sampler.finish();
    }
    std::this_thread::sleep_for(MEMORY_SETTLE);
    run.after_kib = proxy.rss_kib();
    return run;
}

struct Scenario {
    std::string name;
    Load load;
    int connections;
    std::string path;
    bool throughput;  // MB/s and CPU s per GB rather than requests/s and CPU ms per 1,000
    std::vector<Cell> direct, proxied;
};

template <class Get>
double median_of(const std::vector<Cell>& cells, Get get)
{
    std::vector<double> values;
    for (const Cell& cell : cells) {
        values.push_back(get(cell));
    }
    return median(values);
}

std::string failure_note(const std::string& name, const std::vector<Cell>& cells, std::string_view route)
{
    for (const Cell& cell : cells) {
        if (cell.failed > 0) {
            return "note: " + name + ", " + std::string(route) + ": " + std::to_string(cell.failed) +
                   " client tasks failed; first: " + cell.failure + "\n";
        }
    }
    return {};
}

void print_large(const char* name, const LargeRun& run, const Options& options)
{
    auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
    std::printf("| %d x %s MiB %s | %s | %s | %.2f | %.2f | %.1f / %.1f / %.1f | %+.1f | %+.1f |\n", options.streams,
                grouped(static_cast<double>(options.large_bytes >> 20)).c_str(), name,
                grouped(run.direct.mb_per_s()).c_str(), grouped(run.proxied.mb_per_s()).c_str(),
                run.direct.mb_per_s() > 0 ? run.proxied.mb_per_s() / run.direct.mb_per_s() : 0,
                run.proxied.cpu_s_per_gb(), mib(run.before_kib), mib(run.peak_kib), mib(run.after_kib),
                mib(run.peak_kib - run.before_kib), mib(run.after_kib - run.before_kib));
    std::printf("%s%s", failure_note(name, {run.direct}, "direct").c_str(),
                failure_note(name, {run.proxied}, "proxy").c_str());
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        std::string_view value = argv[++i];
        long number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        bool numeric = ec == std::errc() && end == value.data() + value.size() && number > 0;
        if (name == "--cpus") {
            if (value == "none") {
                options.pin = false;
            } else if (auto cpus = parse_cpu_list(value)) {
                options.proxy_cpus = *cpus;
            } else {
                return std::nullopt;
            }
        } else if (name == "--seconds" && numeric) {
            options.cell = std::chrono::seconds(number);
        } else if (name == "--rounds" && numeric) {
            options.rounds = static_cast<int>(number);
        } else if (name == "--mib" && numeric) {
            options.large_bytes = static_cast<std::uint64_t>(number) << 20;
        } else if (name == "--streams" && numeric) {
            options.streams = static_cast<int>(number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::vector<std::thread> run_pinned(asio::io_context& io, std::size_t threads, const std::vector<int>& cpus, bool pin)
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

int run(const Options& options)
{
    std::vector<int> usable = usable_cpus();
    std::vector<int> proxy_cpus;
    if (options.pin) {
        if (options.proxy_cpus) {
            proxy_cpus = *options.proxy_cpus;
        } else {
            std::size_t take = usable.size() >= 8 ? 4 : std::max<std::size_t>(1, usable.size() / 2);
            proxy_cpus.assign(usable.begin(), usable.begin() + static_cast<std::ptrdiff_t>(take));
        }
    }
    std::vector<int> others;
    for (int cpu : usable) {
        if (std::find(proxy_cpus.begin(), proxy_cpus.end(), cpu) == proxy_cpus.end()) {
            others.push_back(cpu);
        }
    }
    if (others.empty()) {
        others = usable;
    }
    // The origin gets up to four cores, never more than half of the rest; the clients the others.
    std::size_t origin_count = std::min<std::size_t>(4, std::max<std::size_t>(1, others.size() / 2));
    std::vector<int> origin_cpus(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(origin_count));
    std::vector<int> client_cpus(others.begin() + static_cast<std::ptrdiff_t>(origin_count), others.end());
    if (client_cpus.empty()) {
        client_cpus = origin_cpus;
    }

    raise_open_file_limit();
    if (port_taken(PROXY_PORT)) {
        // Another proxy may hold it; a network namespace of its own (unshare -n) has a free one.
        std::fprintf(stderr, "forward_bench: port %u is taken; the proxy binary cannot listen\n", PROXY_PORT);
        return 1;
    }

    // Started before this process has any thread, and pinned before it has its own.
    std::string failure;
    auto proxy = ProxyProcess::start(proxy_cpus, failure);
    if (!proxy) {
        std::fprintf(stderr, "forward_bench: the proxy did not start: %s\n", failure.c_str());
        return 1;
    }
    if (options.pin) {
        pin_to(client_cpus);
    }

    asio::io_context origin_io(static_cast<int>(origin_cpus.size()));
    asio::io_context client_io(static_cast<int>(client_cpus.size()));
    auto origin_work = asio::make_work_guard(origin_io);
    auto client_work = asio::make_work_guard(client_io);
    tcp::acceptor acceptor(origin_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(4096);
    asio::co_spawn(origin_io, origin_accept_loop(acceptor, origin_io), asio::detached);
    std::vector<std::thread> origin_threads = run_pinned(origin_io, origin_cpus.size(), origin_cpus, options.pin);
    std::vector<std::thread> client_threads = run_pinned(client_io, client_cpus.size(), client_cpus, options.pin);

    Route direct{acceptor.local_endpoint(), std::nullopt};
    Route proxied{acceptor.local_endpoint(), tcp::endpoint(asio::ip::address_v4::loopback(), PROXY_PORT)};
    std::printf("forward_bench: proxy pid %d on cores %s (%ld threads); origin on cores %s, clients on cores %s\n",
                proxy->pid(), proxy_cpus.empty() ? "all, unpinned" : cpu_list_text(proxy_cpus).c_str(),
                proxy->threads(), cpu_list_text(origin_cpus).c_str(), cpu_list_text(client_cpus).c_str());
    std::printf("%lld s per cell, median of %d rounds, direct and proxy interleaved\n\n",
                static_cast<long long>(options.cell.count()), options.rounds);
    std::fflush(stdout);

    std::string small = "/bytes/" + std::to_string(SMALL_BODY);
    std::string large = "/bytes/" + std::to_string(LARGE_BODY);
    std::vector<Scenario> scenarios;
    for (int connections : SMALL_CONNECTION_COUNTS) {
        scenarios.push_back({"GET 100 B, " + std::to_string(connections) + " keep-alive", Load::KeepAlive, connections,
                             small, false, {}, {}});
    }
    scenarios.push_back({"GET 1 MiB, " + std::to_string(LARGE_CONNECTIONS) + " keep-alive", Load::KeepAlive,
                         LARGE_CONNECTIONS, large, true, {}, {}});
    scenarios.push_back({"GET 100 B, new connection each, " + std::to_string(CLOSE_CONNECTIONS) + " at once",
                         Load::NewConnection, CLOSE_CONNECTIONS, small, false, {}, {}});
    for (int round = 0; round < options.rounds; ++round) {
        for (Scenario& scenario : scenarios) {
            scenario.direct.push_back(
                run_cell(client_io, direct, scenario.load, scenario.connections, scenario.path, options.cell, 0, nullptr));
            scenario.proxied.push_back(run_cell(client_io, proxied, scenario.load, scenario.connections, scenario.path,
                                                options.cell, 0, proxy.get()));
            const Cell& d = scenario.direct.back();
            const Cell& p = scenario.proxied.back();
            std::fprintf(stderr, "round %d, %s: direct %s req/s, proxy %s req/s, proxy %.2f CPU s\n", round + 1,
                         scenario.name.c_str(), grouped(d.per_second()).c_str(), grouped(p.per_second()).c_str(),
                         p.proxy_cpu_seconds);
        }
    }
    LargeRun downloads = run_large(client_io, direct, proxied, false, options, *proxy);
    LargeRun uploads = run_large(client_io, direct, proxied, true, options, *proxy);

    std::printf("| scenario | direct req/s | proxy req/s | proxy x direct | p50 ms direct / proxy | p99 ms direct / proxy "
                "| proxy CPU ms per 1,000 req |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    std::string notes;
    for (const Scenario& s : scenarios) {
        double d = median_of(s.direct, [](const Cell& c) { return c.per_second(); });
        double p = median_of(s.proxied, [](const Cell& c) { return c.per_second(); });
        if (s.throughput) {
            continue;
        }
        std::printf("| %s | %s | %s | %.2f | %.3f / %.3f | %.3f / %.3f | %.1f |\n", s.name.c_str(), grouped(d).c_str(),
                    grouped(p).c_str(), d > 0 ? p / d : 0,
                    median_of(s.direct, [](const Cell& c) { return c.p50_us; }) / 1e3,
                    median_of(s.proxied, [](const Cell& c) { return c.p50_us; }) / 1e3,
                    median_of(s.direct, [](const Cell& c) { return c.p99_us; }) / 1e3,
                    median_of(s.proxied, [](const Cell& c) { return c.p99_us; }) / 1e3,
                    median_of(s.proxied, [](const Cell& c) { return c.cpu_ms_per_1000(); }));
    }
    std::printf("\n| scenario | direct MB/s | proxy MB/s | proxy x direct | proxy CPU s per GB |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const Scenario& s : scenarios) {
        notes += failure_note(s.name, s.direct, "direct") + failure_note(s.name, s.proxied, "proxy");
        if (!s.throughput) {
            continue;
        }
        double d = median_of(s.direct, [](const Cell& c) { return c.mb_per_s(); });
        double p = median_of(s.proxied, [](const Cell& c) { return c.mb_per_s(); });
        std::printf("| %s | %s | %s | %.2f | %.2f |\n", s.name.c_str(), grouped(d).c_str(), grouped(p).c_str(),
                    d > 0 ? p / d : 0, median_of(s.proxied, [](const Cell& c) { return c.cpu_s_per_gb(); }));
    }
    std::printf("%s", notes.c_str());
    std::printf("\n| transfers at once | direct MB/s | proxy MB/s | proxy x direct | proxy CPU s per GB "
                "| proxy RSS MiB before / peak / after | peak growth MiB | growth after MiB |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    print_large("downloads", downloads, options);
    print_large("uploads", uploads, options);

    error_code ignored;
    acceptor.close(ignored);
    origin_work.reset();
    client_work.reset();
    origin_io.stop();
    client_io.stop();
    for (std::thread& thread : origin_threads) {
        thread.join();
    }
    for (std::thread& thread : client_threads) {
        thread.join();
    }
    proxy->stop();
    std::size_t errors = proxy->error_lines();
    std::printf("proxy error lines: %zu%s%s\n", errors, errors > 0 ? "; first: " : "",
                errors > 0 ? proxy->first_error_lines().front().c_str() : "");
    return 0;
}

}  // namespace
}  // namespace proxy

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto options = proxy::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: forward_bench [--cpus LIST|none] [--seconds S] [--rounds N] [--mib N] [--streams N]\n");
        return 2;
    }
    return proxy::run(*options);
}
