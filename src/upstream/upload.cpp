/*
 * Sends the rest of a request body to the origin in a coroutine of its own and records how that
 * ended. run writes the leftover bytes first, then repeatedly takes a piece, frames it and writes
 * it. finish is the one way out of Running, and it wakes wait_end by cancelling a timer. stop can
 * come in while run is suspended, so run looks at the state again after each wait before acting on
 * the result.
 */
#include "upstream/upload.hpp"

#include <array>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

namespace proxy {

// The timer is set never to expire in practice, so a wait on it ends by cancellation. Its executor
// comes from the member connection_, as the parameter has been moved from by then.
Upload::Upload(std::shared_ptr<UpstreamConnection> connection, RequestBody body, RequestFramer framer,
               std::string unsent)
    : connection_(std::move(connection)),
      body_(std::move(body)),
      framer_(framer),
      unsent_(std::move(unsent)),
      ended_(connection_->socket().get_executor(), asio::steady_timer::time_point::max())
{
}

void Upload::start()
{
    // The coroutine holds a shared_ptr to its Upload, which therefore outlives an owner that lets
    // go early. This needs the object to be in a shared_ptr already.
    asio::co_spawn(connection_->socket().get_executor(), run(shared_from_this()),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
}

void Upload::stop()
{
    if (state_ != State::Running) {
        return;
    }
    // The state changes before the signal, so the write it aborts finds Stopped and is not
    // recorded as Failed.
    finish(State::Stopped);
    cancel_.emit(asio::cancellation_type::terminal);
}

// Has to be called while the upload is Running, because finish looks at the pool just once.
void Upload::return_when_done(std::shared_ptr<UpstreamPool> pool)
{
    pool_ = std::move(pool);
}

asio::awaitable<void> Upload::wait_end()
{
    while (state_ == State::Running) {
        auto [ec] = co_await ended_.async_wait(use_nothrow);
        if (ec != asio::error::operation_aborted) {
            co_return;
        }
        // finish and a cancelled caller both end the wait with operation_aborted. This tells them
        // apart; without it a cancelled caller would go back to waiting.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return;
        }
    }
}

void Upload::finish(State state)
{
    state_ = state;
    ended_.cancel();
    // After a failure or a stop the origin may hold half a body, so the connection is not reused.
    // Pooling leaves connection_ null, so nothing may use it after finish(Done).
    if (state == State::Done && pool_) {
        connection_->keep_buffer_small();
        pool_->put_back(std::move(connection_));
    }
}

asio::awaitable<error_code> Upload::write(std::span<const asio::const_buffer> pieces)
{
    auto [ec, n] = co_await asio::async_write(connection_->socket(), pieces, use_nothrow);
    co_return ec;
}

asio::awaitable<void> Upload::run(std::shared_ptr<Upload> self)
{
    Upload& up = *self;
    if (!up.unsent_.empty()) {
        asio::const_buffer rest = asio::buffer(up.unsent_);
        error_code ec = co_await up.write(std::span<const asio::const_buffer>(&rest, 1));
        if (up.state_ == State::Running && ec) {
            up.finish(State::Failed);
        }
        // Swapping frees the storage, which clear() would keep for the rest of the upload.
        std::string().swap(up.unsent_);
    }
    // A piece read ahead without waiting: the end of a chunked body then goes out
    // with the last piece, not as a small write of its own.
    std::optional<result<asio::const_buffer>> next;
    while (up.state_ == State::Running && !up.framer_.ended()) {
        result<asio::const_buffer> piece = next ? std::move(*next) : co_await up.body_.read();
        next.reset();
        if (up.state_ != State::Running) {
            break;
        }
        if (!piece) {
            up.body_failed_ = true;
            up.finish(State::Failed);
            // The origin waits for a body that will not come: end the exchange on its side too.
            error_code ignored;
            up.connection_->socket().shutdown(tcp::socket::shutdown_both, ignored);
            break;
        }
        std::array<asio::const_buffer, 6> pieces;
        std::optional<ChunkLine> line;
        std::size_t count = up.framer_.frame(*piece, line, pieces);
        if (!up.framer_.ended()) {
            next = up.body_.try_read();
            // An empty piece is the end of the body, and its framing goes behind the entries
            // already filled. Data or an error stays in next for the following round.
            if (next && *next && (*next)->size() == 0) {
                next.reset();
                count += up.framer_.frame({}, line, std::span(pieces).subspan(count));
            }
        }
        if (count > 0) {
            error_code ec = co_await up.write(std::span<const asio::const_buffer>(pieces.data(), count));
            if (up.state_ != State::Running) {
                break;
            }
            if (ec) {
                up.finish(State::Failed);
                break;
            }
        }
    }
    if (up.state_ == State::Running) {
        up.finish(State::Done);
    }
    // Every piece has been written or given up: the client's connection may have its buffer back.
    up.body_ = RequestBody();
    up.connection_.reset();
}

}  // namespace proxy
