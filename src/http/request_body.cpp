/*
 * Forwards each body call through the shared channel to the connection that parsed the request. No
 * channel means no body, and reads give an empty buffer; a channel whose reader is null means the
 * exchange is over, and reads fail with BodyRead. The reader is looked up anew on each call, as it
 * may have been cleared since the last.
 */
#include "http/request_body.hpp"

#include "http/http_error.hpp"

namespace proxy {

RequestBody::RequestBody(std::shared_ptr<BodyChannel> channel, std::optional<std::uint64_t> length)
    : channel_(std::move(channel)), length_(length)
{
}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept
{
    if (this != &other) {
        // Must come before the channel is replaced, or the old reader would never learn that its
        // holder has gone.
        drop();
        channel_ = std::move(other.channel_);
        length_ = other.length_;
    }
    return *this;
}

RequestBody::~RequestBody()
{
    drop();
}

void RequestBody::drop()
{
    if (channel_ && channel_->reader != nullptr) {
        channel_->reader->drop_body();
    }
    channel_.reset();
}

asio::awaitable<result<asio::const_buffer>> RequestBody::read()
{
    if (!channel_) {
        co_return asio::const_buffer{};
    }
    if (channel_->reader == nullptr) {
        co_return make_error_code(HttpError::BodyRead);
    }
    co_return co_await channel_->reader->read_body();
}

std::optional<result<asio::const_buffer>> RequestBody::try_read()
{
    if (!channel_) {
        return asio::const_buffer{};
    }
    if (channel_->reader == nullptr) {
        return make_error_code(HttpError::BodyRead);
    }
    return channel_->reader->read_body_ready();
}

asio::awaitable<void> RequestBody::wait_ready()
{
    if (channel_ && channel_->reader != nullptr) {
        co_await channel_->reader->wait_body_ready();
    }
}

void RequestBody::release()
{
    if (channel_ && channel_->reader != nullptr) {
        channel_->reader->release_body();
    }
}

bool RequestBody::is_end() const
{
    // A cleared reader is not an end, so a cut body cannot pass for a complete one.
    return !channel_ || (channel_->reader != nullptr && channel_->reader->body_finished());
}

}  // namespace proxy
