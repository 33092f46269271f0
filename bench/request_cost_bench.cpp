// What one forwarded request costs a proxy: its system calls by kind, its malloc calls
// and its CPU time, each divided by the requests the origin served. Small GETs on kept
// connections and with a new connection per request (the client sends
// `Connection: close`), at 1, 64 and 256 client connections, through the proxy binary
// it starts and through any peer proxy named on the command line. It prints one
// table; it asserts nothing.
//
//   request_cost_bench [--cpus LIST|none] [--seconds S] [--origin-port P] [NAME=HOST:PORT ...]
//
//   --cpus         the proxy binary's cores (default: the first four usable cores); the
//                  origin runs on up to four of the others and the clients on the rest.
//                  A peer keeps the cores it was started on. "none" pins nothing.
//   --seconds      length of each pass (default 3); every cell runs two passes
//   --origin-port  the origin's port on 127.0.0.1 (default 18081, where the peers'
//                  reverse proxy forwards)
//   NAME=HOST:PORT a peer proxy on a loopback address, measured beside ours; its
//                  processes are the ones that hold the listening socket
//
// Each cell runs twice: once untraced, for requests per second and CPU time (utime and
// stime from procfs), and once under `perf stat` over the proxy's processes, counting
// the syscalls:sys_enter_* tracepoints and a uprobe on glibc's malloc
// (probe_libc:malloc, added with `perf probe` when missing). Tracing slows the proxy,
// which is why the CPU time comes from the untraced pass. Where perf, tracefs or the
// uprobe is missing, those columns print as "-" and a note says why.
//
// The proxy binary listens on port 18000, which must be free. All traffic stays on
// loopback, and every pass, connection and wait is bounded in time.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_figures.hpp"
#include "bench_process.hpp"
#include "common/async.hpp"
#include "http_load.hpp"

namespace proxy {
namespace {

using namespace proxy::bench;

inline constexpr std::uint16_t DEFAULT_ORIGIN_PORT{18081};
inline constexpr std::string_view SMALL_PATH{"/bytes/100"};
inline constexpr int CONNECTION_COUNTS[] = {1, 64, 256};
inline constexpr std::chrono::seconds PERF_LIMIT{10};
// A kind of system call gets a column of its own once some cell makes this many per request.
inline constexpr double KIND_COLUMN_FLOOR{0.05};
inline constexpr std::string_view SYSCALL_EVENTS{"syscalls:sys_enter_*"};
inline constexpr std::string_view MALLOC_EVENT{"probe_libc:malloc"};
inline constexpr std::string_view TRACEFS{"/sys/kernel/tracing"};

struct Options {
    std::optional<std::vector<int>> proxy_cpus;
    bool pin = true;
    std::chrono::seconds pass{3};
    std::uint16_t origin_port = DEFAULT_ORIGIN_PORT;
    std::vector<std::pair<std::string, tcp::endpoint>> peers;
};

struct Target {
    std::string name;
    tcp::endpoint address;
    std::vector<pid_t> pids;
};

double cpu_seconds(const std::vector<pid_t>& pids)
{
    double sum = 0;
    for (pid_t pid : pids) {
        sum += process_cpu_seconds(pid);
    }
    return sum;
}

// The inode of the socket listening on `address`, from /proc/net/tcp or tcp6.
std::optional<unsigned long> listening_inode(const tcp::endpoint& address)
{
    std::string wanted;
    char hex[64];
    if (address.address().is_v4()) {
        // The kernel prints the address as the 32-bit word in host order.
        in_addr raw{};
        ::inet_pton(AF_INET, address.address().to_string().c_str(), &raw);
        std::snprintf(hex, sizeof hex, "%08X:%04X", raw.s_addr, address.port());
    } else {
        auto bytes = address.address().to_v6().to_bytes();
        std::string text;
        for (std::size_t word = 0; word < 4; ++word) {
            char part[9];
            std::snprintf(part, sizeof part, "%02X%02X%02X%02X", bytes[word * 4 + 3], bytes[word * 4 + 2],
                          bytes[word * 4 + 1], bytes[word * 4]);
            text += part;
        }
        std::snprintf(hex, sizeof hex, "%s:%04X", text.c_str(), address.port());
    }
    wanted = hex;
    std::ifstream table(address.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode &&
            local == wanted && state == "0A") {
            return inode;
        }
    }
    return std::nullopt;
}

// Every process that holds the socket listening on `address`: a proxy with worker
// processes shares one listening socket among them.
std::vector<pid_t> processes_listening_on(const tcp::endpoint& address)
{
    std::vector<pid_t> pids;
    auto inode = listening_inode(address);
    if (!inode) {
        return pids;
    }
    std::string wanted = "socket:[" + std::to_string(*inode) + "]";
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = process.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(fd.path(), link_ec).string() == wanted) {
                pids.push_back(std::stoi(name));
                break;
            }
        }
    }
    return pids;
}

