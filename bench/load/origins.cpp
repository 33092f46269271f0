/*
 * Plays the servers behind the proxy, on loopback ports, so that a load run needs nothing from
 * outside. An Origin binds a port and starts an accept loop, which gives each connection a
 * coroutine of its own on its own strand, or drops it at once, as the origin's kind says. The
 * coroutines own their sockets but share the Origin's counters by reference, so the Origin must
 * outlive them. upstream_held reads those counters to tell the connections that wait for a request
 * from those in use.
 */
#include "load/origins.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "load/http_text.hpp"
#include "load/settings.hpp"
#include "load/stream_bytes.hpp"
#include "load/wire.hpp"

namespace proxy::load {

using namespace std::chrono_literals;

namespace {

// The HTTP origin. By path: /echo answers the body it received with its hash in
// X-Body-Hash, framed by length or, for /echo?chunked, in chunks; /small answers
// 100 bytes (/small?then-close and /small?then-reset then end the kept connection);
// /echo?close-delimited echoes with neither length nor chunks and then closes; HEAD
// answers a length and no body, /status/204 and /status/304 no body; /echo?interim
// sends 100 and 103 before its answer; /early answers 413 before reading the body;
// /slow the same after a pause; /big 16 MiB; /cut/{close,reset}[/chunked]
// announces 1 MiB, sends 100 KiB and then closes or resets.
asio::awaitable<void> serve_http(tcp::socket socket, OriginStats& stats)
{
    OpenCount open(stats.open);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Wire wire(std::move(socket));
    // One buffer serves all requests of the connection, so a body lasts only until the next one is
    // read.
    std::vector<char> body(MAX_BODY);
    std::string head_out;
    for (;;) {
        // Both branches below overwrite this error; the variable stands outside them so that the
        // idle count can end with its own branch.
        result<std::string> head = make_error_code(boost::system::errc::io_error);
        // The connection counts as idle only while it waits with nothing buffered, a new one
        // before its first request included. Bytes already in the buffer belong to a request that
        // has begun to arrive, so that wait is not idle time.
        if (wire.buffered().empty()) {
            OpenCount idle(stats.idle);
            head = co_await wire.read_head();
        } else {
            head = co_await wire.read_head();
        }
        if (!head) {
            co_return;
        }
        std::string_view request = *head;
        std::size_t path_at = request.find(' ') + 1;
        // For "GET /echo HTTP/1.1" path_at is 4 and the next space is at 9, which leaves "/echo".
        // The query stays part of the path, and the comparisons below expect a target that begins
        // with a slash: one in the absolute form ends at the 404. The view points into `head`,
        // which lives until the end of this round.
        std::string_view path = request.substr(path_at, request.find(' ', path_at) - path_at);
        if (path == "/early") {
            // Refused on its head alone; the body is read and dropped after the answer,
            // so that the close is orderly and the answer is not lost to a reset.
            head_out = "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(wire.socket(), asio::buffer(head_out), use_nothrow);
            wire.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // Runs until the peer ends its stream or the read fails; a failed write of the answer
            // skips it.
            while (!ec) {
                std::tie(ec, n) = co_await wire.socket().async_read_some(asio::buffer(body), use_nothrow);
            }
            co_return;
        }
        std::size_t size = 0;
        // The body is read whole before any answer, whatever the path, so that the next read_head
        // on a kept connection starts at a new request. Chunked coding goes before a length when a
        // head has both, and a request with neither has an empty body.
        if (is_chunked(request)) {
            auto got = co_await wire.read_chunked(body.data(), body.size());
            if (!got) {
                co_return;
            }
            size = *got;
        } else if (auto length = field_value(request, "content-length")) {
            auto n = number_in(*length);
            // The order matters: the length must be known to fit the buffer before read_exact
            // fills it. A bad number, too long a body or a failed read ends the connection without
            // an answer.
            if (!n || *n > body.size() || co_await wire.read_exact(body.data(), static_cast<std::size_t>(*n))) {
                co_return;
            }
            size = static_cast<std::size_t>(*n);
        }
        bool close = asks_close(request);
        const char* connection = close ? "Connection: close\r\n" : "";
        tcp::socket& out = wire.socket();
        // Tested before the paths below, so HEAD gets this same answer for each of them. A proxy
        // that waited for the announced 12345 bytes would hang on the kept connection.
        if (request.starts_with("HEAD ")) {
            // The length of what a GET would answer, and no body.
            head_out = "HTTP/1.1 200 OK\r\n" + std::string(connection) + "Content-Length: 12345\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec) {
                co_return;
            }
        } else if (path == "/status/204" || path == "/status/304") {
            // No body follows either, whatever a length field says.
            head_out = path == "/status/204" ? "HTTP/1.1 204 No Content\r\n"
                                             : "HTTP/1.1 304 Not Modified\r\nETag: \"7\"\r\nContent-Length: 5000\r\n";
            head_out += std::string(connection) + "\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec) {
                co_return;
            }
        } else if (path == "/echo?close-delimited") {
            head_out = "HTTP/1.1 200 OK\r\nX-Body-Hash: " + hex(hash_of(body.data(), size)) + "\r\n\r\n";
            // Head and body go out in one gathered write without copying the body; both buffers
            // must stay untouched until it completes.
            std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(body.data(), size)};
            (void)co_await asio::async_write(out, parts, use_nothrow);
            // The end of stream is the only mark of where this body ends, so the connection cannot
            // be kept, whatever the request asked.
            out.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        } else if (path == "/echo" || path == "/echo?chunked" || path == "/echo?interim") {
            if (path == "/echo?interim") {
                // Both interim heads leave in one write, so they may reach the proxy in a single
                // read; having no body, each ends at its blank line and the final answer follows
                // directly.
                const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n"
                                                 "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(out, asio::buffer(interim.data(), interim.size()), use_nothrow);
                if (ec) {
                    co_return;
                }
            }
            // Hashed from the bytes as they arrived here, so the client can tell damage on the way
            // in from damage on the way back.
            std::uint64_t hash = hash_of(body.data(), size);
            head_out = "HTTP/1.1 200 OK\r\nX-Body-Hash: " + hex(hash) + "\r\n" + connection;
            if (path != "/echo?chunked") {
                head_out += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
                std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(body.data(), size)};
                auto [ec, n] = co_await asio::async_write(out, parts, use_nothrow);
                if (ec) {
                    co_return;
                }
            } else {
                head_out += "Transfer-Encoding: chunked\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
                // Seeded from the body's hash, so the seed depends on nothing but the body.
                Random random{hash};
                if (ec || co_await write_chunked(out, body.data(), size, random)) {
                    co_return;
                }
            }
        } else if (path == "/small" || path == "/slow" || path.starts_with("/small?then-")) {
            // The pause falls after the body is read and before the first byte of the answer.
            if (path == "/slow") {
                co_await sleep_for(SLOW_ANSWER);
            }
            head_out = "HTTP/1.1 200 OK\r\n" + std::string(connection) + "Content-Length: " + std::to_string(SMALL_BODY) +
                       "\r\n\r\n";
            // The filler is one block long, so SMALL_BODY must not exceed STREAM_BLOCK.
            std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(filler_bytes().data(), SMALL_BODY)};
            auto [ec, n] = co_await asio::async_write(out, parts, use_nothrow);
            if (ec) {
                co_return;
            }
            // A kept connection dropped right after a complete answer, as origins with
            // a short idle time do: the proxy meets it stale in its pool.
            if (path == "/small?then-reset") {
                // Must come before the return: the socket closes when `wire` is destroyed at the
                // coroutine's end.
                reset_on_close(out);
                co_return;
            }
            if (path == "/small?then-close") {
                co_return;
            }
        } else if (path == "/big") {
            head_out = "HTTP/1.1 200 OK\r\n" + std::string(connection) + "Content-Length: " + std::to_string(BIG_RESPONSE) +
                       "\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            // The head has promised exactly BIG_RESPONSE bytes, so after a failure part way the
            // connection cannot carry another answer and is dropped.
            if (ec || co_await write_filler(out, BIG_RESPONSE)) {
                co_return;
            }
        } else if (path.starts_with("/cut/")) {
            bool chunked = path.ends_with("/chunked");
            head_out = "HTTP/1.1 200 OK\r\n";
            head_out += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(CUT_ANNOUNCED) + "\r\n\r\n";
            // Opens a single chunk of the announced size, in hex: 1 MiB gives "100000". Neither
            // the rest of that chunk nor a last chunk ever follows, which is how the receiver can
            // tell that the body was cut.
            if (chunked) {
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", CUT_ANNOUNCED);
                head_out += line;
            }
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            // The tests run in order: head, then the partial body, and the reset only if both went
            // out. The other /cut paths fall through to the return and an ordinary close.
            if (!ec && !co_await write_filler(out, CUT_SENT) && path.starts_with("/cut/reset")) {
                // Let the bytes leave before the reset, which would discard them.
                co_await sleep_for(20ms);
                reset_on_close(out);
            }
            co_return;
        } else {
            head_out = "HTTP/1.1 404 Not Found\r\n" + std::string(connection) + "Content-Length: 0\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec) {
                co_return;
            }
        }
        // Reached only after a complete answer. Without a wish to close, the loop goes on to the
        // next request on the same connection.
        if (close) {
            out.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// The tunnels' origin: every byte back as it came, then the end of stream after the peer's.
asio::awaitable<void> serve_echo(tcp::socket socket, OriginStats& stats)
{
    OpenCount open(stats.open);
    std::vector<char> buffer(STREAM_BLOCK);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
        // Bytes are sent back before the error is looked at, so data that came with it is not
        // lost. The next read waits for this write, so a peer that stops reading also stops being
        // read, and one block is all that is held.
        if (n > 0) {
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_nothrow);
            if (write_ec) {
                co_return;
            }
        }
        if (ec) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> origin_accept_loop(tcp::acceptor& acceptor, asio::io_context& io, OriginKind kind,
                                         OriginStats& stats)
{
    for (;;) {
        // A strand for each connection keeps its handlers from running at the same time, even when
        // several threads run the io_context.
        auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
        // These errors mean that the acceptor was closed, which is how the loop ends; after others
        // it goes on accepting.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            continue;
        }
        ++stats.accepted;
        tcp::socket socket(std::move(accepted));
        switch (kind) {
        case OriginKind::Http: {
            // Taken before the move: the order in which arguments are evaluated is not fixed, so
            // asking the socket within the call could come after it was moved from.
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_http(std::move(socket), stats), asio::detached);
            break;
        }
        case OriginKind::Echo: {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_echo(std::move(socket), stats), asio::detached);
            break;
        }
        // Here and in the next case the socket closes as it goes out of scope at the end of this
        // round. Such connections are counted as accepted but not as open.
        case OriginKind::ResetsAtOnce: reset_on_close(socket); break;
        case OriginKind::ClosesAtOnce: break;
        }
    }
}

}  // namespace

