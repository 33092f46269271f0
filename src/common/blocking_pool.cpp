#include "common/blocking_pool.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace proxy {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout)
{
}

BlockingPool::~BlockingPool()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    job_ready_.notify_all();
    all_retired_.wait(lock, [this] { return threads_.empty(); });
    std::thread last = std::move(last_retired_);
    lock.unlock();
    // The last thread to retire joined its predecessor, and so on down the line.
    if (last.joinable()) {
        last.join();
    }
}

BlockingPool& BlockingPool::shared()
{
    static BlockingPool* const pool = new BlockingPool();
    return *pool;
}

error_code BlockingPool::submit(std::function<void()> job)
{
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
        job_ready_.notify_one();
    }
    // Idle threads count until they take a job, woken or just started, so only a
    // job in the queue beyond their number needs a new thread.
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
        return {};
    }
    error_code failed = start_thread();
    if (failed && threads_.empty()) {
        dropped = std::move(jobs_.back());
        jobs_.pop_back();
        return failed;
    }
    // With a thread left, the job waits for it instead.
    return {};
}

std::size_t BlockingPool::thread_count() const
{
    std::lock_guard lock(mutex_);
    return threads_.size();
}

// Called with the lock held; the new thread takes the lock before it looks at its
// own entry, so the entry is complete by then. Until it runs, it counts as idle:
// it looks at the queue first, so a job arriving meanwhile needs no other thread.
error_code BlockingPool::start_thread()
{
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
        *self = std::thread(&BlockingPool::work, this, self);
    } catch (const std::system_error& e) {
        threads_.erase(self);
        return error_code(e.code().value(), boost::system::system_category());
    }
    ++idle_;
    return {};
}

void BlockingPool::work(thread_list::iterator self)
{
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    --idle_;  // counted from its start
    auto idle_until = clock::now() + idle_timeout_;
    // A thread whose wait timed out still looks at the queue first: a job may have
    // been counted on it in the meantime.
    while (!jobs_.empty() || (!stopping_ && clock::now() < idle_until)) {
        if (jobs_.empty()) {
            ++idle_;
            job_ready_.wait_until(lock, idle_until);
            --idle_;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
        idle_until = clock::now() + idle_timeout_;
    }

    std::thread predecessor = std::move(*self);
    threads_.erase(self);
    std::swap(predecessor, last_retired_);
    if (threads_.empty()) {
        all_retired_.notify_all();
    }
    lock.unlock();
    // It has released the lock and has nothing left to do but end.
    if (predecessor.joinable()) {
        predecessor.join();
    }
}

namespace detail {

asio::execution_context::id BlockingContextService::id;

BlockingContextService::BlockingContextService(asio::execution_context& context)
    : asio::execution_context::service(context), link_(std::make_shared<BlockingContextLink>())
{
}

void BlockingContextService::shutdown()
{
    link_->close();
}

bool BlockingContextLink::attach(std::shared_ptr<BlockingOperationBase> operation)
{
    std::lock_guard lock(mutex_);
    if (!open_) {
        return false;
    }
    BlockingOperationBase* key = operation.get();
    operations_.emplace(key, std::move(operation));
    return true;
}

void BlockingContextLink::detach(BlockingOperationBase& operation)
{
    std::shared_ptr<BlockingOperationBase> kept;  // released after the lock
    std::lock_guard lock(mutex_);
    if (auto found = operations_.find(&operation); found != operations_.end()) {
        kept = std::move(found->second);
        operations_.erase(found);
    }
}

void BlockingContextLink::close()
{
    std::unordered_map<BlockingOperationBase*, std::shared_ptr<BlockingOperationBase>> outstanding;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        outstanding.swap(operations_);
    }
    // Outside the lock: a handler's destructor may start or end other operations.
    for (auto& [key, operation] : outstanding) {
        if (operation->claim()) {
            operation->abandon();
        }
    }
}

}  // namespace detail
}  // namespace proxy
