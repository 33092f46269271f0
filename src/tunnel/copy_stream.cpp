#include "tunnel/copy_stream.hpp"

#include <memory>

#include <boost/asio/defer.hpp>

namespace proxy {

std::size_t RelaySource::try_read(asio::mutable_buffer buffer, error_code& ec)
{
    if (upgraded_ != nullptr && upgraded_->has_prefix()) {
        ec = {};
        return upgraded_->read_prefix(buffer);
    }
    std::size_t n = socket_.read_some(buffer, ec);
    return n;
}

asio::awaitable<result<std::uint64_t>> copy_stream(RelaySource& from, tcp::socket& to)
{
    // The other direction may have closed both sockets already; the first read or
    // write then fails, and that failure is the routine's result.
    error_code ignored;
    from.socket().non_blocking(true, ignored);
    to.non_blocking(true, ignored);
    // An idle tunnel holds no buffer: it is made once the reader first has something.
    if (!from.has_prefix()) {
        auto [ec] = co_await from.socket().async_wait(tcp::socket::wait_read, use_nothrow);
        if (ec) {
            co_return ec;
        }
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(RELAY_BUFFER_SIZE);
    std::size_t written = 0;  // next byte to write
    std::size_t filled = 0;   // end of the valid bytes
    bool end_of_stream = false;
    std::uint64_t total = 0;
    unsigned budget = RELAY_BUDGET;

    // Reads into the free space once, without waiting; false on a read error.
    auto read_ahead = [&](error_code& failure) {
        if (end_of_stream || filled == RELAY_BUFFER_SIZE) {
            return true;
        }
        error_code ec;
        std::size_t n = from.try_read(asio::buffer(buffer.get() + filled, RELAY_BUFFER_SIZE - filled), ec);
        if (ec == asio::error::eof) {
            end_of_stream = true;
            return true;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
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
        if (--budget == 0) {
            budget = RELAY_BUDGET;
            auto executor = co_await asio::this_coro::executor;
            // Deferred, not posted: the direction goes to the back of its own thread's
            // queue instead of waking another worker.
            co_await asio::defer(executor, asio::use_awaitable);
        }
        error_code failure;
        if (!read_ahead(failure)) {
            co_return failure;
        }
        if (written == filled) {
            if (end_of_stream) {
                co_return total;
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
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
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

}  // namespace proxy
