#pragma once

// The load's client tasks: verified requests and tunnels drawn from a shared counter,
// latency probes, idle connections, slow readers, and connections held at the
// descriptor limit. Each is bounded in time.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "load/clients.hpp"
#include "load/settings.hpp"

namespace proxy::load {

// What the load tasks share; counters only, each task keeps its own buffers.
struct LoadState {
    std::atomic<int> next{0};
    int total = 0;
    std::string authority;
    tcp::endpoint proxy;
    Clock::time_point deadline;
    std::uint64_t seed_base = 0;
    std::atomic<std::uint64_t> ok{0}, lost{0}, corrupted{0}, bytes{0};
    std::atomic<std::uint64_t> fresh{0}, chunked_requests{0}, chunked_replies{0};
    // Kept connections whose answer said the proxy closes them, unasked.
    std::atomic<std::uint64_t> closed_by_proxy{0};
    std::mutex mutex;
    std::vector<std::string> notes;

    void record(Verdict verdict, int index, const std::string& note)
    {
        if (verdict == Verdict::Ok) {
            ++ok;
            return;
        }
        ++(verdict == Verdict::Lost ? lost : corrupted);
        std::lock_guard lock(mutex);
        if (notes.size() < 10) {
            notes.push_back("request " + std::to_string(index) + ": " + note);
        }
    }
};

// Takes requests from the counter until all are taken or the deadline passes, on a kept
// connection or, as the plan says, on a new one.
asio::awaitable<void> load_worker(LoadState& state);

// One tunnel: the stream goes out and comes back through the echo origin.
struct TunnelState {
    std::atomic<int> next{0};
    int total = 0;
    std::uint64_t bytes = 0;
    std::string target;
    tcp::endpoint proxy;
    std::uint64_t seed_base = 0;
    std::atomic<std::uint64_t> ok{0}, lost{0}, corrupted{0}, moved{0};
    std::mutex mutex;
    std::vector<std::string> notes;

    void record(Verdict verdict, int index, const std::string& note)
    {
        if (verdict == Verdict::Ok) {
            ++ok;
            return;
        }
        ++(verdict == Verdict::Lost ? lost : corrupted);
        std::lock_guard lock(mutex);
        if (notes.size() < 10) {
            notes.push_back("tunnel " + std::to_string(index) + ": " + note);
        }
    }
};

// Takes tunnels from the counter until all are taken, each bounded by TUNNEL_LIMIT.
asio::awaitable<void> tunnel_worker(TunnelState& state);

// `count` small GETs one after another on one kept connection, each time in `out`
// (microseconds); a failure or a stall ends it and counts in `failures`.
asio::awaitable<void> bounded_latency(tcp::endpoint proxy, std::string request, int count, std::vector<double>& out,
                                      std::atomic<int>& failures);

// Opens sockets[first], sockets[first + step], ...: every other one after one request,
// all then left idle; failures counted, the whole bounded in time.
asio::awaitable<void> bounded_open_idle(tcp::endpoint proxy, std::string request,
                                        std::vector<std::optional<tcp::socket>>& sockets, std::size_t first,
                                        std::size_t step, std::atomic<int>& failures);

// Closed on the loop that made them.
asio::awaitable<void> close_all(std::vector<std::optional<tcp::socket>>& sockets);

// Sockets the proxy closed or wrote to while they should have stayed idle.
int idle_sockets_disturbed(std::vector<std::optional<tcp::socket>>& sockets);

// A GET of BIG_RESPONSE left unread until `resume`, then read whole and checked.
asio::awaitable<void> bounded_slow_reader(tcp::endpoint proxy, std::string authority, Clock::time_point resume,
                                          std::atomic<int>& verified, std::atomic<int>& failed);

// Opens up to `count` more client connections, one after another.
asio::awaitable<void> open_more(tcp::endpoint proxy, std::vector<tcp::socket>& held, int count, std::atomic<int>& failures);

// What the exchanges at the descriptor limit met.
struct AtLimit {
    Reply fresh_origin;        // a request whose origin needs a new connection
    Verdict pooled = Verdict::Lost;  // a checked request whose origin has a pooled one
    std::string pooled_note;
};

// Both on connections the proxy accepted before the limit was met.
asio::awaitable<void> exchanges_at_limit(std::vector<tcp::socket>& held, const std::string& fresh, const std::string& pooled,
                                         AtLimit& out);

// Closed on the loop that made them.
asio::awaitable<void> close_held(std::vector<tcp::socket>& held);

// One checked tunnel, its first block behind the head, bounded by TUNNEL_LIMIT.
asio::awaitable<Verdict> bounded_tunnel(tcp::endpoint proxy, std::string target, std::uint64_t bytes, std::string& note);

}  // namespace proxy::load
