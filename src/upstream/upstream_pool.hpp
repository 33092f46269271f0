#pragma once

// Idle upstream connections and the fetches waiting for one, per origin.
//
// Idle connections are kept per event loop. A fetch takes the most recently
// returned one of its own loop; only when its loop has none for the origin does
// it take one from another loop (most recent first there), whose socket then
// moves to the taker's loop. Each loop's lists have a mutex of their own that only
// such a steal contends, and a steal only tries it. The pool's own mutex guards
// the waiting fetches and the set of loops: a fetch takes it only when its own
// loop cannot serve it, a returned connection only when fetches wait. Where
// sockets cannot move between loops, nothing crosses: no steal, no hand-over.
// Locks are held for list operations only, never across a wait, and sockets are
// closed only after they are released.
//
// While idle, a connection is owned by the wait that watches it on its own loop,
// and the list only refers to it: so it is closed with its loop, whenever the
// pool itself goes. A steal cancels that wait, whose handler stays queued on the
// old loop and may drop the last reference after the socket has moved on: the
// socket is then closed on the old loop's thread. That is safe: holding the last
// reference, nothing else can use the socket, and closing it only deregisters it
// from the new loop's reactor, whose bookkeeping is locked (the loops keep their
// locking on).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/async.hpp"
#include "common/platform.hpp"
#include "upstream/origin_key.hpp"
#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_error.hpp"

namespace proxy {

inline constexpr std::chrono::seconds POOL_IDLE_TIMEOUT{90};

// A fetch waiting for a connection: one returned to the pool, or its own new one.
// Whatever settles it first is left in the slots and signalled once on `ready`.
struct PoolWaiter {
    explicit PoolWaiter(const executor& ex);

    asio::experimental::concurrent_channel<void(error_code)> ready;
    const asio::execution_context* loop;  // the fetch's own
    // Guarded by the pool's mutex.
    bool settled = false;
    std::shared_ptr<UpstreamConnection> handed;
    std::optional<UpstreamError> own_failure;
};

class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
public:
    using Clock = std::chrono::steady_clock;

    // `cross_loops`: whether an idle connection may serve a fetch on another loop.
    explicit UpstreamPool(Clock::duration idle_timeout = POOL_IDLE_TIMEOUT,
                          bool cross_loops = SOCKETS_MOVE_BETWEEN_LOOPS);

    // The most recently returned connection of the origin that is still open and
    // not expired, of the loop of `ex` first, marked reused; or null. Entries passed
    // over are dropped.
    std::shared_ptr<UpstreamConnection> take(const OriginKey& key, const executor& ex);

    // A connection ready for its next request: to the oldest waiting fetch of its
    // origin on its own loop, else on any loop, else to its loop's idle list, where
    // it is watched for the origin's close.
    void put_back(std::shared_ptr<UpstreamConnection> connection);

    void add_waiter(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter);
    // The waiter's own connect has ended. Unless something settled the waiter
    // first, the outcome is handed to it; a connection that comes too late joins
    // the pool, a failure that comes too late is dropped.
    void settle_own(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter,
                    result<std::shared_ptr<UpstreamConnection>, UpstreamError> outcome);
    // Settles the waiter as gone; returns what had been handed to it meanwhile.
    std::shared_ptr<UpstreamConnection> withdraw(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter);

    // For tests: idle connections of the origin on all loops, and the origins that
    // the pool keeps anything for.
    std::size_t idle_count(const OriginKey& key);
    std::size_t origin_count();

private:
    struct Idle {
        std::weak_ptr<UpstreamConnection> connection;
        std::uint64_t spell;
    };
    using IdleLists = std::unordered_map<OriginKey, std::vector<Idle>, OriginKeyHash>;  // oldest first
    struct Loop {
        const asio::execution_context* context = nullptr;
        std::size_t index = 0;
        std::mutex mutex;  // its own thread's, but for a steal from another loop
        IdleLists idle;
        // The node of the origin emptied last, reused for the next one listed: an
        // origin without idle connections keeps no state, and relisting allocates nothing.
        std::optional<IdleLists::node_type> spare;
        std::uint64_t next_spell = 0;
        std::atomic<std::size_t> listed{0};  // so that a steal passes an empty loop by
    };

    Loop& loop_of(const executor& ex);
    std::shared_ptr<UpstreamConnection> pop(Loop& loop, const OriginKey& key,
                                            std::vector<std::shared_ptr<UpstreamConnection>>& dropped);
    std::shared_ptr<UpstreamConnection> steal(const Loop& own, const OriginKey& key,
                                              std::vector<std::shared_ptr<UpstreamConnection>>& dropped);
    std::shared_ptr<PoolWaiter> hand_to_waiter(std::shared_ptr<UpstreamConnection>& connection);
    void list(Loop& loop, std::shared_ptr<UpstreamConnection> connection);
    void watch(Loop& loop, const std::shared_ptr<UpstreamConnection>& connection);
    void forget_if_idle(Loop& loop, const OriginKey& key, std::uint64_t spell);
    static void forget_origin(Loop& loop, IdleLists::iterator origin);
    void remove_waiter(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter);

    std::mutex mutex_;
    std::unordered_map<OriginKey, std::deque<std::shared_ptr<PoolWaiter>>, OriginKeyHash> waiters_;  // oldest first
    std::atomic<std::size_t> waiting_{0};  // entries in waiters_, read without the mutex
    std::atomic<std::size_t> listed_{0};   // idle entries of every loop, read without a mutex
    std::vector<std::unique_ptr<Loop>> loops_;
    Clock::duration idle_timeout_;
    bool cross_loops_;
    std::uint64_t serial_;  // tells this pool from one that has since taken its place
};

}  // namespace proxy
