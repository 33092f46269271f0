/*
 * Passes one connection or error from a promise to a waiting coroutine, through a state both ends
 * share under a mutex. Whichever side comes first leaves its half there: settle() stores the
 * outcome when no waiter is registered, WaitInitiation stores the waiter when there is no outcome.
 * The second side takes that half, unlocks and resumes the waiter by a post to its executor. A
 * promise destroyed or overwritten unresolved settles with Canceled, so its waiter is not left
 * hanging.
 */
#include "http/upgrade.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "http/http_error.hpp"

namespace proxy {

// The waiting coroutine's handler, kept with its executor so that it is always
// resumed there, never on the resolving thread.
class UpgradeWaiter {
public:
    virtual ~UpgradeWaiter() = default;
    virtual void resume(result<UpgradedConnection> outcome) = 0;
};

namespace detail {
struct UpgradeState {
    std::mutex mutex;
    std::optional<result<UpgradedConnection>> outcome;
    std::unique_ptr<UpgradeWaiter> waiter;
    // Set by the first wait() and never cleared, so a second is refused even after the outcome was
    // taken.
    bool waited = false;
};
}  // namespace detail

namespace {

template <class Handler>
class PostingWaiter final : public UpgradeWaiter {
public:
    explicit PostingWaiter(Handler handler)
        : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_))
    {
    }

    void resume(result<UpgradedConnection> outcome) override
    {
        auto executor = work_.get_executor();
        asio::post(executor, asio::append(std::move(handler_), std::move(outcome)));
        work_.reset();
    }

private:
    // Declared before work_, whose initializer reads the executor from this member once the
    // parameter has been moved from.
    Handler handler_;
    // Counts as outstanding work, so that an io_context does not run dry and return while the
    // coroutine still waits.
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

struct WaitInitiation {
    std::shared_ptr<detail::UpgradeState> state;

    template <class Handler>
    void operator()(Handler handler) const
    {
        auto waiter = std::make_unique<PostingWaiter<std::decay_t<Handler>>>(std::move(handler));
        std::unique_lock lock(state->mutex);
        if (state->outcome) {
            auto outcome = std::move(*state->outcome);
            state->outcome.reset();
            lock.unlock();
            waiter->resume(std::move(outcome));
            return;
        }
        state->waiter = std::move(waiter);
    }
};

}  // namespace

UpgradedConnection::UpgradedConnection(tcp::socket socket, std::string prefix)
    : socket_(std::move(socket)), prefix_(std::move(prefix))
{
}

std::size_t UpgradedConnection::read_prefix(asio::mutable_buffer buffer)
{
    // With a 10-byte prefix and a 4-byte buffer, successive calls copy 4, 4 and 2 bytes.
    std::size_t n = std::min(buffer.size(), prefix_.size() - prefix_read_);
    std::memcpy(buffer.data(), prefix_.data() + prefix_read_, n);
    prefix_read_ += n;
    if (prefix_read_ == prefix_.size()) {
        // The swap frees the storage, which clear() would keep for the connection's lifetime.
        std::string().swap(prefix_);
        prefix_read_ = 0;
    }
    return n;
}

asio::awaitable<std::tuple<error_code, std::size_t>> UpgradedConnection::read_some(asio::mutable_buffer buffer)
{
    // The prefix arrived before anything still in the socket, so it has to be used up first to
    // keep the bytes in order.
    if (has_prefix()) {
        co_return std::tuple<error_code, std::size_t>{error_code{}, read_prefix(buffer)};
    }
    co_return co_await socket_.async_read_some(buffer, use_nothrow);
}

PendingUpgrade::PendingUpgrade(std::shared_ptr<detail::UpgradeState> state) : state_(std::move(state)) {}

asio::awaitable<result<UpgradedConnection>> PendingUpgrade::wait()
{
    if (!state_) {
        co_return make_error_code(HttpError::NoUpgrade);
    }
    {
        // The block ends the lock before the co_await below: the initiation locks the same mutex,
        // and the coroutine may resume on another thread.
        std::lock_guard lock(state_->mutex);
        if (state_->waited) {
            co_return make_error_code(HttpError::NoUpgrade);
        }
        state_->waited = true;
    }
    WaitInitiation initiation{state_};
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(result<UpgradedConnection>)>(
        std::move(initiation), asio::use_awaitable);
}

std::pair<UpgradePromise, PendingUpgrade> UpgradePromise::make()
{
    auto state = std::make_shared<detail::UpgradeState>();
    return {UpgradePromise(state), PendingUpgrade(state)};
}

UpgradePromise::UpgradePromise(std::shared_ptr<detail::UpgradeState> state) : state_(std::move(state)) {}

UpgradePromise& UpgradePromise::operator=(UpgradePromise&& other) noexcept
{
    if (this != &other) {
        // Whoever waits on the old state is told before it is let go.
        settle(make_error_code(HttpError::Canceled));
        state_ = std::move(other.state_);
    }
    return *this;
}

UpgradePromise::~UpgradePromise()
{
    settle(make_error_code(HttpError::Canceled));
}

void UpgradePromise::resolve(UpgradedConnection connection)
{
    settle(std::move(connection));
}

void UpgradePromise::settle(result<UpgradedConnection> outcome)
{
    if (!state_) {
        return;
    }
    // Taking the state makes the promise one-shot: after resolve(), the destructor's settle()
    // finds null and returns.
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (state->waiter) {
        auto waiter = std::move(state->waiter);
        lock.unlock();
        waiter->resume(std::move(outcome));
        return;
    }
    state->outcome.emplace(std::move(outcome));
}

}  // namespace proxy
