#pragma once

// Idle upstream connections and the fetches waiting for one, per origin. One mutex
// guards both; it is held for list operations only, never across a wait, and
// sockets are closed only after it is released. A fetch on any event loop may take
// a connection that another loop returned: the connection moves to the taker.
// While idle, a connection is owned by the wait that watches it on its own loop,
// and the list only refers to it: so it is closed with its loop, whenever the
// pool itself goes.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/async.hpp"
#include "upstream/origin_key.hpp"
#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_error.hpp"

namespace proxy {

inline constexpr std::chrono::seconds POOL_IDLE_TIMEOUT{90};

// A fetch waiting for a connection: one returned to the pool, or its own new one.
// Whatever settles it first is left in the slots and signalled once on `ready`.
struct PoolWaiter {
    explicit PoolWaiter(const executor& ex) : ready(ex, 1) {}

    asio::experimental::concurrent_channel<void(error_code)> ready;
    // Guarded by the pool's mutex.
    bool settled = false;
    std::shared_ptr<UpstreamConnection> handed;
    std::optional<UpstreamError> own_failure;
};

class UpstreamPool : public std::enable_shared_from_this<UpstreamPool> {
public:
    using Clock = std::chrono::steady_clock;

    explicit UpstreamPool(Clock::duration idle_timeout = POOL_IDLE_TIMEOUT) : idle_timeout_(idle_timeout) {}

    // The most recently returned connection of the origin that is still open and
    // not expired, marked reused, or null. Entries passed over are dropped. Where
    // sockets cannot move between loops, only connections of `loop` are taken.
    std::shared_ptr<UpstreamConnection> take(const OriginKey& key, const executor& loop);

    // A connection ready for its next request: to the oldest waiting fetch of its
    // origin (of its own loop where sockets cannot move), or to the idle list, where it is watched for the origin's close.
    void put_back(std::shared_ptr<UpstreamConnection> connection);

    void add_waiter(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter);
    // The waiter's own connect has ended. Unless something settled the waiter
    // first, the outcome is handed to it; a connection that comes too late joins
    // the pool, a failure that comes too late is dropped.
    void settle_own(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter,
                    result<std::shared_ptr<UpstreamConnection>, UpstreamError> outcome);
    // Settles the waiter as gone; returns what had been handed to it meanwhile.
    std::shared_ptr<UpstreamConnection> withdraw(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter);

    // For tests.
    std::size_t idle_count(const OriginKey& key);

private:
    struct Idle {
        std::weak_ptr<UpstreamConnection> connection;
        const UpstreamConnection* address;
        std::uint64_t spell;
    };
    struct Origin {
        std::vector<Idle> idle;  // oldest first
        std::deque<std::shared_ptr<PoolWaiter>> waiters;  // oldest first
    };

    void watch(const std::shared_ptr<UpstreamConnection>& connection);
    void forget_if_idle(const OriginKey& key, const UpstreamConnection* connection, std::uint64_t spell);
    static void remove_waiter(Origin& origin, const std::shared_ptr<PoolWaiter>& waiter);

    std::mutex mutex_;
    std::unordered_map<OriginKey, Origin, OriginKeyHash> origins_;
    Clock::duration idle_timeout_;
    std::uint64_t next_spell_ = 0;
};

}  // namespace proxy
