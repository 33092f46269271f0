// A load test of the proxy binary that checks every byte: forwarded requests with
// random bodies echoed by an origin and compared by the client, CONNECT tunnels to
// an echo origin checked by hash, thousands of idle client connections held open
// meanwhile, and faults injected on both sides, each followed by a check that the
// proxy still serves. A second run of the binary with a low open-files limit meets
// descriptor exhaustion in the middle of forwarding. At the end the proxy's
// descriptors and resident memory must be back near where they started, and its
// standard error must hold no sanitizer report. Unlike the benchmarks it asserts:
// the exit status is 1 when anything was lost, corrupted, leaked or reported.
//
//   load_test [--quick] [--seconds S]
//
//   --quick    the small run for the test script: 1,000 idle connections, 2,000
//              requests, 20 tunnels of 1 MiB each way
//   --seconds  the total deadline (default 600, quick 110); the program stops by
//              itself when it passes, and fails
//
// The proxy binary listens on port 18000, which must be free. All traffic stays on
// 127.0.0.1, and every exchange and wait is bounded in time.
//
// Its parts, in load/: the origins (origins), one checked exchange or tunnel (clients),
// the client tasks that carry the load (client_tasks), the fault table (faults), the
// proxy as a child process (proxy_process), the two runs of it (scenarios), and how
// they are judged and printed (report).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

#include "bench_process.hpp"
#include "common/async.hpp"
#include "load/origins.hpp"
#include "load/report.hpp"
#include "load/scenarios.hpp"
#include "load/settings.hpp"
#include "load/watchdog.hpp"

namespace proxy::load {
namespace {

int run(const Options& options)
{
    auto started = Clock::now();
    Watchdog watchdog(started + options.deadline);
    bench::raise_open_file_limit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(options.idle) + 1024) {
        std::fprintf(stderr, "load_test: the open-files limit (%llu) is too low for %d idle connections\n",
                     static_cast<unsigned long long>(limit.rlim_cur), options.idle);
        return 1;
    }
    if (bench::port_taken(PROXY_PORT)) {
        // Another proxy may hold it; a network namespace of its own (unshare -n) has a free one.
        std::fprintf(stderr, "load_test: port %u is taken; the proxy binary cannot listen\n", PROXY_PORT);
        return 1;
    }
    std::printf("load_test%s: %d idle connections, %d requests, %d tunnels of %llu MiB each way, "
                "deadline %lld s\n",
                options.quick ? " --quick" : "", options.idle, options.requests, options.tunnels,
                static_cast<unsigned long long>(options.tunnel_bytes >> 20), static_cast<long long>(options.deadline.count()));

    std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context origins_io;
    asio::io_context clients;
    auto origin_work = asio::make_work_guard(origins_io);
    auto client_work = asio::make_work_guard(clients);
    Failures failures;
    {
        Origins origins(origins_io);
        std::vector<std::thread> origin_threads = bench::run_pinned(origins_io, std::min<std::size_t>(4, cores / 4 + 1), {}, false);
        std::vector<std::thread> client_threads = bench::run_pinned(clients, std::min<std::size_t>(4, cores / 4 + 1), {}, false);

        run_main_proxy(options, clients, origins, watchdog, failures);
        run_limited_proxy(clients, origins, watchdog, failures);

        watchdog.phase("stopping the origins");
        origins.close();
        origin_work.reset();
        client_work.reset();
        origins_io.stop();
        clients.stop();
        bench::join_all(origin_threads);
        bench::join_all(client_threads);
    }
    std::printf("\ntotal %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    if (failures.reasons.empty()) {
        std::printf("load_test: PASSED\n");
        return 0;
    }
    std::printf("load_test: FAILED\n");
    for (const std::string& reason : failures.reasons) {
        std::printf("  %s\n", reason.c_str());
    }
    return 1;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    std::optional<long> seconds;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name == "--quick") {
            options.quick = true;
        } else if (name == "--seconds" && i + 1 < argc) {
            auto number = bench::positive_number(argv[++i]);
            if (!number) {
                return std::nullopt;
            }
            seconds = *number;
        } else {
            return std::nullopt;
        }
    }
    if (options.quick) {
        options.idle = 1'000;
        options.requests = 2'000;
        options.tunnels = 20;
        options.tunnel_bytes = std::uint64_t{1} << 20;
        options.latency_requests = 1'000;
        options.fault_rounds = 1;
        options.deadline = std::chrono::seconds(110);
    }
    if (seconds) {
        options.deadline = std::chrono::seconds(*seconds);
    }
    return options;
}

}  // namespace
}  // namespace proxy::load

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto options = proxy::load::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: load_test [--quick] [--seconds S]\n");
        return 2;
    }
    int status = proxy::load::run(*options);
    std::fflush(stdout);
    return status;
}
