#include "tunnel/copy_stream.hpp"

#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/errc.hpp>

namespace proxy {
namespace {

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// A socket or a system that cannot splice: the user-space path serves instead.
bool splice_refused(const error_code& ec)
{
    return ec == boost::system::errc::invalid_argument || ec == boost::system::errc::function_not_supported;
}

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// Counts rounds of ready reads and writes; spent once every RELAY_BUDGET rounds.
class Budget {
public:
    bool spent()
    {
        if (--left_ != 0) {
            return false;
        }
        left_ = RELAY_BUDGET;
        return true;
    }

private:
    unsigned left_ = RELAY_BUDGET;
};

enum class Stage {
    Prefix,  // ends once the bytes behind the CONNECT head are written out
    ToEnd,   // ends at the reader's end of stream
};

// The user-space path, RELAY_BUFFER_SIZE bytes at a time. It reads the prefix first,
// then what a pipe still holds when splicing was refused (its write end closed), then
// the socket.
asio::awaitable<result<void>> portable_copy(RelaySource& from, tcp::socket& to, Stage stage,
                                            std::optional<RelayPipe>& held, std::uint64_t& total)
{
    auto buffer = std::make_unique_for_overwrite<char[]>(RELAY_BUFFER_SIZE);
    std::size_t written = 0;  // next byte to write
    std::size_t filled = 0;   // end of the valid bytes
    bool ended = false;       // the stage has read all it will
    Budget budget;

    // Reads into the free space once, without waiting; false on a read error.
    auto read_ahead = [&](error_code& failure) {
        if (ended || filled == RELAY_BUFFER_SIZE) {
            return true;
        }
        if (stage == Stage::Prefix && !from.has_prefix()) {
            ended = true;
            return true;
        }
        asio::mutable_buffer space(buffer.get() + filled, RELAY_BUFFER_SIZE - filled);
        error_code ec;
        if (held) {
            std::size_t n = held->read(space, ec);
            if (ec) {
                failure = ec;
                return false;
            }
            if (n > 0) {
                filled += n;
                return true;
            }
            held.reset();
        }
        std::size_t n = from.try_read(space, ec);
        if (ec == asio::error::eof) {
            ended = true;
            return true;
        }
        if (would_block(ec)) {
            return true;
        }
        if (ec) {
            failure = ec;
            return false;
        }
        filled += n;
        return true;
    };

    for (;;) {
        if (budget.spent()) {
            // Deferred, not posted: the direction goes to the back of its own thread's
            // queue instead of waking another worker.
            auto executor = co_await asio::this_coro::executor;
            co_await asio::defer(executor, asio::use_awaitable);
        }
        error_code failure;
        if (!read_ahead(failure)) {
            co_return failure;
        }
        if (written == filled) {
            if (ended) {
                co_return result<void>{};
            }
            auto [ec] = co_await from.socket().async_wait(tcp::socket::wait_read, use_nothrow);
            if (ec) {
                co_return ec;
            }
            continue;
        }
        while (written < filled) {
            error_code ec;
            std::size_t n = to.write_some(asio::buffer(buffer.get() + written, filled - written), ec);
            if (would_block(ec)) {
                // While the writer is full, fill the buffer further so the next write carries more.
                if (!read_ahead(failure)) {
                    co_return failure;
                }
                auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
                if (wait_ec) {
                    co_return wait_ec;
                }
                continue;
            }
            if (ec) {
                co_return ec;
            }
            if (n == 0) {
                co_return make_error_code(boost::system::errc::broken_pipe);
            }
            written += n;
            total += n;
        }
        written = filled = 0;
    }
}

// Refused: a socket cannot splice, or no pipe can be had (out of descriptors).
enum class Spliced { ToTheEnd, Refused };

result<Spliced> ended_by(error_code ec)
{
    if (splice_refused(ec)) {
        return Spliced::Refused;
    }
    return ec;
}

// A drained pipe kept through the reader's short pauses: a busy stream drains its
// pipe whenever its reader is momentarily empty, and making a pipe again for each
// pause (five system calls) cost about a tenth of the relay's CPU. The pipe goes once
// the reader has waited PIPE_LINGER with it, so an idle direction still holds none.
// Shared with the timer's handler, which may run after the direction has ended.
struct LingeringPipe {
    explicit LingeringPipe(const executor& loop) : timer(loop) {}

