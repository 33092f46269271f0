#include "http/request_body.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "intake/http_wire.hpp"
#include "intake/scripted_body.hpp"
#include "intake/server_settings.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

std::string digest(std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return std::to_string(hash);
}

// "/ignore" is answered without reading the body; every other request's body is read
// to its end and answered with "<length> <digest> <declared length or ->", or with
// the read's error as a 400.
struct BodyEcho {
    struct State {
        int calls = 0;
        std::vector<std::string> read_errors;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    asio::awaitable<Response> operator()(Request request) const
    {
        ++state->calls;
        if (request.head.target == "/ignore") {
            co_return text_response(200, "ignored");
        }
        std::string body;
        for (int pieces = 0; pieces < 1'000'000; ++pieces) {
            auto piece = co_await request.body.read();
            if (!piece) {
                state->read_errors.push_back(piece.error().message());
                co_return text_response(400, piece.error().message());
            }
            if (piece->size() == 0) {
                break;
            }
            body.append(static_cast<const char*>(piece->data()), piece->size());
        }
        EXPECT_TRUE(request.body.is_end());
        auto declared = request.body.length();
        co_return text_response(200, std::to_string(body.size()) + " " + digest(body) + " " +
                                         (declared ? std::to_string(*declared) : "-"));
    }
};

std::string echo_of(std::string_view body, std::optional<std::size_t> declared)
{
    return std::to_string(body.size()) + " " + digest(body) + " " + (declared ? std::to_string(*declared) : "-");
}

std::string chunked(std::string_view body, std::size_t chunk)
{
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        std::string_view part = body.substr(at, chunk);
        char size[20];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += size + std::string("\r\n") + std::string(part) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return out;
}

struct BodyCase {
    std::string name;
    std::string request;  // head and body
    std::string echo;     // the answer's body
    bool last = false;    // the answer closes the connection: the request behind it is not read
};

std::vector<BodyCase> body_cases()
{
    std::string big = pattern(100'000);
    return {
        {"content_length", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", echo_of("hello world", 11)},
        {"content_length_zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", echo_of("", 0)},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         echo_of("hello world", std::nullopt)},
        {"chunked_extensions_trailer_upper_hex",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA;name=value\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
         echo_of("0123456789", std::nullopt)},
        {"chunked_empty", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", echo_of("", std::nullopt)},
        {"gzip_then_chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         echo_of("abc", std::nullopt)},
        // The transfer coding frames the body; the Content-Length, before or after it, is
        // ignored, and the connection ends with the answer.
        {"chunked_with_length_after",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         echo_of("hello", std::nullopt), true},
        {"chunked_with_length_before",
         "POST / HTTP/1.1\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         echo_of("hello", std::nullopt), true},
        {"big_content_length", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + big, echo_of(big, 100'000)},
        {"big_chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 30'000),
         echo_of(big, std::nullopt)},
    };
}

// Each request has another pipelined behind it: it is served only if the body's end was found exactly.
asio::awaitable<void> bodies_reach_the_service(std::size_t small_piece, std::size_t big_piece)
{
    BodyEcho service;
    auto server = co_await ServerUnderTest::start(service);
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        std::size_t ended = server->ends().size();
        auto client = co_await server->connect();
        std::string sent = c.request + "POST /ignore HTTP/1.1\r\nConnection: close\r\n\r\n";
        // A connection that ends with its answer may refuse the rest of what is sent.
        error_code written = co_await write_in_pieces(client, sent, sent.size() < 1000 ? small_piece : big_piece);
        EXPECT_TRUE(!written || c.last) << written.message();
        ReplyReader reader(client);
        Reply echo = co_await reader.next();
        EXPECT_EQ(echo.status, 200);
        EXPECT_EQ(echo.body, c.echo);
        if (c.last) {
            EXPECT_EQ(echo.field("connection"), "close");
            EXPECT_EQ((co_await reader.next()).status, 0);
        } else {
            EXPECT_EQ((co_await reader.next()).body, "ignored");
        }
        co_await server->wait_for_ends(ended + 1);
        EXPECT_EQ(end_text(server->ends()[ended]), "closed");
    }
    EXPECT_TRUE(service.state->read_errors.empty());
}

TEST(RequestBody, BodiesReachTheService) { run_bounded(bodies_reach_the_service(std::string::npos, std::string::npos)); }
// Small requests one byte per write, so every boundary falls between two reads; big ones in 997-byte pieces.
TEST(RequestBody, BodiesInPieces) { run_bounded(bodies_reach_the_service(1, 997)); }

struct BrokenBodyCase {
    std::string name;
    std::string sent;  // then the client shuts down its sending side, if `shuts_down`
    bool shuts_down;
    bool answered;  // the service's 400 reaches the client
    std::string end;
};

std::vector<BrokenBodyCase> broken_body_cases()
{
    const std::string incomplete = "connection closed before message completed";
    return {
        {"end_inside_a_length_body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, false, incomplete},
        {"end_inside_a_chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, false, incomplete},
        {"end_before_the_last_chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true, false,
         incomplete},
        // The framing is broken: the request cannot be finished, so the connection closes after the answer.
        {"bad_chunk_size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", false, true,
         "closed"},
        // A quoted extension value may not hide a control byte, here a bare LF.
        {"control_in_chunk_extension",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=\"a\nb\"\r\nabc\r\n0\r\n\r\n", false, true,
         "closed"},
        {"chunk_size_line_without_end",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(READ_BUFFER_MAX, '1'), false, true,
         "closed"},
    };
}

asio::awaitable<void> broken_bodies_fail_the_read()
{
    BodyEcho service;
    auto server = co_await ServerUnderTest::start(service);
    for (const BrokenBodyCase& c : broken_body_cases()) {
        SCOPED_TRACE(c.name);
        std::size_t ended = server->ends().size();
        std::size_t errors = service.state->read_errors.size();
        auto client = co_await server->connect();
        co_await write_text(client, c.sent);
        if (c.shuts_down) {
            client.shutdown(tcp::socket::shutdown_send);
        }
        std::string wire = co_await read_to_end(client);
        EXPECT_EQ(wire.starts_with("HTTP/1.1 400 Bad Request\r\n"), c.answered) << wire;
        EXPECT_EQ(wire.empty(), !c.answered) << wire;
        co_await server->wait_for_ends(ended + 1);
        EXPECT_EQ(end_text(server->ends()[ended]), c.end);
        EXPECT_EQ(service.state->read_errors.size(), errors + 1);
        if (service.state->read_errors.size() == errors + 1) {
            EXPECT_EQ(service.state->read_errors.back(), "error reading a body from connection");
        }
    }
}

TEST(RequestBody, BrokenBodiesFailTheRead) { run_bounded(broken_bodies_fail_the_read()); }

// A body the service leaves unread is never taken for the next request: a rest that
// is all there (up to 64 KiB) is dropped and the connection kept; otherwise the answer
// says so and the connection closes.
struct UnreadCase {
    std::string name;
    std::string sent;  // what the client sends before it reads the answer
    bool kept;
};

std::vector<UnreadCase> unread_cases()
{
    const std::string hidden = "GET /hidden HTTP/1.1\r\n\r\n";
    const std::string large(70'000, 'x');
    return {
        {"length_all_there", "POST /ignore HTTP/1.1\r\nContent-Length: " + std::to_string(hidden.size()) +
                                 "\r\n\r\n" + hidden, true},
        {"chunked_all_there", "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(hidden, 5),
         true},
        {"not_sent_yet", "POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\n", false},
        {"part_sent", "POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false},
        {"over_64_kib", "POST /ignore HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + large, false},
        {"broken_chunks", "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
    };
}

asio::awaitable<void> unread_body_is_dropped_or_ends_the_connection()
{
    BodyEcho service;
    auto server = co_await ServerUnderTest::start(service);
    for (const UnreadCase& c : unread_cases()) {
        SCOPED_TRACE(c.name);
        int calls = service.state->calls;
        auto client = co_await server->connect();
        co_await write_text(client, c.sent);
        ReplyReader reader(client);
        Reply first = co_await reader.next();
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.body, "ignored");
        if (c.kept) {
            EXPECT_EQ(first.field("connection"), std::nullopt);
            co_await write_text(client, "GET /next HTTP/1.1\r\n\r\n");
            Reply next = co_await reader.next();
            EXPECT_EQ(next.body, echo_of("", 0));
            EXPECT_EQ(service.state->calls, calls + 2);
        } else {
            EXPECT_EQ(first.field("connection"), "close");
            EXPECT_TRUE(co_await closed_within(client, std::chrono::seconds(5)));
            EXPECT_EQ(service.state->calls, calls + 1);
        }
    }
}

TEST(RequestBody, UnreadBodyIsDroppedOrEndsTheConnection)
{
    run_bounded(unread_body_is_dropped_or_ends_the_connection());
}

constexpr std::string_view CONTINUE{"HTTP/1.1 100 Continue\r\n\r\n"};

struct ContinueCase {
    std::string_view name;
    std::string_view head;
    std::string_view body;
    bool interim;  // the client waits for the 100 before it sends the body
    std::string_view reply_start;
};

const ContinueCase CONTINUE_CASES[] = {
    {"read_body", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", true,
     "HTTP/1.1 200 OK\r\n"},
    {"read_chunked_body", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
     "5\r\nhello\r\n0\r\n\r\n", true, "HTTP/1.1 200 OK\r\n"},
    {"answered_unread", "POST /ignore HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "", false,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n"},
    {"http_1_0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", false,
     "HTTP/1.0 200 OK\r\n"},
    {"no_body", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "", false, "HTTP/1.1 200 OK\r\n"},
};

asio::awaitable<void> continue_is_sent_when_the_body_is_read()
{
    BodyEcho service;
    auto server = co_await ServerUnderTest::start(service);
    for (const ContinueCase& c : CONTINUE_CASES) {
        SCOPED_TRACE(c.name);
        auto client = co_await server->connect();
        if (c.interim) {
            co_await write_text(client, c.head);
            EXPECT_EQ(co_await read_exactly(client, CONTINUE.size()), CONTINUE);
            co_await write_text(client, c.body);
        } else {
            co_await write_text(client, std::string(c.head) + std::string(c.body));
        }
        ReplyReader reader(client);
        Reply reply = co_await reader.next();
        EXPECT_TRUE(reply.head.starts_with(c.reply_start)) << reply.head;
    }
}

TEST(RequestBody, ContinueIsSentWhenTheBodyIsRead) { run_bounded(continue_is_sent_when_the_body_is_read()); }

// Holds the last piece of each body after the read that found the body's end, tells
// the test, waits, and answers whether the piece still holds what it held.
struct PieceHolder {
    std::shared_ptr<asio::steady_timer> held;

    asio::awaitable<Response> operator()(Request request) const
    {
        if (!request.body.has_body()) {
            co_return text_response(200, "next");
        }
        auto piece = co_await request.body.read();
        if (!piece || piece->size() == 0) {
            co_return text_response(400, "no piece");
        }
        std::string before(static_cast<const char*>(piece->data()), piece->size());
        auto end = request.body.try_read();
        EXPECT_TRUE(end && *end && (*end)->size() == 0);
        held->cancel();
        co_await sleep_for(std::chrono::milliseconds(100));
        std::string after(static_cast<const char*>(piece->data()), piece->size());
        co_return text_response(200, after == before ? "intact" : "changed");
    }
};

// A piece lent to the body's reader stays where it is and as it is until the reader
// gives it back, even when the body has ended and the next request arrives: that
// request neither overwrites the buffer nor makes it move.
asio::awaitable<void> a_lent_piece_outlives_the_body_end()
{
    const std::size_t pads[] = {6000, 200000};
    for (std::size_t pad : pads) {
        SCOPED_TRACE(pad);
        auto executor = co_await asio::this_coro::executor;
        PieceHolder service{std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())};
        auto server = co_await ServerUnderTest::start(service);
        auto client = co_await server->connect();
        co_await write_text(client, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(std::string(3000, 'b'), 3000));
        (void)co_await service.held->async_wait(use_nothrow);
        co_await write_text(client, "GET / HTTP/1.1\r\nX-Pad: " + std::string(pad, 'Q') + "\r\n\r\n");
        ReplyReader reader(client);
        EXPECT_EQ((co_await reader.next()).body, "intact");
        EXPECT_EQ((co_await reader.next()).body, "next");
    }
}

TEST(RequestBody, ALentPieceOutlivesTheBodyEnd) { run_bounded(a_lent_piece_outlives_the_body_end()); }

}  // namespace
}  // namespace proxy
