#pragma once

// The forwarding benchmarks' origin and clients: an origin that answers "GET /bytes/N"
// with N bytes and counts its answers, and clients that send request after request on
// one connection, or on a new connection each, directly or through a proxy. Every
// task ends by its deadline plus HANG_GRACE / 2.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/async.hpp"

namespace proxy::bench {

using Clock = std::chrono::steady_clock;

// The origin's and the clients' buffer, for heads and bodies alike; large, so that
// the load side costs as little as it can per byte.
inline constexpr std::size_t IO_CHUNK{256 * 1024};
// How long a task may overrun its own deadline before the run is given up as hung.
inline constexpr std::chrono::seconds HANG_GRACE{10};

// The bytes of every body, sent and uploaded; read-only once made, so all threads share them.
inline const std::vector<char>& source_bytes()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> made(IO_CHUNK);
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = static_cast<char>('a' + i % 26);
        }
        return made;
    }();
    return bytes;
}

inline std::size_t head_end(std::string_view bytes)
{
    std::size_t at = bytes.find("\r\n\r\n");
    return at == std::string_view::npos ? at : at + 4;
}

// The value of a field, its name matched without letter case; empty when absent.
inline std::string_view field_value(std::string_view head, std::string_view name)
{
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        at = end;
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return value;
        }
    }
    return {};
}

inline std::uint64_t number_in(std::string_view text)
{
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Reads into buffer[have..] until it holds a whole head; the head's length, or 0 when
// the peer closed or the head did not fit.
inline asio::awaitable<std::size_t> read_head(tcp::socket& socket, char* buffer, std::size_t& have, error_code& failure)
{
    for (;;) {
        std::size_t end = head_end(std::string_view(buffer, have));
        if (end != std::string_view::npos) {
            co_return end;
        }
        if (have == IO_CHUNK) {
            failure = asio::error::message_size;
            co_return 0;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer + have, IO_CHUNK - have), use_nothrow);
        have += n;
        if (ec) {
            failure = ec;
            co_return 0;
        }
    }
}

// Drops `length` bytes of body, the first of them already at buffer[from..have];
// whatever follows the body is moved to the front.
inline asio::awaitable<error_code> skip_body(tcp::socket& socket, char* buffer, std::size_t from, std::size_t& have,
                                      std::uint64_t length)
{
    std::uint64_t in_buffer = std::min<std::uint64_t>(length, have - from);
    std::size_t rest_at = from + static_cast<std::size_t>(in_buffer);
    length -= in_buffer;
    std::memmove(buffer, buffer + rest_at, have - rest_at);
    have -= rest_at;
    while (length > 0) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer, IO_CHUNK), use_nothrow);
        if (ec) {
            co_return ec;
        }
        if (n > length) {
            std::memmove(buffer, buffer + length, n - static_cast<std::size_t>(length));
            have = n - static_cast<std::size_t>(length);
            length = 0;
        } else {
            length -= n;
        }
    }
    co_return error_code{};
}

inline asio::awaitable<error_code> send_source_bytes(tcp::socket& socket, std::uint64_t length)
{
    const std::vector<char>& bytes = source_bytes();
    while (length > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()));
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), chunk), use_nothrow);
        if (ec) {
            co_return ec;
        }
        length -= n;
    }
    co_return error_code{};
}

// The origin: "GET /bytes/N" answers N bytes; any request with a body has the body
// read and dropped. Keep-alive unless the request says "Connection: close". `served`
// counts the answers it wrote whole.
inline asio::awaitable<void> serve_origin(tcp::socket socket, std::atomic<std::uint64_t>& served)
{
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    std::size_t have = 0;
    std::string head_out;
    head_out.reserve(128);
    for (;;) {
        error_code failure;
        std::size_t end = co_await read_head(socket, buffer.get(), have, failure);
        if (end == 0) {
            co_return;
        }
        std::string_view head(buffer.get(), end);
        std::uint64_t answer = 0;
        std::size_t path = head.find(" /bytes/");
        if (path != std::string_view::npos && path < head.find("\r\n")) {
            answer = number_in(head.substr(path + 8));
        }
        std::uint64_t upload = number_in(field_value(head, "content-length"));
        bool close = field_value(head, "connection") == "close";
        if (co_await skip_body(socket, buffer.get(), end, have, upload)) {
            co_return;
        }
        head_out = "HTTP/1.1 200 OK\r\nContent-Length: ";
        head_out += std::to_string(answer);
        head_out += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
        // A small answer leaves in one write with its head.
        std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(answer, source_bytes().size()));
        std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(source_bytes().data(), first)};
        auto [ec, n] = co_await asio::async_write(socket, parts, use_nothrow);
        if (ec || co_await send_source_bytes(socket, answer - first)) {
            co_return;
        }
        served.fetch_add(1, std::memory_order_relaxed);
        if (close) {
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

inline asio::awaitable<void> origin_accept_loop(tcp::acceptor& acceptor, asio::io_context& io,
                                                std::atomic<std::uint64_t>& served)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_origin(std::move(socket), served), asio::detached);
    }
}

// How a client reaches the origin: directly, or through the proxy in absolute form.
struct Route {
    tcp::endpoint origin;
    std::optional<tcp::endpoint> proxy;

