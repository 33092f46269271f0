#include "upstream/upstream_body.hpp"

#include <boost/beast/http/error.hpp>

#include "common/drained_read.hpp"
#include "http/body_step.hpp"
#include "http/http_error.hpp"

namespace proxy {

UpstreamBody::UpstreamBody(std::shared_ptr<UpstreamConnection> connection, std::unique_ptr<ResponseParser> parser,
                           bool reusable, std::shared_ptr<UpstreamPool> pool, std::shared_ptr<Upload> upload)
    : connection_(std::move(connection)),
      parser_(std::move(parser)),
      pool_(std::move(pool)),
      upload_(std::move(upload)),
      reusable_(reusable)
{
    if (auto length = parser_->content_length()) {
        hint_ = {*length, *length};
    }
}

UpstreamBody::~UpstreamBody()
{
    if (upload_ && upload_->state() == Upload::State::Running) {
        // The exchange is given up half way: its request cannot be finished either.
        upload_->stop();
        reusable_ = false;
    }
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
        if (!connection_->read_arrived() || connection_->buffer().size() == before) {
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
    Upload::State upload = upload_ ? upload_->state() : Upload::State::Done;
    if (reusable_ && connection_->buffer().empty()) {
        if (upload == Upload::State::Done) {
            // A busy pool reuses its buffers; one grown for a large body is given back.
            connection_->keep_buffer_small();
            pool_->put_back(std::move(connection_));
        } else if (upload == Upload::State::Running) {
            // The request is still on its way: the connection goes back when it has gone.
            upload_->return_when_done(pool_);
        }
    }
    connection_.reset();
    return BodyFrame::end();
}

BodyFrame UpstreamBody::fail(error_code error)
{
    ended_ = true;
    if (upload_) {
        upload_->stop();
    }
    connection_.reset();
    return BodyFrame::failed(error);
}

std::optional<BodyFrame> UpstreamBody::step()
{
    if (ended_ || !connection_) {
        return BodyFrame::end();
    }
    BodyStep step = body_step(*parser_, connection_->buffer());
    switch (step.kind) {
    case BodyStep::Kind::Piece:
        return BodyFrame::bytes(asio::const_buffer(step.piece.data(), step.piece.size()));
    case BodyStep::Kind::End:
        return end();
    case BodyStep::Kind::Broken:
        return fail(make_error_code(HttpError::BodyRead));
    case BodyStep::Kind::NeedMore:
        break;
    }
    return std::nullopt;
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
        auto [ec, n] = co_await connection_->socket().async_read_some(until_drained(connection_->socket(), space), use_nothrow);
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
