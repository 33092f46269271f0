#include "upstream/upstream_pool.hpp"

#include <algorithm>

#include "common/platform.hpp"

namespace proxy {

namespace {

// Where sockets cannot move between loops, a connection serves only fetches of its own loop.
bool may_serve(UpstreamConnection& connection, const executor& loop)
{
    return SOCKETS_MOVE_BETWEEN_LOOPS || connection.socket().get_executor() == loop;
}

}  // namespace

std::shared_ptr<UpstreamConnection> UpstreamPool::take(const OriginKey& key, const executor& loop)
{
    for (;;) {
        std::vector<std::shared_ptr<UpstreamConnection>> dropped;
        std::shared_ptr<UpstreamConnection> taken;
        {
            std::lock_guard lock(mutex_);
            auto found = origins_.find(key);
            if (found == origins_.end()) {
                return nullptr;
            }
            auto& idle = found->second.idle;
            Clock::time_point now = Clock::now();
            for (std::size_t i = idle.size(); i-- > 0;) {
                std::shared_ptr<UpstreamConnection> last = idle[i].connection.lock();
                if (last && !may_serve(*last, loop)) {
                    continue;
                }
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                if (!last) {
                    continue;  // its loop has gone
                }
                if (now - last->idle_since > idle_timeout_) {
                    dropped.push_back(std::move(last));
                    continue;
                }
                taken = std::move(last);
                break;
            }
            if (idle.empty() && found->second.waiters.empty()) {
                origins_.erase(found);
            }
        }
        // The watch ends here; its handler finds the connection gone from the list and
        // lets go of it. The dropped ones close once that has happened.
        for (auto& connection : dropped) {
            error_code ignored;
            connection->socket().cancel(ignored);
        }
        dropped.clear();
        if (!taken) {
            return nullptr;
        }
        error_code ignored;
        taken->socket().cancel(ignored);
        if (taken->idle_and_open()) {
            taken->reused = true;
            taken->mark_checked();
            return taken;
        }
    }
}

void UpstreamPool::put_back(std::shared_ptr<UpstreamConnection> connection)
{
    if (!connection->idle_and_open()) {
        return;
    }
    std::shared_ptr<PoolWaiter> handed_to;
    {
        std::lock_guard lock(mutex_);
        Origin& origin = origins_[connection->key()];
        for (auto waiter = origin.waiters.begin(); waiter != origin.waiters.end();) {
            if (!(*waiter)->settled && !may_serve(*connection, (*waiter)->ready.get_executor())) {
                ++waiter;
                continue;
            }
            handed_to = std::move(*waiter);
            waiter = origin.waiters.erase(waiter);
            if (!handed_to->settled) {
                handed_to->settled = true;
                connection->reused = true;
                handed_to->handed = std::move(connection);
                break;
            }
            handed_to.reset();
        }
        if (!handed_to) {
            connection->idle_since = Clock::now();
            connection->idle_spell = ++next_spell_;
            // Watched before it is listed, while it is still ours alone.
            watch(connection);
            origin.idle.push_back(Idle{connection, connection.get(), connection->idle_spell});
        }
    }
    if (handed_to) {
        // A waiter whose wait was cancelled refuses the signal; it then takes what it
        // was handed when it withdraws.
        (void)handed_to->ready.try_send(error_code{});
    }
}

void UpstreamPool::watch(const std::shared_ptr<UpstreamConnection>& connection)
{
    std::weak_ptr<UpstreamPool> pool = weak_from_this();
    std::uint64_t spell = connection->idle_spell;
    // Bytes, an end or an error while idle all end the connection; a cancelled wait
    // means it was taken. The handler owns the connection while it waits.
    connection->socket().async_wait(tcp::socket::wait_read, [pool, connection, spell](const error_code& ec) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (auto owner = pool.lock()) {
            owner->forget_if_idle(connection->key(), connection.get(), spell);
        }
    });
}

void UpstreamPool::forget_if_idle(const OriginKey& key, const UpstreamConnection* connection, std::uint64_t spell)
{
    std::lock_guard lock(mutex_);
    auto found = origins_.find(key);
    if (found == origins_.end()) {
        return;
    }
    auto& idle = found->second.idle;
    auto entry = std::find_if(idle.begin(), idle.end(),
                              [&](const Idle& i) { return i.address == connection && i.spell == spell; });
    if (entry != idle.end()) {
        idle.erase(entry);
    }
}

void UpstreamPool::add_waiter(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter)
{
    std::lock_guard lock(mutex_);
    origins_[key].waiters.push_back(waiter);
}

void UpstreamPool::remove_waiter(Origin& origin, const std::shared_ptr<PoolWaiter>& waiter)
{
    auto found = std::find(origin.waiters.begin(), origin.waiters.end(), waiter);
    if (found != origin.waiters.end()) {
        origin.waiters.erase(found);
    }
}

void UpstreamPool::settle_own(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter,
                              result<std::shared_ptr<UpstreamConnection>, UpstreamError> outcome)
{
    bool delivered = false;
    {
        std::lock_guard lock(mutex_);
        if (!waiter->settled) {
            waiter->settled = true;
            if (outcome) {
                waiter->handed = std::move(*outcome);
            } else {
                waiter->own_failure = outcome.error();
            }
            auto found = origins_.find(key);
            if (found != origins_.end()) {
                remove_waiter(found->second, waiter);
            }
            delivered = true;
        }
    }
    if (delivered) {
        (void)waiter->ready.try_send(error_code{});
        return;
    }
    if (outcome) {
        // The fetch was served by a returned connection: this one joins the pool.
        put_back(std::move(*outcome));
    }
}

std::shared_ptr<UpstreamConnection> UpstreamPool::withdraw(const OriginKey& key,
                                                           const std::shared_ptr<PoolWaiter>& waiter)
{
    std::lock_guard lock(mutex_);
    waiter->settled = true;
    auto found = origins_.find(key);
    if (found != origins_.end()) {
        remove_waiter(found->second, waiter);
    }
    return std::move(waiter->handed);
}

std::size_t UpstreamPool::idle_count(const OriginKey& key)
{
    std::lock_guard lock(mutex_);
    auto found = origins_.find(key);
    if (found == origins_.end()) {
        return 0;
    }
    return static_cast<std::size_t>(std::count_if(found->second.idle.begin(), found->second.idle.end(),
                                                  [](const Idle& i) { return !i.connection.expired(); }));
}

}  // namespace proxy
