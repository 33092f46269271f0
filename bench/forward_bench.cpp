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

#include "bench_figures.hpp"
#include "bench_process.hpp"
#include "http_load.hpp"
#include "common/async.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace proxy::bench;

// The scenario names in run() spell these two sizes out as "100 B" and "1 MiB", so a change here
// needs one there.
inline constexpr std::size_t SMALL_BODY{100};
inline constexpr std::size_t LARGE_BODY{1 << 20};
inline constexpr int SMALL_CONNECTION_COUNTS[] = {1, 64, 256};
inline constexpr int LARGE_CONNECTIONS{16};
inline constexpr int CLOSE_CONNECTIONS{64};
// Takes the place of --seconds for the large transfers: run_large passes it as the cell length.
inline constexpr std::chrono::seconds TRANSFER_LIMIT{60};
// Waited before each resting memory reading in run_large, which keeps the reading apart from the
// traffic that has just ended.
inline constexpr std::chrono::milliseconds MEMORY_SETTLE{1500};
// The pause between two memory readings; a peak that comes and goes within it can be missed.
inline constexpr std::chrono::milliseconds MEMORY_SAMPLE{10};

struct Options {
    std::optional<std::vector<int>> proxy_cpus;  // nullopt: the default choice
    bool pin = true;
    std::chrono::seconds cell{5};
    int rounds = 1;
    // The 64-bit operand keeps the shift from overflowing int for large sizes; the default is
    // 104,857,600 bytes.
    std::uint64_t large_bytes = std::uint64_t{100} << 20;
    int streams = 64;
};

// One measurement, direct or proxied. It holds sums and times, and the rates are worked out on
// demand, each giving 0 instead of dividing by zero. A direct cell keeps proxy_cpu_seconds at 0.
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
    // For example, 0.5 CPU s over 20,000 requests is 500 ms / 20 = 25 ms per 1,000.
    double cpu_ms_per_1000() const
    {
        return requests > 0 ? proxy_cpu_seconds * 1e3 / (static_cast<double>(requests) / 1e3) : 0;
    }
    // A GB here is 1e9 bytes, while transfer sizes are given in MiB: 64 transfers of 100 MiB are
    // about 6.71 GB.
    double cpu_s_per_gb() const { return bytes > 0 ? proxy_cpu_seconds / (static_cast<double>(bytes) / 1e9) : 0; }
};

// The first two kinds repeat requests and are handed the cell's deadline; the last two are handed
// a size to move instead. run_cell also judges a timeout differently for the two groups.
enum class Load { KeepAlive, NewConnection, Download, Upload };

