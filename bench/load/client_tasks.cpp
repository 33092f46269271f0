/*
 * Coroutines that play the clients of a load run through a proxy: mixed echo requests, tunnels,
 * timed small GETs, idle connections, slow readers, and exchanges on connections held open. The
 * load and tunnel workers claim indexes from a counter in shared state and record a verdict for
 * each exchange; the other tasks report through references, which must outlive them. Limits work
 * by racing a task against a sleep with `||`: whichever finishes first cancels the other, and
 * outcome index 1 means the time ran out. Idle and held sockets live on in the caller's vector
 * until a closing task clears it.
 */
#include "load/client_tasks.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "load/http_text.hpp"
#include "load/origins.hpp"
#include "load/wire.hpp"

namespace proxy::load {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Small GETs, one after another on each of a few kept connections; microseconds each.
asio::awaitable<void> latency_worker(tcp::endpoint proxy, std::string request, int count, std::vector<double>& out,
                                     std::atomic<int>& failures)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (co_await connect_socket(socket, proxy)) {
        ++failures;
        co_return;
    }
    Wire wire(std::move(socket));
    std::vector<char> body(SMALL_BODY);
    for (int i = 0; i < count; ++i) {
        // The clock starts after the connect, so a sample covers only the write and the whole
        // reply, in microseconds.
        auto start = Clock::now();
        if (co_await write_all(wire.socket(), request)) {
            ++failures;
            co_return;
        }
        Reply reply = co_await read_reply(wire, body.data(), body.size());
        // The first bad reply ends the worker and adds one failure, however many requests were
        // left; samples already in `out` stay.
        if (reply.status != 200 || reply.failure || reply.body_size != SMALL_BODY) {
            ++failures;
            co_return;
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Idle client connections: each connects, every other one also sends one request
// and reads its reply, and then all stay open with nothing more sent.
asio::awaitable<void> open_idle(tcp::endpoint proxy, std::string request, std::vector<std::optional<tcp::socket>>& sockets,
                                std::size_t first, std::size_t step, std::atomic<int>& failures)
{
    std::vector<char> body(SMALL_BODY);
    // Openers share the vector by stride: with step 4, the one with first 1 fills slots 1, 5, 9
    // and so on. Different `first` values below `step` never touch the same slot, and the vector
    // must not be resized meanwhile.
    for (std::size_t i = first; i < sockets.size(); i += step) {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (co_await connect_socket(socket, proxy)) {
            ++failures;
            continue;
        }
        // Parity goes by slot, not by opener: with an even step, one opener's slots all make an
        // exchange or all stay silent.
        if (i % 2 == 1) {
            Wire wire(std::move(socket));
            if (co_await write_all(wire.socket(), request)) {
                ++failures;
                continue;
            }
            Reply reply = co_await read_reply(wire, body.data(), body.size());
            if (reply.status != 200 || reply.failure) {
                ++failures;
                continue;
            }
            // Taken back out of the Wire, which would otherwise close the connection at the end of
            // this block.
            socket = std::move(wire.socket());
        }
        // A slot whose connect or exchange failed stays empty, and idle_sockets_disturbed() passes
        // over it.
        sockets[i].emplace(std::move(socket));
    }
}

// Slow readers: large answers left unread for a while must not pile up in the proxy.
asio::awaitable<void> slow_reader(tcp::endpoint proxy, std::string authority, Clock::time_point resume,
                                  std::atomic<int>& verified, std::atomic<int>& failed)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (co_await connect_socket(socket, proxy)) {
        ++failed;
        co_return;
    }
    Wire wire(std::move(socket));
    if (co_await write_all(wire.socket(), request_head("GET", authority, "/big", ""))) {
        ++failed;
        co_return;
    }
    // Only the head is asked for here, so that the large body backs up behind this client until
    // `resume`.
    auto head = co_await wire.read_head();
    if (!head || status_of(*head) != 200 || field_value(*head, "content-length") != std::to_string(BIG_RESPONSE)) {
        ++failed;
        co_return;
    }
    // An absolute time, so readers given the same `resume` start draining together however long
    // their connects took; a time already past does not wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, resume);
    (void)co_await timer.async_wait(use_nothrow);
    // The origin sends its filler block over and over.
    std::vector<char> block(STREAM_BLOCK);
    const std::vector<char>& filler = filler_bytes();
    // Whole blocks are read, so BIG_RESPONSE must be a multiple of STREAM_BLOCK, or the last read
    // would wait for bytes beyond the body. The vectors' sizes are compared too, so the filler
    // must be exactly one block long.
    for (std::uint64_t at = 0; at < BIG_RESPONSE; at += block.size()) {
        if (co_await wire.read_exact(block.data(), block.size()) || block != filler) {
            ++failed;
            co_return;
        }
    }
    ++verified;
}

}  // namespace

asio::awaitable<void> load_worker(LoadState& state)
{
    ClientBuffers buffers;
    // Empty until a plan first needs a kept connection, and again after that connection is
    // dropped; plans marked fresh leave it untouched.
    std::optional<Wire> kept;
    std::string previous;  // the last exchange on the kept connection
    int index;
    // The index is claimed before either check, so `next` ends above `total`: with 4 workers and a
    // total of 100 it can reach 104. An index claimed after the deadline is neither run nor
    // recorded.
    while ((index = state.next++) < state.total && Clock::now() < state.deadline) {
        // The seed comes from the index, not from the worker, so it does not matter which worker
        // picks up an exchange.
        Plan plan = random_plan(state.seed_base + 0x10ad0000u + static_cast<std::uint64_t>(index), MAX_BODY);
        state.fresh += plan.fresh ? 1 : 0;
        state.chunked_requests += plan.chunked_request ? 1 : 0;
        state.chunked_replies += plan.chunked_reply ? 1 : 0;
        std::string note;
        Verdict verdict;
        if (plan.fresh) {
            verdict = co_await fresh_echo(state.proxy, state.authority, plan, buffers, note);
        } else {
            if (!kept) {
                tcp::socket socket(co_await asio::this_coro::executor);
                if (auto ec = co_await connect_socket(socket, state.proxy)) {
                    state.record(Verdict::Lost, index, "connect: " + ec.message());
                    continue;
                }
                kept.emplace(std::move(socket));
                previous = "none";
            }
            // A kept connection the proxy closed after a keep-alive answer, before this request.
            pollfd wait{kept->socket().native_handle(), POLLIN | POLLRDHUP, 0};
            // A zero timeout makes this a glance, not a wait. The result only adds to the note of
            // a failed exchange; the request is sent either way.
            bool gone_before = ::poll(&wait, 1, 0) > 0;
            auto outcome = co_await (echo_exchange(*kept, state.authority, plan, buffers, note) || sleep_for(EXCHANGE_LIMIT));
            verdict = outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
            if (outcome.index() == 1) {
                // Replaces whatever the cancelled exchange had put in the note.
                note = "no reply within " + std::to_string(EXCHANGE_LIMIT.count()) + " s";
            }
            if (verdict != Verdict::Ok) {
                note += std::string(gone_before ? "; the proxy had ended the connection before it" : "") +
                        "; this request: " + plan_text(plan) + "; the one before on the connection: " + previous;
                // After a failure the position in the byte stream is unknown, so the next kept
                // plan must start on a new connection.
                kept.reset();
            } else if (kept->closing()) {
                // The exchange itself succeeded; the connection is dropped here so that the next
                // request is not sent into one that is ending.
                ++state.closed_by_proxy;
                kept.reset();
            } else {
                previous = plan_text(plan);
            }
        }
        if (verdict == Verdict::Ok) {
            state.bytes += plan.size;
        }
        // Plans on a kept connection had their text added above if they failed, so only fresh ones
        // get it here.
        state.record(verdict, index, note + (plan.fresh ? " (new connection; " + plan_text(plan) + ")" : " (kept connection)"));
    }
}

asio::awaitable<void> tunnel_worker(TunnelState& state)
{
    int index;
    // There is no overall deadline here: TUNNEL_LIMIT bounds each tunnel, so a worker may take
    // that long for every index it claims.
    while ((index = state.next++) < state.total) {
        std::string note;
        auto outcome = co_await (tunnel_exchange(state.proxy, state.target, state.bytes, state.seed_base + 0x7e550000u + static_cast<std::uint64_t>(index),
                                                 index % 2 == 1, note) ||
                                 sleep_for(TUNNEL_LIMIT));
        Verdict verdict = outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
        if (outcome.index() == 1) {
            note = "not done within " + std::to_string(TUNNEL_LIMIT.count()) + " s";
        }
        if (verdict == Verdict::Ok) {
            // Counts twice the tunnel's size, so a tunnel of 1,000 bytes adds 2,000; a failed one
            // adds nothing.
            state.moved += state.bytes * 2;
        }
        state.record(verdict, index, note);
    }
}

asio::awaitable<void> bounded_latency(tcp::endpoint proxy, std::string request, int count, std::vector<double>& out,
                                      std::atomic<int>& failures)
{
    // The limit covers all `count` requests together, not each one. A worker that failed by itself
    // finishes as index 0, so its failure is not counted twice.
    auto outcome = co_await (latency_worker(proxy, std::move(request), count, out, failures) || sleep_for(EXCHANGE_LIMIT * 2));
    if (outcome.index() == 1) {
        ++failures;
    }
}

asio::awaitable<void> bounded_open_idle(tcp::endpoint proxy, std::string request,
                                        std::vector<std::optional<tcp::socket>>& sockets, std::size_t first,
                                        std::size_t step, std::atomic<int>& failures)
{
    // One limit for the opener's whole share of slots; sockets stored before the cut-off stay open
    // in the vector.
    auto outcome = co_await (open_idle(proxy, std::move(request), sockets, first, step, failures) || sleep_for(120s));
    if (outcome.index() == 1) {
        ++failures;
    }
}

asio::awaitable<void> close_all(std::vector<std::optional<tcp::socket>>& sockets)
{
    // Runs only once the coroutine is awaited or spawned, so the sockets close on the executor
    // that runs it. The vector is left with no slots, so count disturbed sockets before this.
    sockets.clear();
    co_return;
}

int idle_sockets_disturbed(std::vector<std::optional<tcp::socket>>& sockets)
{
    int disturbed = 0;
    for (auto& socket : sockets) {
        if (!socket) {
            continue;
        }
        pollfd wait{socket->native_handle(), POLLIN | POLLRDHUP, 0};
        // An idle connection should have nothing to report, so readable data, the far side's close
        // and a failed poll all count as disturbed.
        if (::poll(&wait, 1, 0) != 0) {
            ++disturbed;
        }
    }
    return disturbed;
}

asio::awaitable<void> bounded_slow_reader(tcp::endpoint proxy, std::string authority, Clock::time_point resume,
                                          std::atomic<int>& verified, std::atomic<int>& failed)
{
    // The limit includes the wait for `resume`, which must therefore leave enough time to drain
    // the body.
    auto outcome = co_await (slow_reader(proxy, std::move(authority), resume, verified, failed) || sleep_for(TUNNEL_LIMIT));
    if (outcome.index() == 1) {
        ++failed;
    }
}

asio::awaitable<void> open_more(tcp::endpoint proxy, std::vector<tcp::socket>& held, int count, std::atomic<int>& failures)
{
    for (int i = 0; i < count; ++i) {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (co_await connect_socket(socket, proxy)) {
            ++failures;
            // A failed connect is not retried, so `held` may grow by fewer than `count`.
            continue;
        }
        held.push_back(std::move(socket));
    }
}

asio::awaitable<void> exchanges_at_limit(std::vector<tcp::socket>& held, const std::string& fresh, const std::string& pooled,
                                         AtLimit& out)
{
    // Needs at least two sockets in `held`. Each is borrowed for its exchange and put back in its
    // slot, so no new connection to the proxy is opened while it is at its limit.
    Wire first(std::move(held[0]));
    std::vector<char> body(STREAM_BLOCK);
    if (auto ec = co_await write_all(first.socket(), request_head("GET", fresh, "/small", ""))) {
        out.fresh_origin.failure = ec;
    } else {
        auto outcome = co_await (read_reply(first, body.data(), body.size()) || sleep_for(FAULT_LIMIT));
        if (outcome.index() == 0) {
            out.fresh_origin = std::move(std::get<0>(outcome));
        } else {
            out.fresh_origin.failure = asio::error::timed_out;
        }
    }
    held[0] = std::move(first.socket());
    Wire second(std::move(held[1]));
    ClientBuffers buffers;
    // A fixed seed, so this plan does not depend on a run's seed base.
    Plan plan = random_plan(0x11a17, 64 * 1024);
    auto outcome = co_await (echo_exchange(second, pooled, plan, buffers, out.pooled_note) || sleep_for(FAULT_LIMIT));
    // A timeout becomes Lost, with nothing added to `pooled_note` to tell it from other losses.
    out.pooled = outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
    held[1] = std::move(second.socket());
}

asio::awaitable<void> close_held(std::vector<tcp::socket>& held)
{
    held.clear();
    co_return;
}

asio::awaitable<Verdict> bounded_tunnel(tcp::endpoint proxy, std::string target, std::uint64_t bytes, std::string& note)
{
    auto outcome = co_await (tunnel_exchange(proxy, std::move(target), bytes, 0x7e55, true, note) || sleep_for(TUNNEL_LIMIT));
    // A timeout is folded into Lost here as well, and `note` keeps whatever the exchange had
    // written.
    co_return outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
}

}  // namespace proxy::load
