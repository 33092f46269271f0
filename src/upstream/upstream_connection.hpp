#pragma once

// One HTTP/1 connection to an origin and the exchanges it carries, one at a time.
// It has one owner at a time: the fetch whose exchange it carries, then the body
// of that exchange's response, or the pool while it is idle; ownership passes
// under the pool's locks. Its socket is served by the event loop of whoever holds
// it: adopt() moves it there, so no operation ever crosses loops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "http/connection_info.hpp"
#include "http/read_buffer.hpp"
#include "http/request_body.hpp"
#include "upstream/origin_key.hpp"
#include "upstream/response_parser.hpp"

namespace proxy {

enum class RequestFraming { None, Length, Chunked };

// A request as the connection writes it.
struct OutgoingRequest {
    std::string_view head;  // the serialised head, ending in its empty line
    RequestBody* body = nullptr;
    RequestFraming framing = RequestFraming::None;
    bool head_request = false;
    // Whether the request lets the connection carry another exchange after this one.
    bool keeps_connection = true;
};

// Unwritten: nothing of the request reached the connection, so it may be sent
// again elsewhere. Failed: anything else.
enum class ExchangeFailure { Unwritten, Failed };

struct ExchangeStart {
    std::unique_ptr<ResponseParser> parser;  // the head parsed; the body follows from the connection
    bool reusable = false;                   // once the body has been read to its end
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
    // The pool has just found it open: the next exchange need not look again.
    void mark_checked() { checked_ = true; }
    // Gives the read buffer back when a large body has grown it.
    void keep_buffer_small()
    {
        if (buffer_.capacity() > READ_BUFFER_INITIAL) {
            buffer_.release();
        }
    }

    // Writes the request and reads the response head. The first body piece, when
    // the body has one, is read before anything is written and kept in
    // `first_piece` across attempts, so that an unwritten request can go again.
    asio::awaitable<result<ExchangeStart, ExchangeFailure>> exchange(OutgoingRequest request,
                                                                     std::optional<asio::const_buffer>& first_piece);

    // Reads at once whatever the socket holds, without waiting; false when the
    // connection has ended or failed.
    bool read_available();
    // Nothing has arrived from the origin that is not yet read.
    bool origin_silent();

    // For the pool: when the connection became idle, and which idle spell it is in.
    std::chrono::steady_clock::time_point idle_since;
    std::uint64_t idle_spell = 0;
    bool reused = false;

private:
    enum class Sent { Done, Unwritten, Failed, EarlyResponse };

    asio::awaitable<Sent> send(std::span<const asio::const_buffer> pieces);
    asio::awaitable<Sent> send_body(OutgoingRequest& request, asio::const_buffer piece, bool head_pending);
    asio::awaitable<result<std::unique_ptr<ResponseParser>>> read_head(bool head_request);

    tcp::socket socket_;
    std::optional<ConnectionInfo> info_;
    OriginKey key_;
    ReadBuffer buffer_;
    std::string head_buffer_;
    std::size_t written_ = 0;
    bool checked_ = false;  // bytes of the current request written so far
};

}  // namespace proxy
