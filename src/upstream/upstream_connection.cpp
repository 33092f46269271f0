#include "upstream/upstream_connection.hpp"

#include <array>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/error.hpp>

#include "common/platform.hpp"
#include "http/chunk_line.hpp"
#include "http/head_framing.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

bool would_block(const error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The pieces not yet written, after `done` bytes of them.
std::size_t remaining_pieces(std::span<const asio::const_buffer> pieces, std::size_t done,
                             std::array<asio::const_buffer, 6>& out)
{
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

// True once the bytes hold a complete head that is not an interim (1xx) answer:
// an origin that sends 100 Continue still wants the rest of the request.
bool holds_final_head(std::string_view data)
{
    for (;;) {
        std::size_t scanned = 0;
        auto end = find_head_end(data, scanned);
        if (!end) {
            return false;
        }
        bool interim = data.size() > 12 && data[9] == '1' && data.substr(9, 3) != "101";
        if (!interim) {
            return true;
        }
        data.remove_prefix(*end);
    }
}

}  // namespace

UpstreamConnection::UpstreamConnection(tcp::socket socket, std::optional<ConnectionInfo> info, OriginKey key)
    : socket_(std::move(socket)), info_(std::move(info)), key_(std::move(key))
{
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

error_code UpstreamConnection::adopt(const executor& ex)
{
    if (socket_.get_executor() == ex) {
        return {};
    }
    error_code ec;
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
    return would_block(ec);
}

bool UpstreamConnection::origin_silent()
{
    error_code ec;
    return socket_.available(ec) == 0 && !ec;
}

bool UpstreamConnection::read_available()
{
    for (;;) {
        auto space = buffer_.prepare();
        if (space.size() == 0) {
            return true;
        }
        error_code ec;
        std::size_t n = socket_.read_some(space, ec);
        if (would_block(ec)) {
            return true;
        }
        if (ec) {
            return false;
        }
        buffer_.commit(n);
    }
}

asio::awaitable<UpstreamConnection::Sent> UpstreamConnection::send(std::span<const asio::const_buffer> pieces)
{
    std::size_t total = asio::buffer_size(pieces);
    std::size_t done = 0;
    while (done < total) {
        std::array<asio::const_buffer, 6> rest;
        std::size_t count = remaining_pieces(pieces, done, rest);
        error_code ec;
        std::size_t n = socket_.write_some(std::span<const asio::const_buffer>(rest.data(), count), ec);
        if (!ec) {
            done += n;
            written_ += n;
            continue;
        }
        if (!would_block(ec)) {
            if (written_ == 0) {
                co_return Sent::Unwritten;
            }
            // An origin that answered and closed before taking the whole request: its answer stands.
            (void)read_available();
            co_return holds_final_head(buffer_.data()) ? Sent::EarlyResponse : Sent::Failed;
        }
        // The origin may answer before it has taken the whole request: watch for its
        // head too. A readiness edge may have passed unseen: what is there is read first.
        if (origin_silent()) {
            auto ready = co_await (socket_.async_wait(tcp::socket::wait_write, use_nothrow) ||
                                   socket_.async_wait(tcp::socket::wait_read, use_nothrow));
            if (ready.index() == 0) {
                if (std::get<0>(std::get<0>(ready))) {
                    co_return written_ == 0 ? Sent::Unwritten : Sent::Failed;
                }
                continue;
            }
        }
        bool open = read_available();
        if (holds_final_head(buffer_.data())) {
            co_return Sent::EarlyResponse;
        }
        if (!open || buffer_.full()) {
            co_return written_ == 0 ? Sent::Unwritten : Sent::Failed;
        }
    }
    co_return Sent::Done;
}

asio::awaitable<UpstreamConnection::Sent> UpstreamConnection::send_body(OutgoingRequest& request,
                                                                        asio::const_buffer piece, bool head_pending)
{
    RequestBody& body = *request.body;
    bool chunked = request.framing == RequestFraming::Chunked;
    std::optional<std::uint64_t> remaining = body.length();
    for (;;) {
        std::array<asio::const_buffer, 5> pieces;
        std::size_t count = 0;
        if (head_pending) {
            pieces[count++] = asio::buffer(request.head);
            head_pending = false;
        }
        std::optional<ChunkLine> line;
        if (piece.size() > 0) {
            if (chunked) {
                line.emplace(piece.size());
                pieces[count++] = line->buffer();
                pieces[count++] = piece;
                pieces[count++] = asio::buffer(CRLF);
            } else {
                pieces[count++] = piece;
            }
        }
        bool last = piece.size() == 0;
        if (remaining) {
            *remaining -= std::min<std::uint64_t>(*remaining, piece.size());
            last = last || *remaining == 0;
        }
        // The next piece, when it is already here: the end of a chunked body then goes
        // out with this write, not as a small write of its own behind it.
        std::optional<result<asio::const_buffer>> next;
        if (!last) {
            next = body.try_read();
            if (next && *next && (*next)->size() == 0) {
                last = true;
            }
        }
        if (last && chunked) {
            pieces[count++] = asio::buffer(LAST_CHUNK);
        }
        if (count > 0) {
            Sent sent = co_await send(std::span<const asio::const_buffer>(pieces.data(), count));
            if (sent != Sent::Done) {
                co_return sent;
            }
        }
        if (last) {
            co_return Sent::Done;
        }
        while (!next) {
            // While the client's next piece is on its way, the origin may answer.
            if (origin_silent()) {
                auto ready = co_await (body.wait_ready() || socket_.async_wait(tcp::socket::wait_read, use_nothrow));
                if (ready.index() == 0) {
                    next = co_await body.read();
                    break;
                }
            }
            bool open = read_available();
            if (holds_final_head(buffer_.data())) {
                co_return Sent::EarlyResponse;
            }
            if (!open || buffer_.full()) {
                co_return Sent::Failed;
            }
        }
        if (!*next) {
            co_return Sent::Failed;
        }
        piece = **next;
    }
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
            scanned = 0;
            unsigned status = parser->head.status;
            if (status >= 100 && status < 200 && status != 101) {
                // An interim answer: the final response follows.
                continue;
            }
            co_return parser;
        }
        if (buffer_.full()) {
            co_return make_error_code(boost::beast::http::error::header_limit);
        }
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(), use_nothrow);
        if (ec) {
            co_return ec;
        }
        buffer_.commit(n);
    }
}

