#pragma once

// A socket with its read buffer, and the writes and waits every part of the load test uses.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "load/http_text.hpp"
#include "load/settings.hpp"
#include "load/stream_bytes.hpp"

namespace proxy::load {

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait);

// A socket with a read buffer, for heads, chunk lines and bodies alike. Body bytes
// beyond what the buffer holds are read straight into the caller's memory.
class Wire {
public:
    explicit Wire(tcp::socket socket) : socket_(std::move(socket)), buffer_(WIRE_BUFFER) {}

    tcp::socket& socket() { return socket_; }

    // A whole head, up to and with its empty line; an error at the end of the stream.
    asio::awaitable<result<std::string>> read_head() { return read_through("\r\n\r\n"); }
    asio::awaitable<result<std::string>> read_line() { return read_through("\r\n"); }

    // Exactly n bytes into out; with out null they are dropped.
    asio::awaitable<error_code> read_exact(char* out, std::size_t n)
    {
        std::size_t take = std::min(n, end_ - begin_);
        if (out != nullptr && take > 0) {
            std::memcpy(out, buffer_.data() + begin_, take);
        }
        begin_ += take;
        std::size_t done = take;
        while (done < n) {
            char* into = out != nullptr ? out + done : buffer_.data();
            std::size_t room = out != nullptr ? n - done : std::min(n - done, buffer_.size());
            auto [ec, got] = co_await socket_.async_read_some(asio::buffer(into, room), use_nothrow);
            if (ec) {
                co_return ec;
            }
            done += got;
        }
        co_return error_code{};
    }

    // A chunked body into out[0, limit), trailers dropped; its size. With out null the
    // data is dropped and any size is taken.
    asio::awaitable<result<std::size_t>> read_chunked(char* out, std::size_t limit)
    {
        std::size_t total = 0;
        for (;;) {
            auto line = co_await read_line();
            if (!line) {
                co_return line.error();
            }
            auto size = number_in(*line, 16);
            if (!size) {
                co_return make_error_code(boost::system::errc::protocol_error);
            }
            if (*size == 0) {
                for (;;) {
                    auto trailer = co_await read_line();
                    if (!trailer) {
                        co_return trailer.error();
                    }
                    if (*trailer == "\r\n") {
                        co_return total;
                    }
                }
            }
            if (out != nullptr && *size > limit - total) {
                co_return make_error_code(boost::system::errc::message_size);
            }
            if (auto ec = co_await read_exact(out != nullptr ? out + total : nullptr, static_cast<std::size_t>(*size))) {
                co_return ec;
            }
            total += static_cast<std::size_t>(*size);
            auto end = co_await read_line();
            if (!end) {
                co_return end.error();
            }
            if (*end != "\r\n") {
                co_return make_error_code(boost::system::errc::protocol_error);
            }
        }
    }

    // Everything up to the end of the stream into out[0, limit); its size.
    asio::awaitable<result<std::size_t>> read_to_end(char* out, std::size_t limit)
    {
        std::size_t total = std::min(limit, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, total);
        begin_ += total;
        for (;;) {
            if (total == limit) {
                co_return make_error_code(boost::system::errc::message_size);
            }
            auto [ec, got] = co_await socket_.async_read_some(asio::buffer(out + total, limit - total), use_nothrow);
            total += got;
            if (ec == asio::error::eof) {
                co_return total;
            }
            if (ec) {
                co_return ec;
            }
        }
    }

    // The peer's last answer said it closes the connection.
    bool closing() const { return closing_; }
    void set_closing() { closing_ = true; }

    // Bytes already read past what the caller took.
    std::string_view buffered() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }
    void consume_buffered() { begin_ = end_; }

private:
    asio::awaitable<result<std::string>> read_through(std::string_view terminator)
    {
        std::size_t searched = begin_;
        for (;;) {
            std::string_view have(buffer_.data() + begin_, end_ - begin_);
            std::size_t from = searched - begin_;
            std::size_t at = have.find(terminator, from >= terminator.size() ? from - terminator.size() + 1 : 0);
            if (at != std::string_view::npos) {
                std::string text(have.substr(0, at + terminator.size()));
                begin_ += at + terminator.size();
                co_return text;
            }
            searched = end_;
            if (begin_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                searched -= begin_;
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == buffer_.size()) {
                co_return make_error_code(boost::system::errc::message_size);
            }
            auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                              use_nothrow);
            if (ec) {
                co_return ec;
            }
            end_ += got;
        }
    }

    tcp::socket socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool closing_ = false;
};

void reset_on_close(tcp::socket& socket);

asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view text);

// Writes the body in chunks of random sizes, then the last chunk.
asio::awaitable<error_code> write_chunked(tcp::socket& socket, const char* data, std::size_t size, Random& random);

asio::awaitable<error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint);

}  // namespace proxy::load
