/*
 * Drives two runs of the proxy and records what goes wrong in Failures, so that a failed check
 * does not stop the rest. The calling thread spawns client tasks on the clients' loop and waits
 * for their futures, so the loop must run on other threads. run_main_proxy takes starting figures
 * after a warm-up, then measures latency, loads the proxy twice and compares descriptors and
 * memory with earlier figures. run_limited_proxy fills the proxy up to its open-files limit and
 * checks that it serves again afterwards. Unless the start fails, both finish with end_proxy,
 * which judges the lines and exit status that ProxyProcess collected.
 */
#include "load/scenarios.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "load/client_tasks.hpp"
#include "load/clients.hpp"
#include "load/faults.hpp"
#include "load/http_text.hpp"
#include "load/proxy_process.hpp"

namespace proxy::load {

using namespace std::chrono_literals;

namespace {

// Runs a task on the loop and waits for it on this thread.
void run_on(asio::io_context& io, asio::awaitable<void> task)
{
    // The strand keeps the task's steps from overlapping when several threads run the loop. get
    // also rethrows what the task threw.
    asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
}

// Spawns every task before it waits for the first, so they run side by side, then waits for each
// in turn, since the tasks refer to locals of the caller.
void run_all(asio::io_context& io, std::vector<asio::awaitable<void>> tasks)
{
    std::vector<std::future<void>> futures;
    for (auto& task : tasks) {
        futures.push_back(asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future));
    }
    for (auto& future : futures) {
        future.get();
    }
}

// Splits the requests evenly over LATENCY_CONNECTIONS connections and ranks their samples
// together. The division drops a remainder: 205 requests over 10 connections would make 20 each,
// 200 in all. Failures are added to the caller's counter, not assigned, so one counter can serve
// several measurements.
Percentiles measure_latency(asio::io_context& io, const Targets& targets, int requests, int& failures)
{
    // Sized once, so each task's reference to its own vector stays valid and the tasks need no
    // lock between them.
    std::vector<std::vector<double>> parts(LATENCY_CONNECTIONS);
    std::atomic<int> failed{0};
    std::vector<asio::awaitable<void>> tasks;
    std::string request = request_head("GET", targets.http, "/small", "");
    for (auto& part : parts) {
        part.reserve(static_cast<std::size_t>(requests / LATENCY_CONNECTIONS));
        tasks.push_back(bounded_latency(targets.proxy, request, requests / LATENCY_CONNECTIONS, part, failed));
    }
    run_all(io, std::move(tasks));
    failures += failed;
    return percentiles(std::move(parts));
}

// Waits until the proxy holds no more descriptors than it started with plus its
// pooled connections, or the limit passes; the last count.
long settled_descriptors(ProxyProcess& proxy, long start, long start_pooled, std::initializer_list<Origin*> origins)
{
    auto deadline = Clock::now() + SETTLE_LIMIT;
    long count = proxy.descriptors();
    while (Clock::now() < deadline) {
        UpstreamHeld held = upstream_held(origins);
        count = proxy.descriptors();
        // Pooled connections may come and go, so the target moves with them: 40 descriptors at the
        // start with 10 pooled allow 44 when 14 are pooled. While an upstream connection is still
        // in an exchange the count is not final, so the wait goes on.
        if (held.other == 0 && count <= start + held.pooled - start_pooled) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return count;
}

// Ends the proxy through its exit path and judges how it went; false on a failure.
bool end_proxy(ProxyProcess& proxy, const char* name)
{
    std::string outcome;
    // On success the reader of standard error has been joined, so the searches below come after
    // the proxy's last line.
    bool ended = proxy.end_by_closing_listener(outcome);
    bool ok = true;
    if (!ended) {
        std::printf("%s: could not end it through its exit path (%s); killed, so no leak check ran\n", name, outcome.c_str());
    } else {
        bool error_line = proxy.lines_containing("Error: ") > 0;
        std::printf("%s: listener shut down; the proxy ended with %s%s\n", name, outcome.c_str(),
                    error_line ? " and its \"Error: \" line" : ", without its \"Error: \" line");
        // The failed accept must surface as an error: exit status 1 together with the "Error: "
        // line. Status 0 or a signal fails here, and the text must match what
        // end_by_closing_listener builds.
        if (outcome != "exit status 1" || !error_line) {
            ok = false;
        }
    }
    if (proxy.sanitizer_reported()) {
        std::printf("%s: SANITIZER REPORT on the proxy's standard error:\n%s\n", name, proxy.sanitizer_report().c_str());
        ok = false;
    }
    return ok;
}

// How much one pass of verified load carries; the seeds differ per pass.
struct PassSize {
    int requests;
    int tunnels;
    std::uint64_t tunnel_bytes;
    int fault_rounds;
    std::uint64_t seed_base;
};

// Verified forwarding, tunnels and the faults at once; prints what it met.
void run_pass(asio::io_context& clients, const Targets& targets, const PassSize& size, bool detail, Failures& failures)
{
    // The workers share this state, the tunnels' and the tallies, which live in this stack frame;
    // every future is waited for below before the results are read and the frame is left.
    LoadState load;
    load.total = size.requests;
    load.authority = targets.http;
    load.proxy = targets.proxy;
    load.deadline = Clock::now() + EXCHANGE_LIMIT * 10;
    load.seed_base = size.seed_base;
        TunnelState tunnels;
    tunnels.total = size.tunnels;
    tunnels.bytes = size.tunnel_bytes;
    tunnels.target = targets.echo;
    tunnels.proxy = targets.proxy;
    tunnels.seed_base = size.seed_base;
    std::vector<FaultTally> fault_tallies(fault_case_count());
    std::atomic<int> fault_rounds{0};
    std::atomic<bool> load_running{true};
    auto load_start = Clock::now();
    double load_seconds = 0;
    double tunnel_seconds = 0;
    {
        std::vector<std::future<void>> load_futures;
        for (int i = 0; i < LOAD_CONCURRENCY; ++i) {
            load_futures.push_back(asio::co_spawn(asio::make_strand(clients), load_worker(load), asio::use_future));
        }
        std::vector<std::future<void>> tunnel_futures;
        for (int i = 0; i < std::min(TUNNEL_CONCURRENCY, size.tunnels); ++i) {
            tunnel_futures.push_back(asio::co_spawn(asio::make_strand(clients), tunnel_worker(tunnels), asio::use_future));
        }
        auto faults = asio::co_spawn(asio::make_strand(clients),
                                     fault_loop(targets, load_running, size.fault_rounds, size.seed_base, fault_tallies, fault_rounds),
                                     asio::use_future);
        for (auto& future : load_futures) {
            future.get();
        }
        load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
        for (auto& future : tunnel_futures) {
            future.get();
        }
        // The tunnels are waited for after the load, so this time runs until both are done:
        // tunnels that take 3 s beside a load of 5 s are shown with 5 s.
        tunnel_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
        // The flag falls only after load and tunnels are done, so faults can strike throughout
        // both. Waiting for the fault task before clearing it would wait on a loop still told that
        // the load is running.
        load_running = false;
        faults.get();
    }
    std::uint64_t answered = load.ok + load.lost + load.corrupted;
    std::printf("forwarded: %llu of %d requests in %.1f s, %.0f requests/s, %.1f MB/s of bodies each way; "
                "%llu on new connections, %llu chunked requests, %llu chunked replies\n",
                static_cast<unsigned long long>(answered), size.requests, load_seconds,
                static_cast<double>(answered) / load_seconds, static_cast<double>(load.bytes) / load_seconds / 1e6,
                static_cast<unsigned long long>(load.fresh.load()), static_cast<unsigned long long>(load.chunked_requests.load()),
                static_cast<unsigned long long>(load.chunked_replies.load()));
    std::printf("forwarded: %llu verified, %llu lost, %llu corrupted; %llu kept connections closed by the proxy's answer\n",
                static_cast<unsigned long long>(load.ok.load()), static_cast<unsigned long long>(load.lost.load()),
                static_cast<unsigned long long>(load.corrupted.load()),
                static_cast<unsigned long long>(load.closed_by_proxy.load()));
    for (const std::string& note : load.notes) {
        std::printf("  %s\n", note.c_str());
    }
    std::printf("tunnels: %d of %s MiB each way, done after %.1f s beside the rest (%.0f MB/s through the proxy, both ways): "
                "%llu verified, %llu lost, %llu corrupted\n",
                size.tunnels, std::to_string(size.tunnel_bytes >> 20).c_str(), tunnel_seconds,
                static_cast<double>(tunnels.moved) / tunnel_seconds / 1e6, static_cast<unsigned long long>(tunnels.ok.load()),
                static_cast<unsigned long long>(tunnels.lost.load()), static_cast<unsigned long long>(tunnels.corrupted.load()));
    for (const std::string& note : tunnels.notes) {
        std::printf("  %s\n", note.c_str());
    }
    // Requests with no verdict count as lost too: of 1000 with 990 verified, 4 lost and 1
    // corrupted, 995 are answered, so 4 + 5 = 9 are lost. The subtraction is unsigned and relies
    // on answered not exceeding the requests.
    std::uint64_t lost = load.lost + tunnels.lost + (static_cast<std::uint64_t>(size.requests) - answered);
    std::uint64_t corrupted = load.corrupted + tunnels.corrupted;
    std::printf("LOST %llu, CORRUPTED %llu\n", static_cast<unsigned long long>(lost), static_cast<unsigned long long>(corrupted));
    failures.check(lost == 0, std::to_string(lost) + " requests or tunnels lost");
    failures.check(corrupted == 0, std::to_string(corrupted) + " requests or tunnels corrupted");

    report_faults(fault_tallies, fault_rounds.load(), detail, failures);
}

// Checks backpressure: the readers leave large answers unread until resume, and the proxy's memory
// shows whether it stops reading from the origin or piles the answers up.
void check_slow_readers(asio::io_context& clients, const Targets& targets, ProxyProcess& proxy, Failures& failures)
{
    std::this_thread::sleep_for(300ms);
    long before = proxy.rss_kib();
    std::atomic<int> verified{0};
    std::atomic<int> failed{0};
    auto resume = Clock::now() + SLOW_READ_PAUSE;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < SLOW_READERS; ++i) {
        futures.push_back(asio::co_spawn(asio::make_strand(clients),
                                         bounded_slow_reader(targets.proxy, targets.http, resume, verified, failed),
                                         asio::use_future));
    }
    // Samples memory with a quarter of the pause left: for a pause of 2000 ms, 1500 ms in. By then
    // what the proxy would buffer has had time to pile up, and no reader is due to resume yet.
    std::this_thread::sleep_until(resume - SLOW_READ_PAUSE / 4);
    long paused = proxy.rss_kib();
    for (auto& future : futures) {
        future.get();
    }
    std::printf("%d readers of %s each, unread for %lld ms: proxy RSS %s before, %s while they waited "
                "(allowed growth %s); %d read whole and verified, %d failed\n",
                SLOW_READERS, mib(static_cast<long>(BIG_RESPONSE >> 10)).c_str(),
                static_cast<long long>(SLOW_READ_PAUSE.count()), mib(before).c_str(), mib(paused).c_str(),
                mib(SLOW_READ_GROWTH_KIB).c_str(), verified.load(), failed.load());
    failures.check(failed == 0, std::to_string(failed.load()) + " slow readers failed");
    failures.check(paused - before <= SLOW_READ_GROWTH_KIB, "answers left unread pile up in the proxy");
}

}  // namespace