// Runs `tasks` client tasks of one kind at once and sums what they did.
Cell run_cell(asio::io_context& clients, const Route& route, Load load, int tasks, std::string_view path,
              std::chrono::seconds length, std::uint64_t large_size, ProxyProcess* proxy)
{
    // One tally per task, sized up front and never grown, because the running tasks refer to the
    // elements.
    std::vector<Tally> tallies(static_cast<std::size_t>(tasks));
    // Both CPU clocks are read before any task is spawned; the cell reports the differences, since
    // the clocks run on across cells.
    double cpu_before = proxy ? proxy->cpu_seconds() : 0;
    double load_before = own_cpu_seconds();
    auto start = Clock::now();
    auto deadline = start + length;
    std::vector<std::future<void>> futures;
    for (Tally& tally : tallies) {
        // This lambda is called on the spot and is no coroutine itself: it only picks which
        // awaitable to return. Its by-reference captures are therefore not kept by a suspended
        // lambda frame.
        asio::awaitable<void> task = [&]() -> asio::awaitable<void> {
            switch (load) {
            case Load::KeepAlive:
                return keep_alive_loop(route, route.request("GET", path, ""), deadline, tally);
            case Load::NewConnection:
                return new_connection_loop(route, route.request("GET", path, "Connection: close\r\n"), deadline, tally);
            case Load::Download:
                return large_transfer(route, false, large_size, tally);
            case Load::Upload:
                // Upload leaves the switch for the return below it, so every path through the
                // lambda returns an awaitable.
                break;
            }
            return large_transfer(route, true, large_size, tally);
        }();
        // Room for 65,536 latencies is made before the task is spawned, so that early growth of
        // the vector does not fall into the measured requests. Transfers skip it.
        if (load == Load::KeepAlive || load == Load::NewConnection) {
            tally.latencies_ns.reserve(1 << 16);
        }
        // Several threads run the client context, so each task gets a strand of its own and its
        // handlers never run at the same time. The future reports the end of the task and carries
        // any exception to get() below.
        futures.push_back(
            asio::co_spawn(asio::make_strand(clients), bounded(std::move(task), deadline, tally), asio::use_future));
    }
    for (auto& future : futures) {
        // The limit is one absolute time for all tasks, so waiting on them one after another does
        // not add up.
        if (future.wait_until(deadline + HANG_GRACE) != std::future_status::ready) {
            std::fprintf(stderr, "forward_bench: a client task did not end in time; giving up\n");
            if (proxy) {
                proxy->stop();
            }
            // Leaves without unwinding, as the stuck task may still use the tallies on this stack.
            // No destructor runs, which is why a proxy that was passed in is stopped first.
            std::_Exit(1);
        }
        future.get();
    }
    Cell cell;
    // The time really taken until the last task ended, not the nominal length: transfers done
    // after 12 s of their 60 are divided by 12.
    cell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cell.proxy_cpu_seconds = proxy ? proxy->cpu_seconds() - cpu_before : 0;
    // Counts the whole process, so the origin's threads and the clients' are both in it.
    cell.load_cpu_seconds = own_cpu_seconds() - load_before;
    std::vector<std::uint64_t> latencies;
    for (Tally& tally : tallies) {
        cell.requests += tally.requests;
        cell.bytes += tally.bytes;
        latencies.insert(latencies.end(), tally.latencies_ns.begin(), tally.latencies_ns.end());
        // A request loop cut off by the deadline ends with timed_out, which is normal once it has
        // completed a request. The same error with no request done, or in a transfer, counts as a
        // failure, and so does any other error.
        if (tally.failure && !(tally.failure == asio::error::timed_out && load != Load::Download && load != Load::Upload &&
                               tally.requests > 0)) {
            ++cell.failed;
            if (cell.failure.empty()) {
                cell.failure = tally.failure.message();
            }
        }
    }
    // Latencies of all tasks are merged first, so the percentiles are over requests, not over
    // tasks. With 200 samples p50 is index 100 and p99 index 198; a single sample serves as both.
    // Nanoseconds become microseconds.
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
    // The first reading is taken here, before the thread starts, so there is a peak even if
    // finish() comes before the first sample.
    explicit PeakSampler(const ProxyProcess& proxy)
        : proxy_(proxy), peak_(proxy.rss_kib()), thread_([this] { sample(); })
    {
    }
    ~PeakSampler() { finish(); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    // Can be called more than once, as run_large and then the destructor do: only the first call
    // finds a thread to join. The peak is read after the join, so no later sample can change it.
    long finish()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    // Once the thread runs, nothing else writes peak_, so the separate load and store lose no
    // update. The stop flag is looked at once per sample, so finish() may wait out one sleep.
    void sample()
    {
        while (!stop_) {
            peak_ = std::max(peak_.load(), proxy_.rss_kib());
            std::this_thread::sleep_for(MEMORY_SAMPLE);
        }
    }

    // Held by reference: the proxy must outlive the sampler.
    const ProxyProcess& proxy_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the others as soon as it starts.
    std::thread thread_;
};

// Memory is in KiB, as ProxyProcess reads it; print_large converts it to MiB.
struct LargeRun {
    Cell direct;
    Cell proxied;
    long before_kib = 0;
    long peak_kib = 0;
    long after_kib = 0;
};

// Runs the direct transfers first, then the proxied ones between two resting memory readings, so
// the growth figures cover the proxied transfers alone.
LargeRun run_large(asio::io_context& clients, const Route& direct, const Route& proxied, bool upload,
                   const Options& options, ProxyProcess& proxy)
{
    Load load = upload ? Load::Upload : Load::Download;
    LargeRun run;
    // No proxy is passed, so no proxy CPU time is charged to the direct cell.
    run.direct = run_cell(clients, direct, load, options.streams, "", TRANSFER_LIMIT, options.large_bytes, nullptr);
    std::this_thread::sleep_for(MEMORY_SETTLE);
    run.before_kib = proxy.rss_kib();
    {
        // The block ends the sampling before the settling pause; should run_cell throw, the
        // destructor still joins the thread.
        PeakSampler sampler(proxy);
        run.proxied = run_cell(clients, proxied, load, options.streams, "", TRANSFER_LIMIT, options.large_bytes, &proxy);
        run.peak_kib = sampler.finish();
    }
    std::this_thread::sleep_for(MEMORY_SETTLE);
    run.after_kib = proxy.rss_kib();
    return run;
}

// Each round appends one cell to both vectors, so equal indexes belong to the same round. run()
// fills the members by position, so their order matters.
struct Scenario {
    std::string name;
    Load load;
    int connections;
    std::string path;
    bool throughput;  // MB/s and CPU s per GB rather than requests/s and CPU ms per 1,000
    std::vector<Cell> direct, proxied;
};

// Each column takes its own median over the rounds, so figures in one table row can come from
// different rounds. Rates of 900, 1,200 and 1,000 give 1,000.
template <class Get>
double median_of(const std::vector<Cell>& cells, Get get)
{
    std::vector<double> values;
    for (const Cell& cell : cells) {
        values.push_back(get(cell));
    }
    return median(values);
}

// Reports the first cell with failures and no later round; without failures the text is empty, so
// callers can print or append it unchecked.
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
    // The strings from grouped() are temporaries that live until the whole call ends, so their
    // c_str() pointers hold. The signed growth columns can go negative, as when the proxy rests at
    // less memory than before.
    std::printf("| %d x %s MiB %s | %s | %s | %.2f | %.2f | %.1f / %.1f / %.1f | %+.1f | %+.1f |\n", options.streams,
                grouped(static_cast<double>(options.large_bytes >> 20)).c_str(), name,
                grouped(run.direct.mb_per_s()).c_str(), grouped(run.proxied.mb_per_s()).c_str(),
                run.direct.mb_per_s() > 0 ? run.proxied.mb_per_s() / run.direct.mb_per_s() : 0,
                run.proxied.cpu_s_per_gb(), mib(run.before_kib), mib(run.peak_kib), mib(run.after_kib),
                mib(run.peak_kib - run.before_kib), mib(run.after_kib - run.before_kib));
    std::printf("%s%s", failure_note(name, {run.direct}, "direct").c_str(),
                failure_note(name, {run.proxied}, "proxy").c_str());
}

