#include "upstream/upstream_pool.hpp"

#include <algorithm>

#include "common/platform.hpp"

namespace proxy {
namespace {

const asio::execution_context* context_of(const executor& ex)
{
    return &asio::query(ex, asio::execution::context);
}

// Each thread's last loop lookup, so that a loop finds its own lists without the
// pool's mutex. The serial tells a pool from a later one at the same address.
struct LoopCache {
    std::uint64_t pool = 0;
    const asio::execution_context* context = nullptr;
    void* loop = nullptr;
};
thread_local LoopCache cached_loop;
std::atomic<std::uint64_t> next_pool_serial{0};

void stop_watching(std::vector<std::shared_ptr<UpstreamConnection>>& connections)
{
    // The watch ends; its handler lets go of the connection, which then closes.
    for (auto& connection : connections) {
        error_code ignored;
        connection->socket().cancel(ignored);
    }
    connections.clear();
}

}  // namespace

PoolWaiter::PoolWaiter(const executor& ex) : ready(ex, 1), loop(context_of(ex)) {}

UpstreamPool::UpstreamPool(Clock::duration idle_timeout, bool cross_loops)
    : idle_timeout_(idle_timeout), cross_loops_(cross_loops), serial_(++next_pool_serial)
{
}

UpstreamPool::Loop& UpstreamPool::loop_of(const executor& ex)
{
    const asio::execution_context* context = context_of(ex);
    if (cached_loop.pool == serial_ && cached_loop.context == context) {
        return *static_cast<Loop*>(cached_loop.loop);
    }
    Loop* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (auto& known : loops_) {
            if (known->context == context) {
                loop = known.get();
                break;
            }
        }
        if (!loop) {
            loops_.push_back(std::make_unique<Loop>());
            loop = loops_.back().get();
            loop->context = context;
            loop->index = loops_.size() - 1;
        }
    }
    cached_loop = LoopCache{serial_, context, loop};
    return *loop;
}

std::shared_ptr<UpstreamConnection> UpstreamPool::take(const OriginKey& key, const executor& ex)
{
    Loop& own = loop_of(ex);
    std::vector<std::shared_ptr<UpstreamConnection>> dropped;
    for (;;) {
        std::shared_ptr<UpstreamConnection> taken;
        {
            std::lock_guard lock(own.mutex);
            taken = pop(own, key, dropped);
        }
        if (!taken && cross_loops_) {
            taken = steal(own, key, dropped);
        }
        stop_watching(dropped);
        if (!taken) {
            return nullptr;
        }
        error_code ignored;
        taken->socket().cancel(ignored);
        if (taken->idle_and_open()) {
            taken->reused = true;
            taken->probed = true;
            return taken;
        }
    }
}

// Under the loop's mutex.
std::shared_ptr<UpstreamConnection> UpstreamPool::pop(Loop& loop, const OriginKey& key,
                                                      std::vector<std::shared_ptr<UpstreamConnection>>& dropped)
{
    auto found = loop.idle.find(key);
    if (found == loop.idle.end()) {
        return nullptr;
    }
    std::vector<Idle>& idle = found->second;
    std::shared_ptr<UpstreamConnection> taken;
    Clock::time_point now = Clock::now();
    while (!idle.empty() && !taken) {
        std::shared_ptr<UpstreamConnection> last = idle.back().connection.lock();
        idle.pop_back();
        loop.listed.fetch_sub(1, std::memory_order_relaxed);
        listed_.fetch_sub(1, std::memory_order_relaxed);
        if (!last) {
            continue;  // its loop has gone
        }
        if (now - last->idle_since > idle_timeout_) {
            dropped.push_back(std::move(last));
            continue;
        }
        taken = std::move(last);
    }
    if (idle.empty()) {
        forget_origin(loop, found);
    }
    return taken;
}