// Runs a command to its end with its output thrown away; its exit status, or -1.
int run_quietly(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The glibc that a process has mapped, where the malloc uprobe goes.
std::string libc_of(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::size_t at = line.find('/');
        if (at != std::string::npos && line.find("/libc.so", at) != std::string::npos) {
            return line.substr(at);
        }
    }
    return {};
}

// What this machine lets the benchmark count, and why not where it cannot.
struct Counting {
    bool syscalls = false;
    bool mallocs = false;
    std::vector<std::string> notes;
};

Counting find_counting(pid_t proxy)
{
    Counting counting;
    if (run_quietly({"perf", "--version"}) != 0) {
        counting.notes.push_back("no perf (apt-get install linux-perf): system calls and malloc calls not counted");
        return counting;
    }
    std::string tracefs(TRACEFS);
    if (!exists(tracefs + "/events/syscalls")) {
        counting.notes.push_back("no syscall tracepoints under " + tracefs +
                                 " (mount -t tracefs nodev " + tracefs + "): system calls and malloc calls not counted");
        return counting;
    }
    counting.syscalls = true;
    if (!exists(tracefs + "/events/probe_libc/malloc")) {
        std::string libc = libc_of(proxy);
        // The uprobe stays defined after the run: it costs nothing while no one records it.
        if (libc.empty() || run_quietly({"perf", "probe", "-x", libc, "--add", "malloc"}) != 0) {
            counting.notes.push_back("no uprobe on malloc (perf probe -x <libc.so.6> --add malloc failed): malloc calls "
                                     "not counted");
            return counting;
        }
    }
    counting.mallocs = true;
    return counting;
}

// `perf stat` over some processes, its events enabled and disabled through its control
// descriptors, so that only the load between the two is counted.
class PerfCounter {
public:
    static std::unique_ptr<PerfCounter> start(const std::vector<pid_t>& pids, bool mallocs, std::string& failure);
    ~PerfCounter() { finish(); }
    PerfCounter(const PerfCounter&) = delete;
    PerfCounter& operator=(const PerfCounter&) = delete;

    bool enable() { return command("enable"); }
    bool disable() { return command("disable"); }
    // Ends perf and reads its counts, by event name without the "syscalls:sys_enter_" prefix.
    std::map<std::string, double> finish();

private:
    PerfCounter() = default;
    bool command(std::string_view word);

    pid_t pid_ = -1;
    int control_ = -1;
    int ack_ = -1;
    std::string output_;
};

