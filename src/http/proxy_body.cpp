/*
 * Hands out a body frame by frame, passing each call to the source if there is one and otherwise
 * serving the text once. text_taken_ is the only state of a body without source: it starts true,
 * so an empty body is at its end from the beginning.
 */
#include "http/proxy_body.hpp"

namespace proxy {

ProxyBody ProxyBody::empty()
{
    return ProxyBody();
}

ProxyBody ProxyBody::text(std::string_view static_text)
{
    ProxyBody body;
    body.text_ = static_text;
    body.text_taken_ = false;
    return body;
}

ProxyBody ProxyBody::upstream(std::unique_ptr<BodySource> source)
{
    ProxyBody body;
    body.source_ = std::move(source);
    return body;
}

std::optional<BodyFrame> ProxyBody::ready_frame()
{
    if (source_) {
        return source_->ready_frame();
    }
    if (!text_taken_) {
        // Set before the bytes are sent, so is_end_stream is true as soon as the text is handed
        // out. An empty text still gives one empty data frame before the end.
        text_taken_ = true;
        return BodyFrame::bytes(asio::buffer(text_.data(), text_.size()));
    }
    return BodyFrame::end();
}

namespace {

asio::awaitable<BodyFrame> frame_at_once(BodyFrame frame)
{
    co_return frame;
}

}  // namespace

// Not a coroutine itself: an origin's body is awaited directly, with no frame of ours per poll.
asio::awaitable<BodyFrame> ProxyBody::next_frame()
{
    if (source_) {
        return source_->next_frame();
    }
    // Without a source ready_frame always holds a value. It runs at the call, not at the await, so
    // the text counts as taken even if the result is never awaited.
    return frame_at_once(*ready_frame());
}

bool ProxyBody::is_end_stream() const
{
    return source_ ? source_->is_end_stream() : text_taken_;
}

SizeHint ProxyBody::size_hint() const
{
    if (source_) {
        return source_->size_hint();
    }
    std::uint64_t length = text_taken_ ? 0 : text_.size();
    return {length, length};
}

}  // namespace proxy
