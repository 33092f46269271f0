// Throughput, CPU cost and idle memory of CONNECT tunnels through the proxy binary.
// Every stream is also taken straight from the same origin in the same run, so the
// figures print as ratios to a direct loopback stream. It prints; it asserts nothing.
//
//   tunnel_bench [--cpus LIST|none] [--mib N] [--seconds S] [--rounds N]
//                [--streams N] [--tunnels N]
//
// The proxy runs pinned to LIST (as taskset would pin it; default the first four
// usable cores), the origin and the clients run in this process on the other cores.
// The proxy binary listens on port 18000, which must be free. All traffic stays on
// 127.0.0.1, and every transfer and every wait is bounded in time.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench_figures.hpp"
#include "bench_process.hpp"
#include "common/async.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using namespace proxy::bench;

// The clients' read size and the origin's write size: large, so that the load side
// costs as little as it can per byte.
inline constexpr std::size_t STREAM_CHUNK{256 * 1024};
// Tunnels being opened at once; the proxy's listen backlog is 128.
inline constexpr std::size_t OPENING_WORKERS{64};
// Bounds one tunnel opening and one echo check, and also serves as the unit from which the
// deadline of a whole opening batch is built.
inline constexpr std::chrono::seconds OPEN_LIMIT{10};
// How long a task may overrun its own deadline before the run is given up as hung.
inline constexpr std::chrono::seconds HANG_GRACE{5};
// Slept before each resident memory reading, so that the proxy has time to finish setting up or
// tearing down connections before its size is taken.
inline constexpr std::chrono::milliseconds MEMORY_SETTLE{1500};
inline constexpr std::size_t CHECKED_TUNNELS{3};

// The defaults here are what a run without arguments uses; parse_options overwrites the ones that
// are named.
struct Options {
    std::optional<std::vector<int>> proxy_cpus;  // nullopt: the default choice
    bool pin = true;
    std::uint64_t total_bytes = std::uint64_t{1} << 30;  // per scenario, split over its streams
    std::chrono::seconds limit{10};                      // per transfer
    int rounds = 3;
    int streams = 16;
    int tunnels = 5000;
};


// The bytes every stream carries; read-only once made, so all threads share them.
const std::vector<char>& source_bytes()
{
    // Initialisation of a function-local static is thread-safe, so the first callers may race here
    // and still see one finished vector.
    static const std::vector<char> bytes = [] {
        std::vector<char> made(STREAM_CHUNK);
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = static_cast<char>('a' + i % 26);
        }
        return made;
    }();
    return bytes;
}

// "send N\n": N bytes as fast as the socket takes them, then end of stream.
// "echo\n": every byte after it straight back, until end of stream.
// A connection that sends nothing is an idle tunnel's far end: it just waits.
asio::awaitable<void> serve_origin(tcp::socket socket)
{
    std::string input;
    // The line may be at most 64 bytes with its newline; a longer one ends the read with an error
    // and the connection is dropped. The read can also take bytes past the newline, which then
    // stay in input behind the first n.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(input, 64), '\n', use_nothrow);
    if (ec) {
        co_return;
    }
    // n counts the newline, so n - 1 leaves it out: "send 67108864\n" gives n = 14 and a command
    // of 13 characters. The view points into input, which must stay unchanged while command is in
    // use.
    std::string_view command(input.data(), n - 1);
    if (command.starts_with("send ")) {
        std::uint64_t left = 0;
        // Parsing starts after the five characters of "send ". If there are no digits, left stays
        // 0 and the client gets an immediate end of stream.
        std::from_chars(command.data() + 5, command.data() + command.size(), left);
        const std::vector<char>& bytes = source_bytes();
        while (left > 0) {
            // The last write is cut to what is left: 600000 bytes go out as 262144, 262144 and
            // 75712.
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), chunk), use_nothrow);
            if (write_ec) {
                co_return;
            }
            left -= written;
        }
        error_code ignored;
        // Only the sending side is closed, which the client sees as end of stream. The loop below
        // then holds the socket until the client closes its own side or the connection fails.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        char sink[64];
        for (;;) {
            auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(sink), use_nothrow);
            if (read_ec) {
                co_return;
            }
        }
    }
    if (command == "echo") {
        // Bytes that arrived together with the command line must be echoed before anything newly
        // read, or they would be lost. For "echo\nping" in one read, n is 5 and held is "ping".
        std::string held = input.substr(n);
        std::vector<char> buffer(64 * 1024);
        if (!held.empty()) {
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(held), use_nothrow);
            if (write_ec) {
                co_return;
            }
        }
        for (;;) {
            auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
            if (read_ec) {
                co_return;
            }
            // The echo is written out completely before the next read reuses buffer, so one buffer
            // is enough and the order of the bytes is kept.
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), got), use_nothrow);
            if (write_ec) {
                co_return;
            }
        }
    }
}

