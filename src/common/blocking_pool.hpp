#pragma once

// The process's threads for calls that block, name lookups above all, so that no
// event-loop thread ever waits on one. Asio's own resolver runs the lookups of an
// execution context one after another on a single private thread; this pool runs
// up to BLOCKING_POOL_MAX_THREADS of them at once.
//
// A coroutine hands work over with run_blocking and resumes on its own executor.
// If the awaiting context shuts down first, the operation is abandoned with it, as
// Asio abandons its own: the job still runs to its end, and its result is dropped
// without touching the context that is gone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "common/async.hpp"

namespace proxy {

inline constexpr std::size_t BLOCKING_POOL_MAX_THREADS{512};
inline constexpr std::chrono::seconds BLOCKING_POOL_IDLE_TIMEOUT{10};

// Threads start when a job finds none idle, up to the maximum; jobs beyond it wait
// in arrival order. A thread with nothing to do for the idle timeout ends.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = BLOCKING_POOL_MAX_THREADS,
                          std::chrono::milliseconds idle_timeout = BLOCKING_POOL_IDLE_TIMEOUT);
    // Runs every queued job, then joins the threads. Never called on a pool thread.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The process's pool. It is never destroyed: at exit, threads may still be
    // blocked in a lookup, and they must not find their pool gone.
    static BlockingPool& shared();

    // The job runs on a pool thread and must not throw. It fails only when no
    // thread exists and none can be started; the job is then dropped unrun.
    error_code submit(std::function<void()> job);

    std::size_t thread_count() const;

private:
    using thread_list = std::list<std::thread>;

    error_code start_thread();
    void work(thread_list::iterator self);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable all_retired_;
    std::deque<std::function<void()>> jobs_;
    thread_list threads_;
    // Each retiring thread joins the one that retired before it, so only the last
    // is left for the destructor to join.
    std::thread last_retired_;
    // Threads waiting for a job or just started: each looks at the queue next.
    std::size_t idle_{0};
    bool stopping_{false};
};

namespace detail {

// One outstanding run_blocking. The first to claim it (the job's end, a
// cancellation, the shutdown of the awaiting context) completes or abandons it;
// the others leave it alone.
class BlockingOperationBase {
public:
    virtual ~BlockingOperationBase() = default;

    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

    // Destroys the handler without calling it, while the context shuts down.
    virtual void abandon() = 0;

private:
    std::atomic<bool> claimed_{false};
};

// The operations awaited on one execution context. It outlives the context, so a
// job that ends afterwards finds it closed and leaves the context alone.
class BlockingContextLink {
public:
    // False when the context has shut down already.
    bool attach(std::shared_ptr<BlockingOperationBase> operation);
    // For the awaiting side, which holds the context alive while it runs.
    void detach(BlockingOperationBase& operation);
    // Abandons every operation not claimed yet; the context is shutting down.
    void close();

    // For the job's end, on a pool thread. Unless the context has shut down or the
    // operation is claimed already, complete runs under the lock: the context
    // cannot shut down while the completion is being posted to it.
    template <class Complete>
    void finish(BlockingOperationBase& operation, Complete& complete)
    {
        std::shared_ptr<BlockingOperationBase> kept;  // released after the lock
        std::lock_guard lock(mutex_);
        if (!open_ || !operation.claim()) {
            return;
        }
        if (auto found = operations_.find(&operation); found != operations_.end()) {
            kept = std::move(found->second);
            operations_.erase(found);
        }
        complete();
    }

private:
    std::mutex mutex_;
    bool open_{true};
    std::unordered_map<BlockingOperationBase*, std::shared_ptr<BlockingOperationBase>> operations_;
};

// Ties a link to its context: the context's shutdown closes it.
class BlockingContextService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit BlockingContextService(asio::execution_context& context);

    std::shared_ptr<BlockingContextLink> link() const { return link_; }

private:
    void shutdown() override;

    std::shared_ptr<BlockingContextLink> link_;
};

// Runs on the awaiting executor: the slot is cleared there, before the coroutine
// resumes and the slot is used for its next operation.
template <class Handler, class Slot, class T>
struct BlockingCompletion {
    Handler handler;
    Slot slot;
    result<T> value;

    void operator()()
    {
        if (slot.is_connected()) {
            slot.clear();
        }
        std::move(handler)(std::move(value));
    }
};