// Port 0 lets the system choose a free port, so several origins can run side by side; the
// authority is therefore built from the bound endpoint. The accept loop keeps references to
// acceptor_ and stats_, so the object must stay in place while the loop runs.
Origin::Origin(asio::io_context& io, OriginKind kind) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
{
    acceptor_.listen(4096);
    authority_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    asio::co_spawn(io, origin_accept_loop(acceptor_, io, kind, stats_), asio::detached);
}

const std::vector<char>& filler_bytes()
{
    // Made once, at the first call, and kept for the life of the program, so pending writes may
    // point into it. The fixed seed makes the bytes the same in every run.
    static const std::vector<char> bytes = [] {
        std::vector<char> made(STREAM_BLOCK);
        Random random{7};
        random.fill(made.data(), made.size());
        return made;
    }();
    return bytes;
}

// Sends the same block over and over, each time from its start, so the byte at offset i is bytes[i
// % STREAM_BLOCK]. With a block of 64 KiB, for instance, 100 KiB would go as 64 and then 36. A
// length of zero writes nothing and succeeds.
asio::awaitable<error_code> write_filler(tcp::socket& socket, std::uint64_t length)
{
    const std::vector<char>& bytes = filler_bytes();
    while (length > 0) {
        // The minimum is taken in 64 bits, before the cast, so a long length is not cut where
        // size_t is narrower.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()));
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), piece), use_nothrow);
        if (ec) {
            co_return ec;
        }
        length -= n;
    }
    co_return error_code{};
}

UpstreamHeld upstream_held(std::initializer_list<Origin*> origins)
{
    UpstreamHeld held;
    for (Origin* origin : origins) {
        // An origin with 10 open connections, 7 of them idle, adds 7 to pooled and 3 to other.
        // Tunnels are never marked idle, so they all fall under other. The counts are read one
        // after the other, so the split is exact only while no connection changes state.
        int open = origin->stats().open;
        int idle = origin->stats().idle;
        held.pooled += idle;
        held.other += open - idle;
    }
    return held;
}

}  // namespace proxy::load