// Arguments come in name and value pairs. A name without a value, an unknown name or a number that
// is not positive gives nullopt, and main prints the usage.
std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        std::string_view value = argv[++i];
        // Parsed before the name is known; for --cpus the result is ignored, so "none" or a list
        // does no harm here.
        std::optional<long> number = positive_number(value);
        if (name == "--cpus") {
            if (!read_cpus_option(value, options.pin, options.proxy_cpus)) {
                return std::nullopt;
            }
        } else if (name == "--seconds" && number) {
            options.cell = std::chrono::seconds(*number);
        } else if (name == "--rounds" && number) {
            options.rounds = static_cast<int>(*number);
        } else if (name == "--mib" && number) {
            options.large_bytes = static_cast<std::uint64_t>(*number) << 20;
        } else if (name == "--streams" && number) {
            options.streams = static_cast<int>(*number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Returns 1 only when the proxy does not start. Failed client tasks show up as notes under the
// tables and still end in 0.
int run(const Options& options)
{
    // With usable cores 0-15 and no --cpus, the proxy gets 0-3, the origin 4-7 and the clients
    // 8-15; with only 0-3 they get 0-1, 2 and 3. Under "none" the last two lists still set the
    // thread counts.
    std::vector<int> usable = usable_cpus();
    std::vector<int> proxy_cpus = proxy_cores(options.pin, options.proxy_cpus, usable);
    auto [origin_cpus, client_cpus] = split_load_cores(cores_besides(usable, proxy_cpus));

    // Comes before the proxy starts, because the child inherits the raised limit:
    // ProxyProcess::start sets none of its own.
    raise_open_file_limit();
    // Started before this process has any thread, and pinned before it has its own.
    auto proxy = start_proxy_for("forward_bench", proxy_cpus);
    if (!proxy) {
        return 1;
    }
    // Pins the calling thread only, and after the fork, so the proxy keeps its own cores. The
    // origin's threads, started later, inherit this and then pin themselves elsewhere.
    if (options.pin) {
        pin_to(client_cpus);
    }

    asio::io_context origin_io(static_cast<int>(origin_cpus.size()));
    asio::io_context client_io(static_cast<int>(client_cpus.size()));
    // The guards keep run() from returning while a context has nothing to do, as the client
    // context has between cells.
    auto origin_work = asio::make_work_guard(origin_io);
    auto client_work = asio::make_work_guard(client_io);
    // Port 0 lets the kernel choose a free port; the routes read it back from local_endpoint().
    tcp::acceptor acceptor(origin_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(4096);
    std::atomic<std::uint64_t> served{0};
    asio::co_spawn(origin_io, origin_accept_loop(acceptor, origin_io, served), asio::detached);
    std::vector<std::thread> origin_threads = run_pinned(origin_io, origin_cpus.size(), origin_cpus, options.pin);
    std::vector<std::thread> client_threads = run_pinned(client_io, client_cpus.size(), client_cpus, options.pin);

    // Both routes lead to the same origin; the second also names the proxy's endpoint, so the two
    // differ only in the way taken.
    Route direct{acceptor.local_endpoint(), std::nullopt};
    Route proxied{acceptor.local_endpoint(), tcp::endpoint(asio::ip::address_v4::loopback(), PROXY_PORT)};
    std::printf("forward_bench: proxy pid %d on cores %s (%ld threads); origin on cores %s, clients on cores %s\n",
                proxy->pid(), proxy_cpus.empty() ? "all, unpinned" : cpu_list_text(proxy_cpus).c_str(),
                proxy->threads(), cpu_list_text(origin_cpus).c_str(), cpu_list_text(client_cpus).c_str());
    std::printf("%lld s per cell, median of %d rounds, direct and proxy interleaved\n\n",
                static_cast<long long>(options.cell.count()), options.rounds);
    // Without this the header would sit in the buffer through the whole run when the output goes
    // to a pipe or a file.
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
    // Direct and proxied cells of a scenario run back to back, so slow changes in the machine's
    // speed touch both. With the defaults a round is 5 scenarios x 2 cells x 5 s, about 50 s.
    for (int round = 0; round < options.rounds; ++round) {
        for (Scenario& scenario : scenarios) {
            scenario.direct.push_back(
                run_cell(client_io, direct, scenario.load, scenario.connections, scenario.path, options.cell, 0, nullptr));
            scenario.proxied.push_back(run_cell(client_io, proxied, scenario.load, scenario.connections, scenario.path,
                                                options.cell, 0, proxy.get()));
            // These references hold only until the next push_back on the same vector, so they are
            // used at once for the progress line.
            const Cell& d = scenario.direct.back();
            const Cell& p = scenario.proxied.back();
            std::fprintf(stderr, "round %d, %s: direct %s req/s, proxy %s req/s, proxy %.2f CPU s\n", round + 1,
                         scenario.name.c_str(), grouped(d.per_second()).c_str(), grouped(p.per_second()).c_str(),
                         p.proxy_cpu_seconds);
        }
    }
    // Run once, whatever --rounds says. Uploads come second, so their "before" memory includes
    // whatever the earlier cells left the proxy holding.
    LargeRun downloads = run_large(client_io, direct, proxied, false, options, *proxy);
    LargeRun uploads = run_large(client_io, direct, proxied, true, options, *proxy);

    std::printf("| scenario | direct req/s | proxy req/s | proxy x direct | p50 ms direct / proxy | p99 ms direct / proxy "
                "| proxy CPU ms per 1,000 req |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    // Collected while the second table prints and shown after it, because a note between rows
    // would break the table.
    std::string notes;
    for (const Scenario& s : scenarios) {
        double d = median_of(s.direct, [](const Cell& c) { return c.per_second(); });
        double p = median_of(s.proxied, [](const Cell& c) { return c.per_second(); });
        // Scenarios measured by throughput go to the second table, and the rest are skipped there
        // in turn.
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
        // Stands before the throughput check so that the scenarios of both tables get their notes.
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
    // Resetting the guards would not be enough while an accept or a read is pending; stop() makes
    // run() return regardless. The threads are then joined before the contexts and the acceptor
    // they use are destroyed.
    origin_io.stop();
    client_io.stop();
    join_all(origin_threads);
    join_all(client_threads);
    // Stopping joins the thread that reads the proxy's standard error, so the count printed is
    // final.
    proxy->stop_and_print_errors();
    return 0;
}

}  // namespace
}  // namespace proxy

int main(int argc, char** argv)
{
    // A write to a connection the peer has closed then fails with an error instead of ending the
    // process. An ignored signal stays ignored across exec, so the proxy starts with it ignored
    // too.
    std::signal(SIGPIPE, SIG_IGN);
    auto options = proxy::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: forward_bench [--cpus LIST|none] [--seconds S] [--rounds N] [--mib N] [--streams N]\n");
        return 2;
    }
    return proxy::run(*options);
}