// Runs until the acceptor is closed. It keeps references to acceptor and io, so both must outlive
// it.
asio::awaitable<void> origin_accept_loop(tcp::acceptor& acceptor, asio::io_context& io)
{
    for (;;) {
        // Each accepted socket gets a strand of its own: connections are spread over the worker
        // threads, while the handlers of one connection never run at the same time.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            continue;
        }
        // The executor is fetched before the socket is moved from, because the order in which the
        // arguments of the call below are evaluated is not fixed.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_origin(std::move(socket)), asio::detached);
    }
}

// How a client reaches the origin: directly, or through a CONNECT tunnel of the proxy.
struct Route {
    tcp::endpoint origin;
    std::optional<tcp::endpoint> proxy;
};

// Returns a socket that is ready for an origin command, so callers treat both routes alike. Route
// is taken by value and so lives in the coroutine's own frame across every suspension.
asio::awaitable<result<tcp::socket>> open_stream(Route route)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    // With a proxy in the route the connection goes there, and the origin's address travels only
    // in the CONNECT request.
    auto [ec] = co_await socket.async_connect(route.proxy ? *route.proxy : route.origin, use_nothrow);
    if (ec) {
        co_return ec;
    }
    if (!route.proxy) {
        co_return socket;
    }
    std::string target = route.origin.address().to_string() + ":" + std::to_string(route.origin.port());
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
    if (write_ec) {
        co_return write_ec;
    }
    // The origin says nothing before it is asked, so the read stops at the head's end.
    std::string head;
    auto [read_ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 4096), "\r\n\r\n", use_nothrow);
    if (read_ec) {
        co_return read_ec;
    }
    // n ends just past the blank line, so a larger head.size() means that tunnel bytes were read
    // along with the head. Only the socket is handed on, so those bytes would vanish; the opening
    // is therefore reported as a protocol error.
    if (!head.starts_with("HTTP/1.1 200") || n != head.size()) {
        co_return make_error_code(boost::system::errc::protocol_error);
    }
    co_return socket;
}

// The count is kept in the caller's variable and not in the result, so that the bytes taken so far
// survive when the deadline cancels this coroutine.
asio::awaitable<error_code> take_stream(Route route, std::uint64_t bytes, std::uint64_t& received)
{
    auto socket = co_await open_stream(route);
    if (!socket) {
        co_return socket.error();
    }
    std::string command = "send " + std::to_string(bytes) + "\n";
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(command), use_nothrow);
    if (write_ec) {
        co_return write_ec;
    }
    // The array is left uninitialised, which spares the load side from clearing 256 KiB that the
    // reads overwrite anyway.
    auto buffer = std::make_unique_for_overwrite<char[]>(STREAM_CHUNK);
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer.get(), STREAM_CHUNK), use_nothrow);
        // Counted before the error is looked at, so the total is up to date on every way out.
        received += n;
        if (ec == asio::error::eof) {
            // End of stream is a success only at exactly the requested count; a stream that closed
            // early or carried too much reports message_size.
            co_return received == bytes ? error_code{} : make_error_code(boost::system::errc::message_size);
        }
        if (ec) {
            co_return ec;
        }
    }
}

struct StreamOutcome {
    std::uint64_t bytes = 0;
    error_code error;  // timed_out when the deadline cut it short
};

