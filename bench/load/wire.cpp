/*
 * Coroutine helpers that wait, connect and write on the load test's sockets. Connect and write
 * failures come back as error codes, and the caller keeps the socket and data alive until the
 * awaited call ends.
 */
#include "load/wire.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace proxy::load {

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(use_nothrow);
}

void reset_on_close(tcp::socket& socket)
{
    error_code ignored;
    // With a zero linger time, close drops unsent data and sends a reset instead of an orderly
    // end.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view text)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), use_nothrow);
    co_return ec;
}

asio::awaitable<error_code> write_chunked(tcp::socket& socket, const char* data, std::size_t size, Random& random)
{
    char line[32];
    for (std::size_t at = 0; at < size;) {
        // At least 1, since a zero-sized chunk would end the body early; a draw of 36 gives 37
        // bytes, announced as 25 in hex.
        std::size_t piece = std::min<std::size_t>(size - at, 1 + random.below(64 * 1024));
        int length = std::snprintf(line, sizeof line, "%zx\r\n", piece);
        std::array<asio::const_buffer, 3> parts{asio::buffer(line, static_cast<std::size_t>(length)),
                                                asio::buffer(data + at, piece), asio::buffer("\r\n", 2)};
        auto [ec, n] = co_await asio::async_write(socket, parts, use_nothrow);
        if (ec) {
            co_return ec;
        }
        at += piece;
    }
    // An empty body skips the loop and sends only this.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_nothrow);
    co_return ec;
}

asio::awaitable<error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint)
{
    auto [ec] = co_await socket.async_connect(endpoint, use_nothrow);
    if (!ec) {
        error_code ignored;
        // Small writes then go out without waiting for earlier data to be acknowledged.
        socket.set_option(tcp::no_delay(true), ignored);
    }
    co_return ec;
}

}  // namespace proxy::load