std::unique_ptr<PerfCounter> PerfCounter::start(const std::vector<pid_t>& pids, bool mallocs, std::string& failure)
{
    std::string pid_list;
    for (pid_t pid : pids) {
        pid_list += (pid_list.empty() ? "" : ",") + std::to_string(pid);
    }
    std::unique_ptr<PerfCounter> counter(new PerfCounter());
    std::string name = (std::filesystem::temp_directory_path() / "request_cost_perf_XXXXXX").string();
    int file = ::mkstemp(name.data());
    if (file < 0) {
        failure = "no temporary file";
        return nullptr;
    }
    ::close(file);
    counter->output_ = name;
    int control[2];
    int ack[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0) {
        failure = "pipe failed";
        return nullptr;
    }
    // perf reads commands on descriptor 3 and acknowledges them on 4.
    std::vector<std::string> words = {"perf", "stat", "-x,", "--no-big-num", "-D", "-1", "--control", "fd:3,4",
                                      "-o", counter->output_, "-e", std::string(SYSCALL_EVENTS)};
    if (mallocs) {
        words.insert(words.end(), {"-e", std::string(MALLOC_EVENT)});
    }
    words.insert(words.end(), {"-p", pid_list});
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        failure = "fork failed";
        return nullptr;
    }
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::dup2(control[0], 3);
        ::dup2(ack[1], 4);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(control[0]);
    ::close(ack[1]);
    counter->pid_ = pid;
    counter->control_ = control[1];
    counter->ack_ = ack[0];
    return counter;
}

bool PerfCounter::command(std::string_view word)
{
    std::string line = std::string(word) + "\n";
    if (::write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return false;
    }
    // perf answers once its events are open and switched; opening hundreds of
    // tracepoints on every thread takes a while.
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + PERF_LIMIT;
    while (answer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{ack_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char bytes[16];
        ssize_t n = ::read(ack_, bytes, sizeof bytes);
        if (n <= 0) {
            return false;
        }
        answer.append(bytes, static_cast<std::size_t>(n));
    }
    return answer.starts_with("ack");
}

std::map<std::string, double> PerfCounter::finish()
{
    std::map<std::string, double> counts;
    if (pid_ <= 0) {
        return counts;
    }
    end_child(pid_, SIGINT, PERF_LIMIT);
    pid_ = -1;
    ::close(control_);
    ::close(ack_);
    // Lines of "count,unit,event,..."; "<not counted>" where a thread never ran.
    std::ifstream file(output_);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ',');) {
            fields.push_back(field);
        }
        if (fields.size() < 3) {
            continue;
        }
        double count = 0;
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), count);
        std::string event = fields[2];
        if (event.starts_with("syscalls:sys_enter_")) {
            event = event.substr(std::strlen("syscalls:sys_enter_"));
        } else if (event == MALLOC_EVENT) {
            event = "malloc";
        } else {
            continue;
        }
        counts[event] += count;
    }
    std::filesystem::remove(output_);
    return counts;
}

enum class Load { KeepAlive, NewConnection };

struct Pass {
    std::uint64_t served = 0;
    std::uint64_t answered = 0;  // responses the clients read whole
    std::uint64_t reconnects = 0;  // kept connections the proxy ended, opened again
    double seconds = 0;
    double cpu_seconds = 0;
    int failed = 0;
    std::string failure;
};

// `connections` client tasks of one kind for `length`, between start_counting() and
// stop_counting(); the requests the origin served meanwhile, and the proxy's CPU time.
template <class Start, class Stop>
Pass run_pass(asio::io_context& clients, const Route& route, Load load, int connections, std::chrono::seconds length,
              const std::atomic<std::uint64_t>& served, const std::vector<pid_t>& pids, Start start_counting,
              Stop stop_counting)
{
    std::vector<Tally> tallies(static_cast<std::size_t>(connections));
    std::string request =
        route.request("GET", SMALL_PATH, load == Load::NewConnection ? "Connection: close\r\n" : "");
    if (!start_counting()) {
        Pass pass;
        pass.failed = connections;
        pass.failure = "perf did not start counting";
        return pass;
    }
    std::uint64_t served_before = served.load();
    double cpu_before = cpu_seconds(pids);
    auto start = Clock::now();
    auto deadline = start + length;
    std::vector<std::future<void>> futures;
    for (Tally& tally : tallies) {
        asio::awaitable<void> task = load == Load::KeepAlive ? keep_alive_loop(route, request, deadline, tally)
                                                             : new_connection_loop(route, request, deadline, tally);
        futures.push_back(
            asio::co_spawn(asio::make_strand(clients), bounded(std::move(task), deadline, tally), asio::use_future));
    }
    for (auto& future : futures) {
        if (future.wait_until(deadline + HANG_GRACE) != std::future_status::ready) {
            std::fprintf(stderr, "request_cost_bench: a client task did not end in time; giving up\n");
            std::_Exit(1);
        }
        future.get();
    }
    Pass pass;
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pass.cpu_seconds = cpu_seconds(pids) - cpu_before;
    pass.served = served.load() - served_before;
    stop_counting();
    for (Tally& tally : tallies) {
        pass.answered += tally.requests;
        pass.reconnects += tally.reconnects;
        // A request cut off by the deadline is no failure.
        if (tally.failure && !(tally.failure == asio::error::timed_out && tally.requests > 0)) {
            ++pass.failed;
            if (pass.failure.empty()) {
                pass.failure = tally.failure.message();
            }
        }
    }
    return pass;
}