// Races the stream against the deadline. The deadline is a point in time shared by all streams of
// a transfer, so a stream that connects late gets no extra time.
asio::awaitable<StreamOutcome> bounded_stream(Route route, std::uint64_t bytes, Clock::time_point deadline)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::uint64_t received = 0;
    // The operator cancels the loser and waits for it to finish before it returns. That makes it
    // sound to lend take_stream a reference to received and to read the count right after. Index 0
    // means the stream ended first, index 1 the timer.
    auto outcome = co_await (take_stream(route, bytes, received) || timer.async_wait(use_nothrow));
    if (outcome.index() == 1) {
        co_return StreamOutcome{received, asio::error::timed_out};
    }
    co_return StreamOutcome{received, std::get<0>(outcome)};
}

// Waits for every future, each at most until the deadline plus the grace; a task that
// overruns that much means a hang, and the run ends there.
template <class T>
std::vector<T> collect(std::vector<std::future<T>>& futures, Clock::time_point deadline, ProxyProcess& proxy)
{
    // The values keep the order of the futures. As every wait uses the same absolute time, many
    // stuck tasks together cost no more waiting than one.
    std::vector<T> values;
    for (auto& future : futures) {
        if (future.wait_until(deadline + HANG_GRACE) != std::future_status::ready) {
            std::fprintf(stderr, "tunnel_bench: a task did not end in time; giving up\n");
            // _Exit runs no destructors, so the child process has to be stopped explicitly first.
            // An ordinary return could block on tasks and worker threads that are still stuck.
            proxy.stop();
            std::_Exit(1);
        }
        // An exception that escaped the coroutine is rethrown here, on the waiting thread.
        values.push_back(future.get());
    }
    return values;
}

// The sums of one run_transfer call over all its streams. Rates use decimal units: 1 GiB in 0.5 s
// is about 2147 MB/s. A divisor of zero gives 0, so no infinity reaches the medians.
struct Transfer {
    std::uint64_t bytes = 0;
    double seconds = 0;
    double proxy_cpu_seconds = 0;
    double load_cpu_seconds = 0;
    int complete = 0;
    std::string failure;

    double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
    // CPU time is set against the bytes that arrived, not those requested: 0.5 CPU seconds for 1
    // GiB (1.074 GB) is about 0.47 s/GB.
    double cpu_per_gb() const { return bytes > 0 ? proxy_cpu_seconds / (static_cast<double>(bytes) / 1e9) : 0; }
    double proxy_busy() const { return seconds > 0 ? proxy_cpu_seconds / seconds : 0; }
    double load_busy() const { return seconds > 0 ? load_cpu_seconds / seconds : 0; }
};

// Starts all streams at once and blocks the calling thread until the last one ends. The measured
// time therefore includes connecting and, on the tunnel route, the CONNECT exchange. It must not
// be called from a worker of io, which would then wait for itself.
Transfer run_transfer(asio::io_context& io, const Route& route, int streams, std::uint64_t bytes_each,
                      std::chrono::seconds limit, ProxyProcess& proxy)
{
    // Both CPU readings are running totals, so the cost of this transfer is the difference between
    // two readings taken around it.
    double cpu_before = proxy.cpu_seconds();
    double load_before = own_cpu_seconds();
    auto start = Clock::now();
    auto deadline = start + limit;
    std::vector<std::future<StreamOutcome>> futures;
    for (int i = 0; i < streams; ++i) {
        // A strand per stream lets the streams run in parallel, while the transfer and the timer
        // inside one stream stay serialised.
        futures.push_back(asio::co_spawn(asio::make_strand(io), bounded_stream(route, bytes_each, deadline),
                                         asio::use_future));
    }
    auto outcomes = collect(futures, deadline, proxy);
    Transfer transfer;
    transfer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    transfer.proxy_cpu_seconds = proxy.cpu_seconds() - cpu_before;
    transfer.load_cpu_seconds = own_cpu_seconds() - load_before;
    for (const StreamOutcome& outcome : outcomes) {
        // Streams that were cut short still add their bytes, so a transfer that hits the deadline
        // gives a rate for what it moved. How many streams finished is counted separately.
        transfer.bytes += outcome.bytes;
        if (!outcome.error) {
            ++transfer.complete;
        } else if (transfer.failure.empty()) {
            transfer.failure = outcome.error.message();
        }
    }
    return transfer;
}

// Shared by the opening coroutines and the main thread. The mutex guards sockets; the two counters
// are atomic and need no lock.
struct TunnelSet {
    std::mutex mutex;
    std::vector<tcp::socket> sockets;
    std::atomic<int> to_open{0};
    std::atomic<int> failed{0};
};

