#pragma once

// A scripted origin server on loopback with an ephemeral port, for the upstream
// side: it numbers its connections from 1, runs the script on each, and records
// every request it reads, exactly as it arrived.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"

namespace proxy::testing {

class OriginConnection {
public:
    OriginConnection(tcp::socket socket, int number, std::shared_ptr<std::vector<std::pair<int, std::string>>> log);

    int number() const { return number_; }
    tcp::socket& socket() { return socket_; }
    // One request, head and body as framed by Content-Length or chunked coding;
    // empty when the peer closed (or reset) first.
    asio::awaitable<std::string> read_request();
    // Reads the head of a request only; the body stays unread.
    asio::awaitable<std::string> read_head();
    asio::awaitable<void> write(std::string_view bytes);
    // Reads and drops up to n more bytes; returns how many came before an end.
    asio::awaitable<std::size_t> skip(std::size_t n);
    // Whatever is buffered, else what one read brings; empty at an end.
    asio::awaitable<std::string> read_some();
    // The body of a request whose head was read, piece by piece as it arrives, decoded
    // from its framing; empty once it has ended (or the peer went away).
    asio::awaitable<std::string> read_body_piece(std::string_view head);

private:
    asio::awaitable<bool> fill();

    tcp::socket socket_;
    int number_;
    std::string buffer_;
    std::shared_ptr<std::vector<std::pair<int, std::string>>> log_;
    // The body being read piece by piece: bytes left of a length or of a chunk, and
    // whether the chunked coding is at its end.
    std::optional<std::uint64_t> body_left_;
    bool body_chunked_ = false;
    bool body_started_ = false;
};

using OriginScript = std::function<asio::awaitable<void>(std::shared_ptr<OriginConnection>)>;

class ScriptedOrigin {
public:
    static asio::awaitable<std::shared_ptr<ScriptedOrigin>> start(OriginScript script,
                                                                  asio::ip::address address = asio::ip::address_v4::loopback());
    ~ScriptedOrigin();

    tcp::endpoint endpoint() const { return endpoint_; }
    // "127.0.0.1:port", or "[::1]:port".
    std::string authority() const;
    int accepts() const { return *accepts_; }
    // Every request read, with the number of the connection it came on.
    const std::vector<std::pair<int, std::string>>& requests() const { return *log_; }

private:
    std::shared_ptr<tcp::acceptor> acceptor_;
    tcp::endpoint endpoint_;
    std::shared_ptr<int> accepts_ = std::make_shared<int>(0);
    std::shared_ptr<std::vector<std::pair<int, std::string>>> log_ =
        std::make_shared<std::vector<std::pair<int, std::string>>>();
};

// Answers every request on the connection with the response, then reads the next;
// "{conn}" in it becomes the connection's number.
OriginScript answer_each(std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn {conn}");

}  // namespace proxy::testing