// The order of the phases matters. The starting figures follow the warm-up; the idle connections
// opened for the latency comparison stay open through the first pass and the slow readers, and are
// closed before descriptors are counted against the start. The second pass then measures memory
// against the end of the first. The proxy belongs to a unique_ptr, so any return kills it if it
// still runs.
void run_main_proxy(const Options& options, asio::io_context& clients, Origins& all, Watchdog& watchdog,
                    Failures& failures)
{
    Origin& http = all.http;
    Origin& echo = all.echo;
    Origin& closes = all.closes;
    Origin& resets = all.resets;
    Targets targets;
    targets.http = http.authority();
    targets.echo = echo.authority();
    targets.closes = closes.authority();
    targets.resets = resets.authority();
    targets.refused = refused_authority();
    targets.dropping = all.dropping.authority();
    // Leaves out pooled and fresh, which only the limited run uses. The list's array lives as long
    // as this variable, so copies of the list passed on below stay valid.
    auto origins = {&http, &echo, &closes, &resets, &all.dropping};

    watchdog.phase("starting the proxy");
    std::string failure;
    auto proxy = ProxyProcess::start(std::nullopt, failure);
    if (!proxy) {
        failures.add("the proxy did not start: " + failure);
        return;
    }
    std::printf("proxy pid %d, %s build of the load side\n", proxy->pid(), SANITIZED ? "sanitizer" : "plain");

    // Warm-up: the workers' caches and the pool exist before the starting figures.
    {
        int warm_failures = 0;
        measure_latency(clients, targets, 200, warm_failures);
        ClientBuffers buffers;
        std::string note;
        // One at a time, so the exchanges can share buffers and note; the loop index is the seed,
        // so each run warms up with the same seeds.
        for (int i = 0; i < 16; ++i) {
            auto verdict = asio::co_spawn(asio::make_strand(clients),
                                          fresh_echo(targets.proxy, targets.http, random_plan(static_cast<std::uint64_t>(i), MAX_BODY), buffers, note),
                                          asio::use_future)
                               .get();
            if (verdict != Verdict::Ok) {
                ++warm_failures;
            }
        }
        failures.check(warm_failures == 0, "warm-up requests failed");
        // Connections closed by the warm-up need a moment to leave the proxy; the figures read
        // next are the baseline for the descriptor checks after both passes.
        std::this_thread::sleep_for(300ms);
    }
    UpstreamHeld start_held = upstream_held(origins);
    long start_fds = proxy->descriptors();
    long start_rss = proxy->rss_kib();
    std::printf("start: %ld descriptors (%ld of them pooled upstream connections), RSS %s\n", start_fds, start_held.pooled,
                mib(start_rss).c_str());

    print_phase("latency of small forwarded GETs");
    watchdog.phase("latency without idle connections");
    int latency_failures = 0;
    Percentiles quiet = measure_latency(clients, targets, options.latency_requests, latency_failures);

    watchdog.phase("opening idle connections");
    // Sized before the tasks start, so they can fill slots without the vector growing under them.
    // A socket has no default constructor, hence the optional.
    std::vector<std::optional<tcp::socket>> idle(static_cast<std::size_t>(options.idle));
    std::atomic<int> idle_failures{0};
    auto idle_start = Clock::now();
    {
        std::vector<asio::awaitable<void>> tasks;
        std::string request = request_head("GET", targets.http, "/small", "");
        for (std::size_t k = 0; k < IDLE_OPENERS; ++k) {
            tasks.push_back(bounded_open_idle(targets.proxy, request, idle, k, IDLE_OPENERS, idle_failures));
        }
        run_all(clients, std::move(tasks));
    }
    double idle_seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
    std::this_thread::sleep_for(200ms);
    long idle_fds = proxy->descriptors();
    long idle_rss = proxy->rss_kib();
    std::printf("%d idle client connections open in %.1f s (%d failed); the proxy holds %ld descriptors, RSS %s\n",
                options.idle, idle_seconds, idle_failures.load(), idle_fds, mib(idle_rss).c_str());
    failures.check(idle_failures == 0, std::to_string(idle_failures.load()) + " idle connections failed to open");
    // Every idle client costs the proxy at least one descriptor: from 40 at the start, 1000 idle
    // clients must bring it to 1040 or more.
    failures.check(idle_fds >= start_fds + options.idle, "the proxy did not accept every idle connection");

    watchdog.phase("latency with idle connections");
    Percentiles crowded = measure_latency(clients, targets, options.latency_requests, latency_failures);
    std::printf("| | p50 ms | p99 ms | samples |\n|---|---:|---:|---:|\n");
    // The samples are in microseconds; the division gives the milliseconds of the table.
    std::printf("| without idle connections | %.3f | %.3f | %zu |\n", quiet.p50 / 1e3, quiet.p99 / 1e3, quiet.samples);
    std::printf("| with %d idle connections | %.3f | %.3f | %zu |\n", options.idle, crowded.p50 / 1e3, crowded.p99 / 1e3,
                crowded.samples);
    failures.check(latency_failures == 0, std::to_string(latency_failures) + " latency connections failed");
    // Generous, for a shared machine: idle connections that cost the loops work would
    // show as a multiple, not as noise.
    bool latency_normal = crowded.p50 <= quiet.p50 * 3 + 500 && crowded.p99 <= quiet.p99 * 5 + 5'000;
    // With a quiet p50 of 200 microseconds the limit is 200 * 3 + 500 = 1100, and with a quiet p99
    // of 1000 it is 1000 * 5 + 5000 = 10000. The fixed parts keep a very fast quiet run from
    // making the limits tighter than scheduling noise.
    std::printf("latency with idle connections: %s\n", latency_normal ? "normal" : "DEGRADED");
    failures.check(latency_normal, "latency with idle connections is degraded");

    print_phase("verified forwarding, tunnels and faults at once");
    watchdog.phase("verified load, tunnels and faults");
    PassSize first_pass{options.requests, options.tunnels, options.tunnel_bytes, options.fault_rounds, 0};
    run_pass(clients, targets, first_pass, true, failures);

    print_phase("slow readers");
    watchdog.phase("slow readers");
    check_slow_readers(clients, targets, *proxy, failures);

    print_phase("idle connections after the load");
    // Must come before close_all, as it looks at the sockets while they are still open.
    int disturbed = idle_sockets_disturbed(idle);
    std::printf("idle connections closed or written to by the proxy meanwhile: %d of %d\n", disturbed, options.idle);
    failures.check(disturbed == 0, std::to_string(disturbed) + " idle connections were disturbed");
    long peak_fds = proxy->descriptors();
    long loaded_rss = proxy->rss_kib();
    run_on(clients, close_all(idle));

    print_phase("descriptors and memory at the end");
    watchdog.phase("settling");
    long end_fds = settled_descriptors(*proxy, start_fds, start_held.pooled, origins);
    UpstreamHeld end_held = upstream_held(origins);
    // Freed memory returns to the allocator's free lists and per-thread caches, which
    // do not all return it to the system; a second settle lets late closes finish.
    std::this_thread::sleep_for(1s);
    long end_rss = proxy->rss_kib();
    // The start plus the pool's growth plus a margin: 40 with 10 pooled, later 14 pooled, allow 44
    // and DESCRIPTOR_MARGIN. The wait above aims at no excess at all; the margin counts only in
    // the verdict.
    long allowed_fds = start_fds + (end_held.pooled - start_held.pooled) + DESCRIPTOR_MARGIN;
    std::printf("descriptors: %ld at the start, %ld with the idle connections, %ld at the end "
                "(pooled upstream connections: %ld at the start, %ld at the end; allowed up to %ld)\n",
                start_fds, peak_fds, end_fds, start_held.pooled, end_held.pooled, allowed_fds);
    std::printf("upstream connections held neither pooled nor closed at the end: %ld\n", end_held.other);
    failures.check(end_fds <= allowed_fds, "the proxy holds " + std::to_string(end_fds - allowed_fds) +
                                               " descriptors more than allowed at the end");
    failures.check(end_held.other == 0, std::to_string(end_held.other) + " upstream connections are stuck mid-exchange");
    // A leak of 256 bytes per request is 5 MiB over the full run; allocator caches and
    // the pool's connections stay well under the margin once warm.
    long rss_margin_kib = SANITIZED ? 512 * 1024 : 32 * 1024;
    std::printf("RSS: %s at the start, %s with the idle connections, %s after the load, %s at the end "
                "(allowed up to %s%s)\n",
                mib(start_rss).c_str(), mib(idle_rss).c_str(), mib(loaded_rss).c_str(), mib(end_rss).c_str(),
                mib(start_rss + rss_margin_kib).c_str(),
                SANITIZED ? "; the sanitizer's quarantine holds freed memory, its leak check judges leaks" : "");
    failures.check(end_rss <= start_rss + rss_margin_kib, "the proxy's resident memory grew by " +
                                                              mib(end_rss - start_rss) + " and did not come back");

    print_phase("a second pass with warm caches: memory must hold steady");
    watchdog.phase("second pass");
    // The divisions are whole-number ones, so max keeps a small run from an empty pass: 1 request
    // halves to 0 and 3 tunnels quarter to 0, and both become 1.
    PassSize second_pass{std::max(1, options.requests / 2), std::max(1, options.tunnels / 4), options.tunnel_bytes, 1,
                         0x5ec0'0000'0000};
    run_pass(clients, targets, second_pass, false, failures);
    long second_fds = settled_descriptors(*proxy, start_fds, start_held.pooled, origins);
    UpstreamHeld second_held = upstream_held(origins);
    std::this_thread::sleep_for(1s);
    long second_rss = proxy->rss_kib();
    long second_allowed_fds = start_fds + (second_held.pooled - start_held.pooled) + DESCRIPTOR_MARGIN;
    std::printf("after the second pass: %ld descriptors (%ld pooled upstream connections; allowed up to %ld), "
                "%ld upstream connections held otherwise; RSS %s, %+.1f MiB since the end of the first (allowed %s)\n",
                second_fds, second_held.pooled, second_allowed_fds, second_held.other, mib(second_rss).c_str(),
                static_cast<double>(second_rss - end_rss) / 1024, mib(STEADY_GROWTH_KIB).c_str());
    failures.check(second_fds <= second_allowed_fds, "descriptors grew over the second pass");
    failures.check(second_held.other == 0, "upstream connections are stuck mid-exchange after the second pass");
    // Memory is compared with the end of the first pass, not the start: the allocator has by then
    // taken what it keeps, so further growth points to memory that is not reused.
    failures.check(second_rss <= end_rss + STEADY_GROWTH_KIB, "resident memory grew again over the second pass");

    watchdog.phase("ending the proxy");
    // Asked first, so a proxy that died under the load is reported as such and not only as a bad
    // end.
    failures.check(proxy->running(), "the proxy is no longer running");
    bool ended = end_proxy(*proxy, "proxy");
    failures.check(ended, "the proxy's end went wrong");
    std::printf("proxy standard error, %llu lines:\n", static_cast<unsigned long long>(proxy->line_count()));
    proxy->print_lines("  ");
}