// One of several workers that share the count in the set: each opens one tunnel at a time until no
// claim is left. The shared pointer keeps the set alive for as long as a worker runs.
asio::awaitable<void> open_tunnels(Route route, std::shared_ptr<TunnelSet> set)
{
    auto ex = co_await asio::this_coro::executor;
    // fetch_sub returns the value before the subtraction, so a count of 10 hands out exactly ten
    // claims, 10 down to 1. Each worker's last, refused claim pushes the counter below zero, so it
    // must be set afresh for each batch.
    while (set->to_open.fetch_sub(1) > 0) {
        asio::steady_timer timer(ex, OPEN_LIMIT);
        auto outcome = co_await (open_stream(route) || timer.async_wait(use_nothrow));
        if (outcome.index() == 0 && std::get<0>(outcome)) {
            // The lock is taken after the wait is over and released before the next one; holding
            // it across a co_await could block other threads or unlock it on the wrong one.
            std::lock_guard lock(set->mutex);
            set->sockets.push_back(std::move(*std::get<0>(outcome)));
        } else {
            ++set->failed;
        }
    }
}

void open_more_tunnels(asio::io_context& io, const Route& route, const std::shared_ptr<TunnelSet>& set, int count,
                       ProxyProcess& proxy)
{
    // Set before any worker is spawned, since a worker that finds no claim ends at once.
    set->to_open = count;
    // Allows for the worst case, in which every opening runs into its limit. For 1000 tunnels and
    // 64 workers that is 1 + 15 = 16 turns of 10 s, so 160 s.
    auto deadline = Clock::now() + OPEN_LIMIT * (1 + count / static_cast<int>(OPENING_WORKERS));
    std::vector<std::future<void>> futures;
    for (std::size_t i = 0; i < OPENING_WORKERS; ++i) {
        futures.push_back(asio::co_spawn(asio::make_strand(io), open_tunnels(route, set), asio::use_future));
    }
    for (auto& future : futures) {
        if (future.wait_until(deadline + HANG_GRACE) != std::future_status::ready) {
            std::fprintf(stderr, "tunnel_bench: opening tunnels did not end in time; giving up\n");
            proxy.stop();
            std::_Exit(1);
        }
        future.get();
    }
}

// Command and payload go out in a single write, so this also exercises the origin's handling of
// bytes that follow the command line. The read ends only with all four bytes or an error.
asio::awaitable<bool> echo_exchange(tcp::socket& socket)
{
    std::string_view out = "echo\nping";
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(out), use_nothrow);
    char back[4];
    auto [read_ec, n] = co_await asio::async_read(socket, asio::buffer(back), use_nothrow);
    co_return !write_ec && !read_ec && std::string_view(back, n) == "ping";
}

// A tunnel that idled still carries bytes both ways.
asio::awaitable<bool> echo_check(tcp::socket& socket)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, OPEN_LIMIT);
    auto outcome = co_await (echo_exchange(socket) || timer.async_wait(use_nothrow));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

// Open and not closed by the proxy: a read that would block.
int alive_count(std::vector<tcp::socket>& sockets)
{
    int alive = 0;
    for (tcp::socket& socket : sockets) {
        char byte;
        // MSG_PEEK leaves any byte in place and MSG_DONTWAIT keeps the call from blocking. A
        // result of 0 means the peer closed, and other errors mean a broken connection; neither
        // counts as alive, nor does a tunnel with unexpected bytes waiting.
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ++alive;
        }
    }
    return alive;
}

// A reading at one tunnel count. The failures are the running total of the set, so a later level
// includes those of the earlier one.
struct MemoryLevel {
    int tunnels = 0;
    int alive = 0;
    int failed = 0;
    long rss_kib = 0;
    double kib_per_tunnel = 0;
};

struct MemoryResult {
    long base_kib = 0;
    long after_close_kib = 0;
    std::vector<MemoryLevel> levels;
    int verified = 0;
};

