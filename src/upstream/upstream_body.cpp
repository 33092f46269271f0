#include "upstream/upstream_body.hpp"

#include <boost/beast/http/error.hpp>

#include "http/http_error.hpp"

namespace proxy {

UpstreamBody::UpstreamBody(std::shared_ptr<UpstreamConnection> connection, std::unique_ptr<ResponseParser> parser,
                           bool reusable, std::shared_ptr<UpstreamPool> pool)
    : connection_(std::move(connection)), parser_(std::move(parser)), pool_(std::move(pool)), reusable_(reusable)
{
    if (auto length = parser_->content_length()) {
        hint_ = {*length, *length};
    }
}

UpstreamBody::~UpstreamBody()
{
    if (!connection_) {
        return;
    }
    // One attempt without waiting to read the rest; the connection stays only if it completes the body.
    while (!ended_) {
        std::optional<BodyFrame> frame = step();
        if (frame) {
            if (frame->kind == BodyFrame::Kind::Data) {
                continue;
            }
            break;
        }
        std::size_t before = connection_->buffer().size();
        if (!connection_->read_available() || connection_->buffer().size() == before) {
            break;
        }
    }
    if (connection_) {
        error_code ignored;
        connection_->socket().shutdown(tcp::socket::shutdown_receive, ignored);
        connection_.reset();
    }
}

BodyFrame UpstreamBody::end()
{
    ended_ = true;
    if (reusable_ && connection_->buffer().empty()) {
        // A busy pool reuses its buffers; one grown for a large body is given back.
        connection_->keep_buffer_small();
        pool_->put_back(std::move(connection_));
    }
    connection_.reset();
    return BodyFrame::end();
}

BodyFrame UpstreamBody::fail(error_code error)
{
    ended_ = true;
    connection_.reset();
    return BodyFrame::failed(error);
}

std::optional<BodyFrame> UpstreamBody::step()
{
    if (ended_ || !connection_) {
        return BodyFrame::end();
    }
    ReadBuffer& buffer = connection_->buffer();
    for (;;) {
        if (parser_->is_done()) {
            return end();
        }
        if (buffer.empty()) {
            return std::nullopt;
        }
        error_code ec;
        std::size_t used = parser_->put(asio::buffer(buffer.data().data(), buffer.size()), ec);
        std::string_view piece = parser_->take_body_piece();
        if (ec && ec != boost::beast::http::error::need_more) {
            return fail(make_error_code(HttpError::BodyRead));
        }
        buffer.consume(used);
        if (!piece.empty()) {
            return BodyFrame::bytes(asio::const_buffer(piece.data(), piece.size()));
        }
        if (used == 0 && !parser_->is_done()) {
            return std::nullopt;
        }
    }
}

std::optional<BodyFrame> UpstreamBody::ready_frame()
{
    return step();
}

asio::awaitable<BodyFrame> UpstreamBody::next_frame()
{
    for (;;) {
        if (auto frame = step()) {
            co_return *frame;
        }
        ReadBuffer& buffer = connection_->buffer();
        auto space = buffer.prepare();
        if (space.size() == 0) {
            co_return fail(make_error_code(HttpError::BodyRead));
        }
        auto [ec, n] = co_await connection_->socket().async_read_some(space, use_nothrow);
        if (ec == asio::error::eof && parser_->need_eof()) {
            // A body that only the close can end.
            error_code eof_ec;
            parser_->put_eof(eof_ec);
            reusable_ = false;
            co_return end();
        }
        if (ec) {
            co_return fail(make_error_code(ec == asio::error::eof ? HttpError::IncompleteMessage
                                                                  : HttpError::Connection));
        }
        buffer.commit(n);
        if (!grown_ && n == space.size()) {
            // The body keeps the buffer full: read it in larger steps from here on.
            grown_ = true;
            (void)buffer.prepare_at_least(BODY_READ_SIZE);
        }
    }
}

}  // namespace proxy