std::shared_ptr<UpstreamConnection> UpstreamPool::steal(const Loop& own, const OriginKey& key,
                                                        std::vector<std::shared_ptr<UpstreamConnection>>& dropped)
{
    // Nothing idle on any other loop: no lock to take. A count read a moment late only
    // means a connect where a steal might have served, or a look that finds nothing.
    if (listed_.load(std::memory_order_relaxed) <= own.listed.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    std::size_t count = loops_.size();
    for (std::size_t step = 1; step <= count; ++step) {
        Loop& other = *loops_[(own.index + step) % count];
        if (&other == &own || other.listed.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        // A loop at work on its lists is passed by: connecting beats waiting for it.
        std::unique_lock held(other.mutex, std::try_to_lock);
        if (!held) {
            continue;
        }
        if (auto taken = pop(other, key, dropped)) {
            return taken;
        }
    }
    return nullptr;
}

void UpstreamPool::forget_origin(Loop& loop, IdleLists::iterator origin)
{
    auto node = loop.idle.extract(origin);
    if (!loop.spare) {
        loop.spare = std::move(node);
    }
}

void UpstreamPool::put_back(std::shared_ptr<UpstreamConnection> connection)
{
    // Not probed here: the watch below meets a close at once, and a taker probes anyway.
    if (!connection->socket().is_open() || !connection->buffer().empty()) {
        return;
    }
    if (waiting_.load() > 0) {
        if (auto waiter = hand_to_waiter(connection)) {
            // A waiter whose wait was cancelled refuses the signal; it then takes what it
            // was handed when it withdraws.
            (void)waiter->ready.try_send(error_code{});
            return;
        }
    }
    Loop& loop = loop_of(connection->socket().get_executor());
    list(loop, std::move(connection));
}

std::shared_ptr<PoolWaiter> UpstreamPool::hand_to_waiter(std::shared_ptr<UpstreamConnection>& connection)
{
    const asio::execution_context* context = context_of(connection->socket().get_executor());
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(connection->key());
    if (found == waiters_.end()) {
        return nullptr;
    }
    // A waiter on the connection's own loop first, since it takes the socket as it is;
    // the others have connects of their own under way.
    auto& queue = found->second;
    auto chosen = queue.end();
    for (auto at = queue.begin(); at != queue.end(); ++at) {
        if ((*at)->settled) {
            continue;
        }
        if ((*at)->loop == context) {
            chosen = at;
            break;
        }
        if (chosen == queue.end() && cross_loops_) {
            chosen = at;
        }
    }
    if (chosen == queue.end()) {
        return nullptr;
    }
    std::shared_ptr<PoolWaiter> waiter = std::move(*chosen);
    queue.erase(chosen);
    waiting_.fetch_sub(1);
    if (queue.empty()) {
        waiters_.erase(found);
    }
    waiter->settled = true;
    connection->reused = true;
    waiter->handed = std::move(connection);
    return waiter;
}

void UpstreamPool::list(Loop& loop, std::shared_ptr<UpstreamConnection> connection)
{
    std::lock_guard lock(loop.mutex);
    auto found = loop.idle.find(connection->key());
    if (found == loop.idle.end()) {
        if (loop.spare) {
            loop.spare->key() = connection->key();
            found = loop.idle.insert(std::move(*loop.spare)).position;
            loop.spare.reset();
        } else {
            found = loop.idle.try_emplace(connection->key()).first;
        }
    }
    connection->idle_since = Clock::now();
    connection->idle_spell = ++loop.next_spell;
    // Watched before it is listed, while it is still ours alone.
    watch(loop, connection);
    found->second.push_back(Idle{connection, connection->idle_spell});
    loop.listed.fetch_add(1, std::memory_order_relaxed);
    listed_.fetch_add(1, std::memory_order_relaxed);
}

void UpstreamPool::watch(Loop& loop, const std::shared_ptr<UpstreamConnection>& connection)
{
    std::weak_ptr<UpstreamPool> pool = weak_from_this();
    Loop* owner_loop = &loop;
    std::uint64_t spell = connection->idle_spell;
    // Bytes, an end or an error while idle all end the connection; a cancelled wait
    // means it was taken. The handler owns the connection while it waits. A peeking
    // receive rather than a readiness wait: Asio re-arms the socket in epoll for every
    // wait, while a receive after a read that drained the socket costs no system call.
    auto watched = [pool, owner_loop, connection, spell](const error_code& ec, std::size_t) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (auto owner = pool.lock()) {
            owner->forget_if_idle(*owner_loop, connection->key(), spell);
        }
    };
    connection->socket().async_receive(connection->watch_buffer(), tcp::socket::message_peek, std::move(watched));
}

void UpstreamPool::forget_if_idle(Loop& loop, const OriginKey& key, std::uint64_t spell)
{
    std::lock_guard lock(loop.mutex);
    auto found = loop.idle.find(key);
    if (found == loop.idle.end()) {
        return;
    }
    std::vector<Idle>& idle = found->second;
    auto entry = std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.spell == spell; });
    if (entry == idle.end()) {
        return;
    }
    idle.erase(entry);
    loop.listed.fetch_sub(1, std::memory_order_relaxed);
    listed_.fetch_sub(1, std::memory_order_relaxed);
    if (idle.empty()) {
        forget_origin(loop, found);
    }
}

void UpstreamPool::add_waiter(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter)
{
    std::lock_guard lock(mutex_);
    waiters_[key].push_back(waiter);
    waiting_.fetch_add(1);
}

// Under the pool's mutex.
void UpstreamPool::remove_waiter(const OriginKey& key, const std::shared_ptr<PoolWaiter>& waiter)
{
    auto found = waiters_.find(key);
    if (found == waiters_.end()) {
        return;
    }
    auto& queue = found->second;
    auto entry = std::find(queue.begin(), queue.end(), waiter);
    if (entry != queue.end()) {
        queue.erase(entry);
        waiting_.fetch_sub(1);
    }
    if (queue.empty()) {
        waiters_.erase(found);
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
            remove_waiter(key, waiter);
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
    remove_waiter(key, waiter);
    return std::move(waiter->handed);
}

std::size_t UpstreamPool::idle_count(const OriginKey& key)
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (auto& loop : loops_) {
        std::lock_guard held(loop->mutex);
        auto found = loop->idle.find(key);
        if (found != loop->idle.end()) {
            count += static_cast<std::size_t>(std::count_if(found->second.begin(), found->second.end(),
                                                            [](const Idle& i) { return !i.connection.expired(); }));
        }
    }
    return count;
}

std::size_t UpstreamPool::origin_count()
{
    std::lock_guard lock(mutex_);
    std::size_t count = waiters_.size();
    for (auto& loop : loops_) {
        std::lock_guard held(loop->mutex);
        count += loop->idle.size();
    }
    return count;
}

}  // namespace proxy