// Fills the proxy with client connections until accept fails, tries exchanges while it is full,
// then closes them and checks that new requests and a tunnel work. It relies on no earlier run
// having reached all.fresh, since a pooled connection to it would hide the failure expected at the
// limit.
void run_limited_proxy(asio::io_context& clients, Origins& all, Watchdog& watchdog, Failures& failures)
{
    print_phase("descriptor limit met in the middle of forwarding");
    watchdog.phase("starting the proxy with a low open-files limit");
    Targets targets;
    std::string failure;
    auto proxy = ProxyProcess::start(LOW_OPEN_FILES, failure);
    if (!proxy) {
        failures.add("the proxy with a low open-files limit did not start: " + failure);
        return;
    }
    watchdog.phase("descriptor limit");
    ClientBuffers buffers;
    std::string note;
    auto check = [&](const std::string& authority, std::uint64_t seed) {
        return asio::co_spawn(asio::make_strand(clients),
                              fresh_echo(targets.proxy, authority, random_plan(seed, 64 * 1024), buffers, note),
                              asio::use_future)
            .get();
    };
    // Leaves a pooled connection to this origin for the exchange at the limit, which has to manage
    // without a new one.
    failures.check(check(all.pooled.authority(), 1) == Verdict::Ok, "limited proxy: the first request failed: " + note);
    std::this_thread::sleep_for(100ms);
    long start_fds = proxy->descriptors();
    UpstreamHeld start_held = upstream_held({&all.pooled, &all.fresh});
    std::printf("open-files limit %llu; the proxy holds %ld descriptors after one request\n",
                static_cast<unsigned long long>(LOW_OPEN_FILES), start_fds);

    std::vector<tcp::socket> held;
    std::atomic<int> open_failures{0};
    // An upper bound that ends the loop even if the proxy shows no sign of its limit: a limit of
    // 100 would give 164.
    const int most = static_cast<int>(LOW_OPEN_FILES) + 64;
    // Opens four at a time with a pause, so the proxy can accept them and log before the next
    // look. The loop ends at the cap, at the first accept error, or once the proxy holds as many
    // descriptors as it may.
    while (static_cast<int>(held.size()) < most && proxy->lines_containing("accept error: ") == 0 &&
           proxy->descriptors() < static_cast<long>(LOW_OPEN_FILES)) {
        run_on(clients, open_more(targets.proxy, held, 4, open_failures));
        std::this_thread::sleep_for(20ms);
    }
    // One more, left waiting in the listen queue, makes the proxy's accept meet the limit.
    run_on(clients, open_more(targets.proxy, held, 1, open_failures));
    std::this_thread::sleep_for(300ms);
    long limit_fds = proxy->descriptors();
    std::uint64_t accept_errors = proxy->lines_containing("accept error: ");
    std::printf("%zu client connections open (%d failed to connect); the proxy holds %ld descriptors; "
                "\"accept error: \" lines: %llu\n",
                held.size(), open_failures.load(), limit_fds, static_cast<unsigned long long>(accept_errors));
    failures.check(accept_errors > 0, "limited proxy: no accept error was logged at the limit");
    failures.check(proxy->running(), "limited proxy: ended at the limit");

    // The exchanges run over connections already open, because at the limit the proxy could not
    // accept another.
    if (held.size() >= 2) {
        AtLimit at_limit;
        // Counted beforehand, so that only a line logged during the exchanges passes the
        // comparison below.
        std::uint64_t connect_lines = proxy->lines_containing("proxy error: client error (Connect)");
        run_on(clients, exchanges_at_limit(held, all.fresh.authority(), all.pooled.authority(), at_limit));
        std::this_thread::sleep_for(200ms);
        bool line_seen = proxy->lines_containing("proxy error: client error (Connect)") > connect_lines;
        std::printf("at the limit, a request to an origin not yet reached: status %d%s%s; "
                    "\"proxy error: client error (Connect)\" logged: %s\n",
                    at_limit.fresh_origin.status, at_limit.fresh_origin.failure ? ", " : "",
                    at_limit.fresh_origin.failure ? at_limit.fresh_origin.failure.message().c_str() : "",
                    line_seen ? "yes" : "no");
        // An origin without a pooled connection needs a new socket, which the full descriptor
        // table refuses; the client must get a 502 and the log the reason.
        failures.check(at_limit.fresh_origin.status == 502 && line_seen,
                       "limited proxy: no 502 with its Connect line at the limit");
        std::printf("at the limit, a checked request to an origin with a pooled connection: %s%s%s\n",
                    at_limit.pooled == Verdict::Ok ? "verified" : "failed", at_limit.pooled_note.empty() ? "" : ": ",
                    at_limit.pooled_note.c_str());
    } else {
        failures.add("limited proxy: too few connections were accepted to test at the limit");
    }

    run_on(clients, close_held(held));
    auto deadline = Clock::now() + SETTLE_LIMIT;
    // The same moving target as in settled_descriptors, here from the figures after one request.
    // It gives up at the deadline and leaves the verdict to the checks below.
    while (Clock::now() < deadline &&
           proxy->descriptors() > start_fds + upstream_held({&all.pooled, &all.fresh}).pooled - start_held.pooled) {
        std::this_thread::sleep_for(50ms);
    }
    // Counted only after the wait for the closes, since errors up to then belong to the full
    // table. A rise over the next 300 ms would mean that accept still fails with descriptors free.
    std::uint64_t errors_before = proxy->lines_containing("accept error: ");
    std::this_thread::sleep_for(300ms);
    std::uint64_t errors_after = proxy->lines_containing("accept error: ");
    Verdict resumed = check(all.fresh.authority(), 2);
    std::string resumed_note = note;
    std::string tunnel_note;
    // 1 << 20 bytes are 1 MiB. A tunnel needs a client and an upstream descriptor at once, so it
    // shows that both can be opened again.
    Verdict tunnel = asio::co_spawn(asio::make_strand(clients),
                                    bounded_tunnel(targets.proxy, all.echo.authority(), 1 << 20, tunnel_note),
                                    asio::use_future)
                         .get();
    long end_fds = proxy->descriptors();
    std::printf("connections closed: the proxy holds %ld descriptors; accept errors after that: %llu; "
                "a checked request to the new origin: %s%s; a 1 MiB tunnel: %s%s\n",
                end_fds, static_cast<unsigned long long>(errors_after - errors_before),
                resumed == Verdict::Ok ? "verified" : "FAILED ", resumed == Verdict::Ok ? "" : resumed_note.c_str(),
                tunnel == Verdict::Ok ? "verified" : "FAILED ", tunnel == Verdict::Ok ? "" : tunnel_note.c_str());
    failures.check(errors_after == errors_before, "limited proxy: accept errors go on after the connections closed");
    failures.check(resumed == Verdict::Ok, "limited proxy: service did not resume: " + resumed_note);
    failures.check(tunnel == Verdict::Ok, "limited proxy: no tunnel after the limit: " + tunnel_note);

    watchdog.phase("ending the proxy with a low open-files limit");
    failures.check(proxy->running(), "limited proxy: it is no longer running");
    failures.check(end_proxy(*proxy, "limited proxy"), "limited proxy: its end went wrong");
    std::printf("limited proxy standard error, %llu lines:\n", static_cast<unsigned long long>(proxy->line_count()));
    proxy->print_lines("  ");
}

}  // namespace proxy::load