asio::awaitable<result<ExchangeStart, ExchangeFailure>> UpstreamConnection::exchange(
    OutgoingRequest request, std::optional<asio::const_buffer>& first_piece)
{
    written_ = 0;
    bool has_body = request.framing != RequestFraming::None && request.body != nullptr;
    if (has_body && !first_piece) {
        auto piece = co_await request.body->read();
        if (!piece) {
            co_return ExchangeFailure::Failed;
        }
        first_piece = *piece;
    }
    if (!std::exchange(checked_, false) && !idle_and_open()) {
        co_return ExchangeFailure::Unwritten;
    }
    Sent sent = Sent::Done;
    if (has_body) {
        sent = co_await send_body(request, *first_piece, true);
    } else {
        asio::const_buffer head = asio::buffer(request.head);
        sent = co_await send(std::span<const asio::const_buffer>(&head, 1));
    }
    if (sent == Sent::Unwritten) {
        co_return ExchangeFailure::Unwritten;
    }
    if (sent == Sent::Failed) {
        co_return ExchangeFailure::Failed;
    }
    auto parser = co_await read_head(request.head_request);
    if (!parser) {
        co_return ExchangeFailure::Failed;
    }
    ExchangeStart start;
    const ResponseHead& head = (*parser)->head;
    bool response_keeps = head.version == HttpVersion::Http11 ? !head.headers.has_token("connection", "close")
                                                             : head.headers.has_token("connection", "keep-alive");
    start.reusable = sent == Sent::Done && request.keeps_connection && response_keeps &&
                     !(*parser)->conflicting_framing && head.status != 101;
    start.parser = std::move(*parser);
    co_return start;
}

}  // namespace proxy