    asio::steady_timer timer;
    std::optional<RelayPipe> pipe;
    std::uint64_t waits = 0;       // reader waits with a drained pipe, begun so far
    std::uint64_t armed_for = 0;   // the wait the running timer was started in
    bool waiting = false;          // the reader waits now, the pipe drained
    bool armed = false;
};

void arm_linger(const std::shared_ptr<LingeringPipe>& state)
{
    state->armed = true;
    state->armed_for = state->waits;
    state->timer.expires_after(PIPE_LINGER);
    auto expired = [state](error_code ec) {
        state->armed = false;
        if (ec || !state->waiting) {
            return;  // the direction ended, or carries bytes again
        }
        if (state->armed_for == state->waits) {
            state->pipe.reset();  // idle for a whole linger
            return;
        }
        arm_linger(state);  // a later wait: it gets a whole linger of its own
    };
    state->timer.async_wait(std::move(expired));
}

// The splice path: socket to pipe, pipe to socket, as much as the pipe holds per step.
// The pipe is made when the reader has data and dropped once it is drained and the
// reader has waited a while, so that an idle direction holds neither its descriptors
// nor its share of the user's pipe allowance. A refused splice ends it early; the
// caller's `kept` then holds what it was given, for the user-space path to pass on first.
asio::awaitable<result<Spliced>> splice_copy(tcp::socket& from, tcp::socket& to, std::optional<RelayPipe>& kept,
                                             const SpliceCalls& calls, std::uint64_t& total)
{
    auto state = std::make_shared<LingeringPipe>(co_await asio::this_coro::executor);
    std::optional<RelayPipe>& pipe = state->pipe;
    // Whatever way the direction ends, the timer's handler must not outlive its use.
    struct Disarm {
        LingeringPipe& state;
        ~Disarm() { state.timer.cancel(); }
    } disarm{*state};
    std::size_t held = 0;
    bool end_of_stream = false;
    Budget budget;

    // Splices into the pipe's free space once, without waiting; false on an error. The
    // descriptors are asked for each time: the other direction may have closed them.
    auto read_ahead = [&](error_code& failure) {
        if (end_of_stream || held >= pipe->capacity()) {
            return true;
        }
        std::ptrdiff_t n = calls.splice(from.native_handle(), pipe->write_end(), pipe->capacity() - held);
        if (n > 0) {
            held += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            end_of_stream = true;
            return true;
        }
        error_code ec = last_error();
        if (would_block(ec)) {
            return true;  // nothing to read, or the pipe is full
        }
        failure = ec;
        return false;
    };
    // A refusal hands the pipe, with what it holds, to the user-space path.
    auto refused = [&](error_code ec) -> result<Spliced> {
        auto ended = ended_by(ec);
        if (ended && *ended == Spliced::Refused && pipe) {
            kept.emplace(std::move(*pipe));
            pipe.reset();
        }
        return ended;
    };

    for (;;) {
        if (budget.spent()) {
            // Deferred, not posted: the direction goes to the back of its own thread's
            // queue instead of waking another worker.
            auto executor = co_await asio::this_coro::executor;
            co_await asio::defer(executor, asio::use_awaitable);
        }
        if (!pipe) {
            auto made = RelayPipe::make(calls);
            if (!made) {
                co_return Spliced::Refused;
            }
            pipe.emplace(std::move(*made));
        }
        error_code failure;
        if (!read_ahead(failure)) {
            co_return refused(failure);
        }
        if (held == 0) {
            if (end_of_stream) {
                co_return Spliced::ToTheEnd;
            }
            state->waiting = true;
            ++state->waits;
            if (!state->armed) {
                arm_linger(state);
            }
            auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow);
            state->waiting = false;
            if (ec) {
                co_return ec;
            }
            continue;
        }
        while (held > 0) {
            std::ptrdiff_t n = calls.splice(pipe->read_end(), to.native_handle(), held);
            if (n > 0) {
                held -= static_cast<std::size_t>(n);
                total += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) {
                co_return make_error_code(boost::system::errc::broken_pipe);
            }
            error_code ec = last_error();
            if (!would_block(ec)) {
                co_return refused(ec);
            }
            if (!read_ahead(failure)) {
                co_return refused(failure);
            }
            auto [wait_ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow);
            if (wait_ec) {
                co_return wait_ec;
            }
        }
    }
}

}  // namespace

std::size_t RelaySource::try_read(asio::mutable_buffer buffer, error_code& ec)
{
    if (upgraded_ != nullptr && upgraded_->has_prefix()) {
        ec = {};
        return upgraded_->read_prefix(buffer);
    }
    return socket_.read_some(buffer, ec);
}

asio::awaitable<result<std::uint64_t>> copy_stream(RelaySource& from, tcp::socket& to, RelayOptions options)
{
    // The other direction may have closed both sockets already; the first read or
    // write then fails, and that failure is the routine's result.
    error_code ignored;
    from.socket().non_blocking(true, ignored);
    to.non_blocking(true, ignored);
    std::uint64_t total = 0;
    std::optional<RelayPipe> pipe;
    const bool splice = options.mode == RelayMode::Splice && sigpipe_is_harmless();
    if (splice && from.has_prefix()) {
        auto prefix = co_await portable_copy(from, to, Stage::Prefix, pipe, total);
        if (!prefix) {
            co_return prefix.error();
        }
    }
    // An idle tunnel holds no buffer: it is made once the reader has something.
    if (!from.has_prefix()) {
        auto [ec] = co_await from.socket().async_wait(tcp::socket::wait_read, use_nothrow);
        if (ec) {
            co_return ec;
        }
    }
    if (splice) {
        // Refused, out of descriptors, or no pipes on this system: the user-space path
        // does the same work, only at a higher cost.
        auto spliced = co_await splice_copy(from.socket(), to, pipe, *options.calls, total);
        if (!spliced) {
            co_return spliced.error();
        }
        if (*spliced == Spliced::ToTheEnd) {
            co_return total;
        }
        if (pipe) {
            pipe->close_write_end();
        }
    }
    auto rest = co_await portable_copy(from, to, Stage::ToEnd, pipe, total);
    if (!rest) {
        co_return rest.error();
    }
    co_return total;
}

}  // namespace proxy
