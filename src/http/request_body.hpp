#pragma once

// The body of a received request, as a stream the service pulls from. The bytes
// come from the connection that parsed the request; once that exchange is over,
// reading fails instead of touching the connection.
//
// A piece is lent, not given: it points into the connection's input buffer, which
// stays where it is until the reader says it is done with every piece it holds
// (its next read(), release() or the body's destruction). Only then may the
// connection read into that buffer again, say a pipelined request behind the body.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/async.hpp"

namespace proxy {

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next piece; pieces lent before it are given back. An empty buffer at the end of the body.
    virtual asio::awaitable<result<asio::const_buffer>> read_body() = 0;
    // As read_body, from what has arrived already; nullopt when that would have to
    // wait. Pieces lent before stay valid.
    virtual std::optional<result<asio::const_buffer>> read_body_ready() = 0;
    // Completes when a read_body may make progress, consuming nothing: safe to abandon.
    virtual asio::awaitable<void> wait_body_ready() = 0;
    virtual bool body_finished() const = 0;
    // Every piece lent so far is given back.
    virtual void release_body() = 0;
    // The body's holder has gone: nothing will read it any more.
    virtual void drop_body() = 0;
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
    RequestBody(RequestBody&& other) noexcept = default;
    RequestBody& operator=(RequestBody&& other) noexcept;
    ~RequestBody();

    // The next piece of the body; every piece read before is given back. An empty
    // buffer at its end. A failed connection gives "error reading a body from connection".
    asio::awaitable<result<asio::const_buffer>> read();
    // The next piece or the end when it can be had without waiting; the pieces read
    // before stay valid.
    std::optional<result<asio::const_buffer>> try_read();
    // Completes when read() may make progress, consuming nothing, so that it can be
    // raced against another wait and abandoned.
    asio::awaitable<void> wait_ready();
    // Gives back every piece read so far, keeping the body readable.
    void release();
    bool is_end() const;
    bool has_body() const { return channel_ != nullptr; }
    // The declared length, when the request had a Content-Length.
    std::optional<std::uint64_t> length() const { return length_; }

private:
    void drop();

    std::shared_ptr<BodyChannel> channel_;
    std::optional<std::uint64_t> length_{0};
};

}  // namespace proxy