    tcp::endpoint first_hop() const { return proxy ? *proxy : origin; }
    std::string request(std::string_view method, std::string_view path, std::string_view extra) const
    {
        std::string authority = origin.address().to_string() + ":" + std::to_string(origin.port());
        std::string target = proxy ? "http://" + authority + std::string(path) : std::string(path);
        return std::string(method) + " " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n" + std::string(extra) +
               "\r\n";
    }
};

// What one client task did; each task has its own, so none is shared while it runs.
struct Tally {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;  // response bodies, plus request bodies for uploads
    std::uint64_t reconnects = 0;  // kept connections the far side ended, and the loop opened again
    std::vector<std::uint64_t> latencies_ns;
    error_code failure;
};

// One response with a Content-Length body, which is dropped; the body's length, or an
// error. `closing`, where given, tells whether the response ends its connection.
inline asio::awaitable<result<std::uint64_t>> read_response(tcp::socket& socket, char* buffer, std::size_t& have,
                                                            bool* closing = nullptr)
{
    error_code failure;
    std::size_t end = co_await read_head(socket, buffer, have, failure);
    if (end == 0) {
        co_return failure;
    }
    std::string_view head(buffer, end);
    if (!head.starts_with("HTTP/1.1 200 ")) {
        co_return make_error_code(boost::system::errc::protocol_error);
    }
    std::uint64_t length = number_in(field_value(head, "content-length"));
    if (closing != nullptr) {
        *closing = field_value(head, "connection") == "close";
    }
    if (auto ec = co_await skip_body(socket, buffer, end, have, length)) {
        co_return ec;
    }
    co_return length;
}

// Request after request on one connection until the deadline. A proxy that ends a kept
// connection after a number of requests says so in its response (nginx does after
// 1,000); the loop then goes on on a new connection, counted in `reconnects`.
inline asio::awaitable<void> keep_alive_loop(Route route, std::string request, Clock::time_point deadline, Tally& tally)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    std::size_t have = 0;
    while (Clock::now() < deadline) {
        if (!socket.is_open()) {
            auto [connect_ec] = co_await socket.async_connect(route.first_hop(), use_nothrow);
            if (connect_ec) {
                tally.failure = connect_ec;
                co_return;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            tally.reconnects += tally.requests > 0 ? 1 : 0;
        }
        auto start = Clock::now();
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
        if (write_ec) {
            tally.failure = write_ec;
            co_return;
        }
        bool closing = false;
        auto body = co_await read_response(socket, buffer.get(), have, &closing);
        if (!body) {
            tally.failure = body.error();
            co_return;
        }
        tally.latencies_ns.push_back(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
        ++tally.requests;
        tally.bytes += *body;
        if (closing) {
            error_code ignored;
            socket.close(ignored);
            have = 0;
        }
    }
}

// A new connection for every request, which asks for the close.
inline asio::awaitable<void> new_connection_loop(Route route, std::string request, Clock::time_point deadline, Tally& tally)
{
    auto executor = co_await asio::this_coro::executor;
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    while (Clock::now() < deadline) {
        auto start = Clock::now();
        tcp::socket socket(executor);
        auto [connect_ec] = co_await socket.async_connect(route.first_hop(), use_nothrow);
        if (connect_ec) {
            tally.failure = connect_ec;
            co_return;
        }
        auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
        std::size_t have = 0;
        auto body = write_ec ? result<std::uint64_t>(write_ec) : co_await read_response(socket, buffer.get(), have);
        if (!body) {
            tally.failure = body.error();
            co_return;
        }
        tally.latencies_ns.push_back(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
        ++tally.requests;
        tally.bytes += *body;
    }
}

// One large download or upload on its own connection.
inline asio::awaitable<void> large_transfer(Route route, bool upload, std::uint64_t size, Tally& tally)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(route.first_hop(), use_nothrow);
    if (connect_ec) {
        tally.failure = connect_ec;
        co_return;
    }
    std::string request = upload ? route.request("POST", "/bytes/0", "Content-Length: " + std::to_string(size) + "\r\n")
                                 : route.request("GET", "/bytes/" + std::to_string(size), "");
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
    if (write_ec) {
        tally.failure = write_ec;
        co_return;
    }
    if (upload) {
        if (auto ec = co_await send_source_bytes(socket, size)) {
            tally.failure = ec;
            co_return;
        }
    }
    auto buffer = std::make_unique_for_overwrite<char[]>(IO_CHUNK);
    std::size_t have = 0;
    auto body = co_await read_response(socket, buffer.get(), have);
    if (!body) {
        tally.failure = body.error();
        co_return;
    }
    ++tally.requests;
    tally.bytes += upload ? size : *body;
}

// The task, cut off at the deadline plus the grace if it is still running then.
inline asio::awaitable<void> bounded(asio::awaitable<void> task, Clock::time_point deadline, Tally& tally)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline + HANG_GRACE / 2);
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(task) || timer.async_wait(use_nothrow));
    if (outcome.index() == 1) {
        tally.failure = asio::error::timed_out;
    }
}

}  // namespace proxy::bench