// Measures the empty proxy first, then grows one set of tunnels level by level without closing any
// in between, checks a few of them and closes them all. The sockets stay owned by the set
// throughout.
MemoryResult run_memory(asio::io_context& io, const Route& route, int tunnels, ProxyProcess& proxy)
{
    MemoryResult memory;
    std::this_thread::sleep_for(MEMORY_SETTLE);
    // The baseline for the growth per tunnel. In run this comes after the throughput rounds, so
    // memory the proxy kept from them is part of the baseline and not charged to the tunnels.
    memory.base_kib = proxy.rss_kib();
    auto set = std::make_shared<TunnelSet>();
    std::vector<int> levels;
    // With 5000 tunnels the levels are 1000 and 5000; with 1000 or fewer there is just the
    // requested one.
    if (tunnels > 1000) {
        levels.push_back(1000);
    }
    levels.push_back(tunnels);
    for (int level : levels) {
        int have = 0;
        {
            std::lock_guard lock(set->mutex);
            have = static_cast<int>(set->sockets.size());
        }
        // Only the difference is opened, which also makes up for earlier failures: if 990 of 1000
        // opened, the level of 5000 asks for 4010 more.
        open_more_tunnels(io, route, set, level - have, proxy);
        std::this_thread::sleep_for(MEMORY_SETTLE);
        MemoryLevel measured;
        measured.tunnels = level;
        measured.rss_kib = proxy.rss_kib();
        measured.failed = set->failed;
        std::lock_guard lock(set->mutex);
        measured.alive = alive_count(set->sockets);
        if (measured.alive > 0) {
            // Divided by the tunnels that are really open, not by the level. A growth of 50000 KiB
            // with 1000 alive gives 50 KiB each.
            measured.kib_per_tunnel = static_cast<double>(measured.rss_kib - memory.base_kib) / measured.alive;
        }
        memory.levels.push_back(measured);
    }
    std::vector<std::future<bool>> checks;
    {
        std::lock_guard lock(set->mutex);
        for (std::size_t i = 0; i < std::min(CHECKED_TUNNELS, set->sockets.size()); ++i) {
            tcp::socket& socket = set->sockets[i];
            // The check runs on the socket's own executor and borrows the socket by reference. The
            // vector must not grow or be cleared until collect below has seen every check end.
            checks.push_back(asio::co_spawn(socket.get_executor(), echo_check(socket), asio::use_future));
        }
    }
    for (bool ok : collect(checks, Clock::now() + OPEN_LIMIT, proxy)) {
        memory.verified += ok ? 1 : 0;
    }
    {
        // No operation is pending on any of them any more.
        std::lock_guard lock(set->mutex);
        set->sockets.clear();
    }
    std::this_thread::sleep_for(MEMORY_SETTLE);
    memory.after_close_kib = proxy.rss_kib();
    return memory;
}

// The vectors run in parallel, with one entry per round in each. The ratio is taken within a round
// and only then reduced to a median: direct 4000, 2000, 5000 and tunnel 2400, 1600, 2000 give 0.6,
// 0.8, 0.4 and so 0.6, while the medians alone would give 0.5.
struct ScenarioRounds {
    std::string name;
    int streams = 0;
    std::vector<double> direct_mb_s, tunnel_mb_s, ratio, cpu_per_gb;
    // CPU seconds per second of wall time: how many cores were kept busy.
    std::vector<double> proxy_busy, direct_load_busy, tunnel_load_busy;
    int incomplete = 0;
    std::string failure;
};

