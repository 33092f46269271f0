/*
 * Carries one exchange at a time over a non-blocking origin socket. A caller first moves the
 * socket to its own event loop with adopt(), then sends with write_first() and waits for the
 * answer in read_head(). Both read paths fill the same buffer, so body bytes that arrive with the
 * head stay there for whoever reads the body next. Outcomes come back as error codes or result
 * kinds, which the caller uses to decide on a retry, a failure or reuse.
 */
#include "upstream/upstream_connection.hpp"

#include <array>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "common/drained_read.hpp"
#include "common/platform.hpp"
#include "http/head_framing.hpp"

namespace proxy {
namespace {

bool would_block(const error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The pieces not yet written, after `done` bytes of them.
std::size_t remaining_pieces(std::span<const asio::const_buffer> pieces, std::size_t done,
                             std::array<asio::const_buffer, 8>& out)
{
    // With pieces of 100, 50 and 20 bytes and 120 done, the first is skipped, the second yields
    // its last 30 bytes and the third goes whole. Empty pieces are dropped, since `done` is then
    // at least their size.
    std::size_t count = 0;
    for (const asio::const_buffer& piece : pieces) {
        if (done >= piece.size()) {
            done -= piece.size();
            continue;
        }
        out[count++] = asio::buffer(piece + done);
        done = 0;
    }
    return count;
}

}  // namespace

UpstreamConnection::UpstreamConnection(tcp::socket socket, std::optional<ConnectionInfo> info, OriginKey key)
    : socket_(std::move(socket)), info_(std::move(info)), key_(std::move(key))
{
    // A socket from the connector already is non-blocking.
    if (!socket_.non_blocking()) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }
}

error_code UpstreamConnection::adopt(const executor& ex)
{
    if (socket_.get_executor() == ex) {
        return {};
    }
    error_code ec;
    // The protocol must be read before the release, because assign() needs it and the old socket
    // no longer has the descriptor afterwards.
    auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) {
        return ec;
    }
    native_socket fd = socket_.release(ec);
    if (ec) {
        return ec;
    }
    tcp::socket moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
        // After release() no socket object owns the descriptor, so it would leak if not closed
        // here.
        close_native_socket(fd);
        return ec;
    }
    moved.non_blocking(true, ec);
    socket_ = std::move(moved);
    return ec;
}

bool UpstreamConnection::idle_and_open()
{
    if (!socket_.is_open() || !buffer_.empty()) {
        return false;
    }
    // The socket is non-blocking, so the peek returns at once. Nothing to read is the
    // only state of an idle connection that can carry a request: an end, an error or
    // unasked-for bytes all end it.
    char probe = 0;
    error_code ec;
    (void)socket_.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    // A successful peek leaves `ec` clear and so counts as not idle, just as an end of stream
    // does.
    return would_block(ec);
}

bool UpstreamConnection::read_arrived()
{
    for (;;) {
        auto space = buffer_.prepare();
        if (space.size() == 0) {
            // A full buffer also returns true, so a caller that loops has to compare buffer sizes
            // to notice that nothing was added.
            return true;
        }
        error_code ec;
        std::size_t n = socket_.read_some(space, ec);
        if (would_block(ec)) {
            return true;
        }
        if (ec) {
            // Bytes committed in earlier rounds stay in the buffer even when the connection has
            // ended.
            return false;
        }
        buffer_.commit(n);
    }
}

asio::awaitable<FirstWrite> UpstreamConnection::write_first(std::span<const asio::const_buffer> pieces)
{
    std::size_t total = asio::buffer_size(pieces);
    std::size_t done = 0;
    while (done < total) {
        std::array<asio::const_buffer, 8> rest;
        std::size_t count = remaining_pieces(pieces, done, rest);
        error_code ec;
        std::size_t n = socket_.write_some(std::span<const asio::const_buffer>(rest.data(), count), ec);
        if (!ec) {
            done += n;
            continue;
        }
        if (!would_block(ec)) {
            // Only a failure with nothing written lets the request go again elsewhere; after a
            // first byte the origin may have seen part of it.
            co_return FirstWrite{done == 0 ? FirstWrite::Kind::Unwritten : FirstWrite::Kind::Failed, done};
        }
        if (done > 0) {
            // The rest goes on while the answer is read: an origin may answer before it takes it all.
            co_return FirstWrite{FirstWrite::Kind::Part, done};
        }
        // Reached only with `done` at 0, so a failed wait can still report the request as
        // unwritten.
        auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_nothrow);
        if (wait_ec) {
            co_return FirstWrite{FirstWrite::Kind::Unwritten, 0};
        }
    }
    co_return FirstWrite{FirstWrite::Kind::Whole, done};
}

asio::awaitable<result<std::unique_ptr<ResponseParser>>> UpstreamConnection::read_head(bool head_request)
{
    std::size_t scanned = 0;
    for (;;) {
        if (auto end = find_head_end(buffer_.data(), scanned)) {
            auto parser = std::make_unique<ResponseParser>(head_request);
            if (!parser->parse_head(buffer_.data().substr(0, *end))) {
                co_return make_error_code(boost::beast::http::error::bad_status);
            }
            buffer_.consume(*end);
            // Offsets count from the front of the buffer, which now starts at the next head,
            // possibly already buffered.
            scanned = 0;
            unsigned status = parser->head.status;
            if (status >= 100 && status < 200 && status != 101) {
                // An interim answer: the final response follows.
                continue;
            }
            co_return parser;
        }
        // Checked after the search, so a head that exactly fills the buffer is still accepted.
        if (buffer_.full()) {
            co_return make_error_code(boost::beast::http::error::header_limit);
        }
        auto [ec, n] = co_await socket_.async_read_some(until_drained(socket_, buffer_.prepare()), use_nothrow);
        if (ec) {
            co_return ec;
        }
        buffer_.commit(n);
    }
}

}  // namespace proxy