struct Row {
    std::string target;
    Load load;
    int connections;
    Pass plain;
    std::optional<Pass> counted;
    std::map<std::string, double> counts;  // per served request of the counted pass

    double per_request(std::string_view kind) const
    {
        auto found = counts.find(std::string(kind));
        return found == counts.end() ? 0 : found->second;
    }
    double syscalls() const
    {
        double sum = 0;
        for (const auto& [kind, count] : counts) {
            sum += kind == "malloc" ? 0 : count;
        }
        return sum;
    }
};

Row measure(asio::io_context& clients, const Target& target, const tcp::endpoint& origin, Load load, int connections,
            const Options& options, const Counting& counting, const std::atomic<std::uint64_t>& served)
{
    Route route{origin, target.address};
    Row row{target.name, load, connections, {}, std::nullopt, {}};
    row.plain = run_pass(
        clients, route, load, connections, options.pass, served, target.pids, [] { return true; }, [] {});
    if (!counting.syscalls) {
        return row;
    }
    std::string failure;
    auto perf = PerfCounter::start(target.pids, counting.mallocs, failure);
    if (!perf) {
        row.counted = Pass{};
        row.counted->failure = "perf: " + failure;
        return row;
    }
    row.counted = run_pass(
        clients, route, load, connections, options.pass, served, target.pids, [&] { return perf->enable(); },
        [&] { perf->disable(); });
    std::map<std::string, double> counts = perf->finish();
    if (row.counted->served > 0) {
        for (auto& [kind, count] : counts) {
            row.counts[kind] = count / static_cast<double>(row.counted->served);
        }
    }
    return row;
}

