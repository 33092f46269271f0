#pragma once

// One HTTP/1 connection to an origin and the exchanges it carries, one at a time.
// It has one owner at a time: the fetch whose exchange it carries, then the body
// of that exchange's response (and the upload beside it), or the pool while it is
// idle; ownership passes under the pool's locks. Its socket is served by the event
// loop of whoever holds it: adopt() moves it there, so no operation ever crosses loops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/async.hpp"
#include "http/connection_info.hpp"
#include "http/read_buffer.hpp"
#include "upstream/origin_key.hpp"
#include "upstream/response_parser.hpp"

namespace proxy {

// How much of a request's first write went out: all of it, a part (the rest is for
// the upload to send), or none at all, so that it may go again elsewhere.
struct FirstWrite {
    enum class Kind { Whole, Part, Unwritten, Failed };
    Kind kind = Kind::Whole;
    std::size_t written = 0;
};

class UpstreamConnection {
public:
    // `info`: absent when the socket could not tell its two ends.
    UpstreamConnection(tcp::socket socket, std::optional<ConnectionInfo> info, OriginKey key);
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    const OriginKey& key() const { return key_; }
    const std::optional<ConnectionInfo>& info() const { return info_; }
    tcp::socket& socket() { return socket_; }
    ReadBuffer& buffer() { return buffer_; }
    std::string& head_buffer() { return head_buffer_; }

    // From now on the socket is served by the event loop of `ex`.
    error_code adopt(const executor& ex);
    // Open, with nothing unread from the origin: checked without waiting.
    bool idle_and_open();
    // Gives the read buffer back when a large body has grown it.
    void keep_buffer_small()
    {
        if (buffer_.capacity() > READ_BUFFER_INITIAL) {
            buffer_.release();
        }
    }

    // Where the pool's idle watch peeks: one byte, never consumed.
    asio::mutable_buffer watch_buffer() { return asio::buffer(&watch_byte_, 1); }

    // Writes what goes at once; waits only while nothing at all could be written.
    asio::awaitable<FirstWrite> write_first(std::span<const asio::const_buffer> pieces);
    // Reads the response head, passing over interim (1xx) answers but 101.
    asio::awaitable<result<std::unique_ptr<ResponseParser>>> read_head(bool head_request);

    // Reads at once whatever the socket holds, without waiting; false once the
    // connection has ended or failed.
    bool read_arrived();

    // For the pool: when the connection became idle, and which idle spell it is in.
    std::chrono::steady_clock::time_point idle_since;
    std::uint64_t idle_spell = 0;
    bool reused = false;
    // Found open by the pool's look-up, with no wait since: the request may follow
    // without another look. Cleared by whoever writes the request.
    bool probed = false;

private:
    tcp::socket socket_;
    std::optional<ConnectionInfo> info_;
    OriginKey key_;
    ReadBuffer buffer_;
    std::string head_buffer_;
    char watch_byte_ = 0;
};

}  // namespace proxy
