#pragma once

// The body of a received request, as a stream the service pulls from. The bytes
// come from the connection that parsed the request; once that exchange is over,
// reading fails instead of touching the connection.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/async.hpp"

namespace proxy {

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece, valid until the next call; an empty buffer at the end of the body.
    virtual asio::awaitable<result<asio::const_buffer>> read_body() = 0;
    // As read_body, from what has arrived already; nullopt when that would have to
    // wait. The previous piece stays valid.
    virtual std::optional<result<asio::const_buffer>> read_body_ready() = 0;
    // Completes when a read_body may make progress, consuming nothing: safe to abandon.
    virtual asio::awaitable<void> wait_body_ready() = 0;
    virtual bool body_finished() const = 0;
};

// Shared between the request's body and its connection, which clears it when the
// exchange ends.
struct BodyChannel {
    BodyReader* reader = nullptr;
};

class RequestBody {
public:
    RequestBody() = default;  // no body
    RequestBody(std::shared_ptr<BodyChannel> channel, std::optional<std::uint64_t> length);

    // The next piece of the body, valid until the next call; an empty buffer at its end.
    // A failed connection gives "error reading a body from connection".
    asio::awaitable<result<asio::const_buffer>> read();
    // The next piece or the end when it can be had without waiting; the previous
    // piece stays valid.
    std::optional<result<asio::const_buffer>> try_read();
    // Completes when read() may make progress, consuming nothing, so that it can be
    // raced against another wait and abandoned.
    asio::awaitable<void> wait_ready();
    bool is_end() const;
    bool has_body() const { return channel_ != nullptr; }
    // The declared length, when the request had a Content-Length.
    std::optional<std::uint64_t> length() const { return length_; }

private:
    std::shared_ptr<BodyChannel> channel_;
    std::optional<std::uint64_t> length_{0};
};

}  // namespace proxy