std::optional<tcp::endpoint> parse_endpoint(std::string_view text)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string host(text.substr(0, colon));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::uint16_t port = 0;
    std::string_view port_text = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    error_code address_ec;
    auto address = asio::ip::make_address(host, address_ec);
    // Loopback only: the benchmark never sends load anywhere else.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || address_ec ||
        !address.is_loopback()) {
        return std::nullopt;
    }
    return tcp::endpoint(address, port);
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (!word.starts_with("--")) {
            std::size_t equals = word.find('=');
            auto address = equals == std::string_view::npos ? std::nullopt : parse_endpoint(word.substr(equals + 1));
            if (!address || equals == 0) {
                return std::nullopt;
            }
            options.peers.emplace_back(std::string(word.substr(0, equals)), *address);
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        std::string_view value = argv[++i];
        std::optional<long> number = positive_number(value);
        if (word == "--cpus") {
            if (!read_cpus_option(value, options.pin, options.proxy_cpus)) {
                return std::nullopt;
            }
        } else if (word == "--seconds" && number) {
            options.pass = std::chrono::seconds(*number);
        } else if (word == "--origin-port" && number && *number < 65536) {
            options.origin_port = static_cast<std::uint16_t>(*number);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

void print_table(const std::vector<Row>& rows, const Counting& counting)
{
    // The kinds worth a column, most frequent first; the rest add up in "other".
    std::map<std::string, double> peak;
    std::map<std::string, double> total;
    for (const Row& row : rows) {
        for (const auto& [kind, count] : row.counts) {
            if (kind != "malloc") {
                peak[kind] = std::max(peak[kind], count);
                total[kind] += count;
            }
        }
    }
    std::vector<std::string> kinds;
    for (const auto& [kind, count] : peak) {
        if (count >= KIND_COLUMN_FLOOR) {
            kinds.push_back(kind);
        }
    }
    std::sort(kinds.begin(), kinds.end(), [&](const std::string& a, const std::string& b) { return total[a] > total[b]; });

    std::printf("| proxy | requests | conns | req/s | CPU us per req | malloc per req | syscalls per req |");
    for (const std::string& kind : kinds) {
        std::printf(" %s |", kind.c_str());
    }
    std::printf(" other |\n|---|---|---:|---:|---:|---:|---:|");
    for (std::size_t i = 0; i <= kinds.size(); ++i) {
        std::printf("---:|");
    }
    std::printf("\n");
    auto cell = [](bool measured, double value, int decimals) { return measured ? grouped(value, decimals) : "-"; };
    for (const Row& row : rows) {
        const Pass& plain = row.plain;
        double served = static_cast<double>(plain.served);
        bool counted = row.counted && row.counted->served > 0 && row.counted->failed == 0;
        std::printf("| %s | %s | %d | %s | %s | %s | %s |", row.target.c_str(),
                    row.load == Load::KeepAlive ? "keep-alive" : "new connection", row.connections,
                    cell(plain.seconds > 0, served / plain.seconds, 0).c_str(),
                    cell(plain.served > 0, plain.cpu_seconds * 1e6 / served, 1).c_str(),
                    cell(counted && counting.mallocs, row.per_request("malloc"), 2).c_str(),
                    cell(counted, row.syscalls(), 2).c_str());
        double listed = 0;
        for (const std::string& kind : kinds) {
            listed += row.per_request(kind);
            std::printf(" %s |", cell(counted, row.per_request(kind), 2).c_str());
        }
        std::printf(" %s |\n", cell(counted, std::max(0.0, row.syscalls() - listed), 2).c_str());
    }
    for (const Row& row : rows) {
        std::string where = row.target + ", " + (row.load == Load::KeepAlive ? "keep-alive" : "new connection") + ", " +
                            std::to_string(row.connections) + " conns";
        if (row.plain.failed > 0) {
            std::printf("note: %s: %d client tasks failed; first: %s\n", where.c_str(), row.plain.failed,
                        row.plain.failure.c_str());
        }
        if (row.counted && (row.counted->failed > 0 || row.counted->served == 0)) {
            std::printf("note: %s, counted pass: %d client tasks failed; first: %s\n", where.c_str(), row.counted->failed,
                        row.counted->failure.c_str());
        }
        if (row.plain.reconnects > 0) {
            std::printf("note: %s: the proxy ended %s kept connections, which were opened again\n", where.c_str(),
                        grouped(static_cast<double>(row.plain.reconnects)).c_str());
        }
        if (row.plain.answered != row.plain.served) {
            std::printf("note: %s: the origin served %s requests, the clients read %s answers\n", where.c_str(),
                        grouped(static_cast<double>(row.plain.served)).c_str(),
                        grouped(static_cast<double>(row.plain.answered)).c_str());
        }
    }
    for (const std::string& note : counting.notes) {
        std::printf("note: %s\n", note.c_str());
    }
}

int run(const Options& options)
{
    std::vector<int> usable = usable_cpus();
    std::vector<int> proxy_cpus = proxy_cores(options.pin, options.proxy_cpus, usable);
    auto [origin_cpus, client_cpus] = split_load_cores(cores_besides(usable, proxy_cpus));

    raise_open_file_limit();
    // Started before this process has any thread, and pinned before it has its own.
    auto proxy = start_proxy_for("request_cost_bench", proxy_cpus);
    if (!proxy) {
        return 1;
    }
    if (options.pin) {
        pin_to(client_cpus);
    }

    asio::io_context origin_io(static_cast<int>(origin_cpus.size()));
    asio::io_context client_io(static_cast<int>(client_cpus.size()));
    auto origin_work = asio::make_work_guard(origin_io);
    auto client_work = asio::make_work_guard(client_io);
    tcp::acceptor acceptor(origin_io);
    tcp::endpoint origin(asio::ip::address_v4::loopback(), options.origin_port);
    error_code listen_ec;
    acceptor.open(origin.protocol(), listen_ec);
    if (!listen_ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), listen_ec);
        acceptor.bind(origin, listen_ec);
    }
    if (!listen_ec) {
        acceptor.listen(4096, listen_ec);
    }
    if (listen_ec) {
        std::fprintf(stderr, "request_cost_bench: the origin cannot listen on %s: %s\n",
                     (origin.address().to_string() + ":" + std::to_string(origin.port())).c_str(),
                     listen_ec.message().c_str());
        return 1;
    }
    std::atomic<std::uint64_t> served{0};
    asio::co_spawn(origin_io, origin_accept_loop(acceptor, origin_io, served), asio::detached);
    std::vector<std::thread> origin_threads = run_pinned(origin_io, origin_cpus.size(), origin_cpus, options.pin);
    std::vector<std::thread> client_threads = run_pinned(client_io, client_cpus.size(), client_cpus, options.pin);

    std::vector<Target> targets{{"ours", tcp::endpoint(asio::ip::address_v4::loopback(), PROXY_PORT), {proxy->pid()}}};
    for (const auto& [name, address] : options.peers) {
        Target peer{name, address, processes_listening_on(address)};
        if (peer.pids.empty()) {
            std::printf("note: %s: nothing listens on %s:%u; left out\n", name.c_str(),
                        address.address().to_string().c_str(), address.port());
            continue;
        }
        targets.push_back(std::move(peer));
    }
    Counting counting = find_counting(proxy->pid());
    std::printf("request_cost_bench: proxy pid %d on cores %s (%ld threads); origin on 127.0.0.1:%u, cores %s; clients "
                "on cores %s; %lld s per pass\n",
                proxy->pid(), proxy_cpus.empty() ? "all, unpinned" : cpu_list_text(proxy_cpus).c_str(),
                proxy->threads(), options.origin_port, cpu_list_text(origin_cpus).c_str(),
                cpu_list_text(client_cpus).c_str(), static_cast<long long>(options.pass.count()));
    for (const Target& target : targets) {
        std::string pids;
        for (pid_t pid : target.pids) {
            pids += (pids.empty() ? "" : ",") + std::to_string(pid);
        }
        std::printf("%s: %s:%u, processes %s\n", target.name.c_str(), target.address.address().to_string().c_str(),
                    target.address.port(), pids.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);

    std::vector<Row> rows;
    for (const Target& target : targets) {
        for (Load load : {Load::KeepAlive, Load::NewConnection}) {
            for (int connections : CONNECTION_COUNTS) {
                rows.push_back(measure(client_io, target, origin, load, connections, options, counting, served));
                const Row& row = rows.back();
                std::fprintf(stderr, "%s, %s, %d conns: %s req/s, %.1f us CPU, %.2f syscalls, %.2f mallocs per request\n",
                             row.target.c_str(), load == Load::KeepAlive ? "keep-alive" : "new connection",
                             connections,
                             grouped(row.plain.seconds > 0 ? static_cast<double>(row.plain.served) / row.plain.seconds : 0)
                                 .c_str(),
                             row.plain.served > 0 ? row.plain.cpu_seconds * 1e6 / static_cast<double>(row.plain.served) : 0,
                             row.syscalls(), row.per_request("malloc"));
            }
        }
    }
    print_table(rows, counting);

    error_code ignored;
    acceptor.close(ignored);
    origin_work.reset();
    client_work.reset();
    origin_io.stop();
    client_io.stop();
    join_all(origin_threads);
    join_all(client_threads);
    proxy->stop_and_print_errors();
    return 0;
}

}  // namespace
}  // namespace proxy

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto options = proxy::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: request_cost_bench [--cpus LIST|none] [--seconds S] [--origin-port P] "
                             "[NAME=HOST:PORT ...] (peers on loopback addresses only)\n");
        return 2;
    }
    return proxy::run(*options);
}