// Counts transfers and not streams, so one round can add at most two to a scenario. Only the first
// failure is kept as text.
void note_failure(ScenarioRounds& scenario, const Transfer& transfer, int streams, std::string_view route)
{
    if (transfer.complete < streams) {
        ++scenario.incomplete;
        if (scenario.failure.empty()) {
            scenario.failure = std::string(route) + ": " + std::to_string(streams - transfer.complete) + " of " +
                               std::to_string(streams) + " streams incomplete (" + transfer.failure + ")";
        }
    }
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        // Every option takes a value, so a name in last place is refused before it is even looked
        // at; a lone unknown word thus also leads to the usage text.
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        std::string_view value = argv[++i];
        // Tried for every option, but only the numeric ones test it. A value that is not accepted
        // makes their conditions false and falls through to the final refusal.
        std::optional<long> number = positive_number(value);
        if (name == "--cpus") {
            if (!read_cpus_option(value, options.pin, options.proxy_cpus)) {
                return std::nullopt;
            }
        } else if (name == "--mib" && number) {
            // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
            options.total_bytes = static_cast<std::uint64_t>(*number) << 20;
        } else if (name == "--seconds" && number) {
            options.limit = std::chrono::seconds(*number);
        } else if (name == "--rounds" && number) {
            options.rounds = static_cast<int>(*number);
        } else if (name == "--streams" && number) {
            options.streams = static_cast<int>(*number);
        } else if (name == "--tunnels" && number) {
            options.tunnels = static_cast<int>(*number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

int run(const Options& options)
{
    std::vector<int> usable = usable_cpus();
    std::vector<int> proxy_cpus = proxy_cores(options.pin, options.proxy_cpus, usable);
    std::vector<int> load_cpus = cores_besides(usable, proxy_cpus);

    raise_open_file_limit();
    // Each tunnel holds two descriptors in this process, the client's socket and the origin's, and
    // 256 are left for everything else. The default of 5000 needs 10256.
    std::size_t needed = static_cast<std::size_t>(options.tunnels) * 2 + 256;
    int tunnels = options.tunnels;
    if (open_file_limit() < needed) {
        // The same sum turned round: a limit of 4096 leaves room for (4096 - 256) / 2 = 1920
        // tunnels.
        tunnels = static_cast<int>((open_file_limit() - 256) / 2);
        std::printf("note: the open file limit allows %d idle tunnels, not %d\n", tunnels, options.tunnels);
    }
    // Started before this process has any thread, and pinned before it has its own.
    auto proxy = start_proxy_for("tunnel_bench", proxy_cpus);
    if (!proxy) {
        return 1;
    }
    if (options.pin) {
        // A new thread inherits the affinity of the one that creates it, so this has to come
        // before the workers are started below.
        pin_to(load_cpus);
    }

    // One thread per load core, and at least one even if the proxy's cores leave none over.
    std::size_t threads = std::max<std::size_t>(1, load_cpus.size());
    asio::io_context io(static_cast<int>(threads));
    // Keeps run() from returning in the workers whenever nothing happens to be pending.
    auto work = asio::make_work_guard(io);
    // Port 0 lets the kernel pick a free port; the routes below read the real one back from the
    // acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(4096);
    asio::co_spawn(io, origin_accept_loop(acceptor, io), asio::detached);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < threads; ++i) {
        workers.emplace_back([&io] { io.run(); });
    }

    Route direct{acceptor.local_endpoint(), std::nullopt};
    Route tunnel{acceptor.local_endpoint(), tcp::endpoint(asio::ip::address_v4::loopback(), PROXY_PORT)};
    std::printf("tunnel_bench: proxy pid %d on cores %s (%ld threads); origin and clients on cores %s (%zu threads)\n",
                proxy->pid(), proxy_cpus.empty() ? "all, unpinned" : cpu_list_text(proxy_cpus).c_str(),
                proxy->threads(), cpu_list_text(load_cpus).c_str(), threads);
    std::printf("%s MiB per scenario, at most %lld s per transfer, median of %d rounds, direct and tunnel interleaved\n\n",
                grouped(static_cast<double>(options.total_bytes >> 20)).c_str(),
                static_cast<long long>(options.limit.count()), options.rounds);
    // The heading appears before the long measurements even when stdout is redirected, and it is
    // not lost in a buffer if the run is given up through _Exit.
    std::fflush(stdout);

    std::vector<ScenarioRounds> scenarios;
    scenarios.emplace_back().name = "1 stream";
    scenarios.back().streams = 1;
    // With --streams 1 a second scenario would only repeat the first.
    if (options.streams > 1) {
        scenarios.emplace_back().name = std::to_string(options.streams) + " streams";
        scenarios.back().streams = options.streams;
    }
    for (int round = 0; round < options.rounds; ++round) {
        for (ScenarioRounds& scenario : scenarios) {
            // The total is divided, so both scenarios move about the same amount: 1 GiB over 16
            // streams is 64 MiB each. A remainder of the division is not sent.
            std::uint64_t each = options.total_bytes / static_cast<std::uint64_t>(scenario.streams);
            // The direct and the tunnel transfer follow each other within the round and never
            // overlap, so they do not compete and slow changes of the machine touch both.
            Transfer straight = run_transfer(io, direct, scenario.streams, each, options.limit, *proxy);
            Transfer through = run_transfer(io, tunnel, scenario.streams, each, options.limit, *proxy);
            note_failure(scenario, straight, scenario.streams, "direct");
            note_failure(scenario, through, scenario.streams, "tunnel");
            scenario.direct_mb_s.push_back(straight.mb_per_s());
            scenario.tunnel_mb_s.push_back(through.mb_per_s());
            scenario.ratio.push_back(straight.mb_per_s() > 0 ? through.mb_per_s() / straight.mb_per_s() : 0);
            scenario.cpu_per_gb.push_back(through.cpu_per_gb());
            scenario.proxy_busy.push_back(through.proxy_busy());
            scenario.direct_load_busy.push_back(straight.load_busy());
            scenario.tunnel_load_busy.push_back(through.load_busy());
            // Progress goes to stderr, which leaves stdout with just the heading, the tables and
            // the notes.
            std::fprintf(stderr, "round %d, %s: direct %s MB/s, tunnel %s MB/s, proxy %.2f CPU s for %s MB\n",
                         round + 1, scenario.name.c_str(), grouped(straight.mb_per_s()).c_str(),
                         grouped(through.mb_per_s()).c_str(), through.proxy_cpu_seconds,
                         grouped(static_cast<double>(through.bytes) / 1e6).c_str());
        }
    }

    MemoryResult memory = run_memory(io, tunnel, tunnels, *proxy);

    std::printf("| scenario | direct MB/s | tunnel MB/s | tunnel x direct | proxy CPU s/GB | proxy cores busy "
                "| load cores busy, direct / tunnel |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const ScenarioRounds& scenario : scenarios) {
        std::printf("| %s | %s | %s | %.2f | %.2f | %.2f | %.2f / %.2f |\n", scenario.name.c_str(),
                    grouped(median(scenario.direct_mb_s)).c_str(), grouped(median(scenario.tunnel_mb_s)).c_str(),
                    median(scenario.ratio), median(scenario.cpu_per_gb), median(scenario.proxy_busy),
                    median(scenario.direct_load_busy), median(scenario.tunnel_load_busy));
    }
    for (const ScenarioRounds& scenario : scenarios) {
        if (scenario.incomplete > 0) {
            std::printf("note: %s: %d transfers incomplete; first: %s\n", scenario.name.c_str(), scenario.incomplete,
                        scenario.failure.c_str());
        }
    }
    std::printf("\n| idle tunnels | proxy RSS MiB | RSS growth per tunnel KiB | alive | failed |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    std::printf("| 0 | %.1f | | | |\n", static_cast<double>(memory.base_kib) / 1024);
    for (const MemoryLevel& level : memory.levels) {
        std::printf("| %s | %.1f | %.1f | %d | %d |\n", grouped(level.tunnels).c_str(),
                    static_cast<double>(level.rss_kib) / 1024, level.kib_per_tunnel, level.alive, level.failed);
    }
    std::printf("tunnels still carrying bytes after idling: %d of %zu checked; proxy RSS after closing all: %.1f MiB\n",
                memory.verified, std::min<std::size_t>(CHECKED_TUNNELS, static_cast<std::size_t>(tunnels)),
                static_cast<double>(memory.after_close_kib) / 1024);

    error_code ignored;
    acceptor.close(ignored);
    work.reset();
    // Makes run() return although reads may still be pending. The workers must be joined before io
    // and the thread objects are destroyed; destroying a joinable std::thread would end the
    // program.
    io.stop();
    join_all(workers);
    proxy->stop_and_print_errors();
    // Incomplete transfers and failed tunnels are reported in the output and do not change the
    // exit status.
    return 0;
}

}  // namespace
}  // namespace proxy

int main(int argc, char** argv)
{
    // Writing to a connection or pipe whose other end is gone then returns an error to the caller
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto options = proxy::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: tunnel_bench [--cpus LIST|none] [--mib N] [--seconds S] [--rounds N] [--streams N] "
                     "[--tunnels N]\n");
        return 2;
    }
    return proxy::run(*options);
}