template <class T, class Function, class Handler>
class BlockingOperation final
    : public BlockingOperationBase,
      public std::enable_shared_from_this<BlockingOperation<T, Function, Handler>> {
public:
    using executor_type = asio::associated_executor_t<Handler>;
    using slot_type = asio::associated_cancellation_slot_t<Handler>;

    BlockingOperation(Function function, Handler handler, std::shared_ptr<BlockingContextLink> link)
        : function_(std::move(function)),
          link_(std::move(link)),
          slot_(asio::get_associated_cancellation_slot(handler)),
          work_(std::in_place, asio::get_associated_executor(handler)),
          handler_(std::in_place, std::move(handler))
    {
    }

    // On the awaiting executor. The slot is set before the job is queued, so this
    // is the last touch of it here whatever the job does meanwhile.
    void start(BlockingPool& pool)
    {
        auto self = this->shared_from_this();
        if (!link_->attach(self)) {
            return;
        }
        if (slot_.is_connected()) {
            slot_.assign(CancelRequest{self});
        }
        if (error_code failed = pool.submit(Job{self}); failed && claim()) {
            link_->detach(*this);
            complete(result<T>(boost::system::in_place_error, failed));
        }
    }

    void abandon() override
    {
        handler_.reset();
        work_.reset();
    }

private:
    struct Job {
        std::shared_ptr<BlockingOperation> operation;
        void operator()() const { operation->run(); }
    };

    struct CancelRequest {
        std::shared_ptr<BlockingOperation> operation;
        void operator()(asio::cancellation_type_t type) const
        {
            if (type != asio::cancellation_type::none) {
                operation->cancel();
            }
        }
    };

    // On a pool thread.
    void run()
    {
        result<T> value = function_();
        auto deliver = [this, &value] { complete(std::move(value)); };
        link_->finish(*this, deliver);
    }

    // On the awaiting executor, from the slot. A job already running goes on; its
    // result finds the operation claimed and is dropped.
    void cancel()
    {
        if (!claim()) {
            return;
        }
        link_->detach(*this);
        complete(result<T>(boost::system::in_place_error, error_code(asio::error::operation_aborted)));
    }

    // Only by the claimant. Never calls the handler here: the coroutine resumes
    // through its own executor, never on a pool thread nor inside the slot.
    void complete(result<T> value)
    {
        BlockingCompletion<Handler, slot_type, T> completion{std::move(*handler_), slot_, std::move(value)};
        handler_.reset();
        asio::post(work_->get_executor(), std::move(completion));
        work_.reset();
    }

    Function function_;
    std::shared_ptr<BlockingContextLink> link_;
    slot_type slot_;
    std::optional<asio::executor_work_guard<executor_type>> work_;
    std::optional<Handler> handler_;
};

template <class T>
struct RunBlockingInitiation {
    template <class Handler, class Function>
    void operator()(Handler&& handler, Function&& function, BlockingPool* pool) const
    {
        using operation_type = BlockingOperation<T, std::decay_t<Function>, std::decay_t<Handler>>;
        auto executor = asio::get_associated_executor(handler);
        asio::execution_context& context = asio::query(executor, asio::execution::context);
        auto link = asio::use_service<BlockingContextService>(context).link();
        auto operation = std::make_shared<operation_type>(std::forward<Function>(function),
                                                          std::forward<Handler>(handler), std::move(link));
        operation->start(*pool);
    }
};

}  // namespace detail

// Calls function on a pool thread (it must not throw there) and resumes the
// awaiting coroutine on its own executor with its result. A cancellation through
// the coroutine's slot (a lost `||`, an emitted signal) ends the wait at once with
// operation_aborted; the slot must be used from the awaiting executor, as for any
// Asio operation.
// g++ 12: name a capturing lambda before `co_await run_blocking<T>(std::move(it))`.
template <class T, class F>
asio::awaitable<result<T>> run_blocking(F function, BlockingPool& pool = BlockingPool::shared())
{
    static_assert(std::is_convertible_v<std::invoke_result_t<F&>, result<T>>,
                  "the function must return result<T>");
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(result<T>)>(
        detail::RunBlockingInitiation<T>(), asio::use_awaitable, std::move(function), &pool);
}

}  // namespace proxy
