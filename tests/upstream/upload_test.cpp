#include "upstream/upload.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/forwarding.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

std::string pattern(std::size_t size, std::size_t seed = 0)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i * 7 + i / 4096 + seed) % 26);
    }
    return out;
}

std::string chunk(std::string_view data)
{
    char line[24];
    std::snprintf(line, sizeof line, "%zx\r\n", data.size());
    return std::string(line).append(data).append("\r\n");
}

// The body in the chunked coding, `piece` bytes a chunk.
std::string chunked(std::string_view body, std::size_t piece)
{
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        out += chunk(body.substr(at, piece));
    }
    return out.append("0\r\n\r\n");
}

asio::awaitable<void> send_in_background(tcp::socket& socket, std::string bytes, std::size_t piece)
{
    (void)co_await write_in_pieces(socket, bytes, piece);
}

// Answers each request at once with a chunked 200 and echoes its body, piece by
// piece as it arrives, before the body has ended: a full-duplex origin.
asio::awaitable<void> echo_as_it_comes(std::shared_ptr<OriginConnection> c)
{
    for (;;) {
        std::string head = co_await c->read_head();
        if (head.empty()) {
            co_return;
        }
        co_await c->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (;;) {
            std::string piece = co_await c->read_body_piece(head);
            if (piece.empty()) {
                break;
            }
            co_await c->write(chunk(piece));
        }
        co_await c->write("0\r\n\r\n");
    }
}

// The answer is relayed while the body is still on its way, and the body's rest
// still reaches the origin: "hello" comes back before "world" has been sent.
asio::awaitable<void> the_answer_flows_while_the_body_goes_on()
{
    auto setup = co_await start_forwarding(echo_as_it_comes);
    auto client = co_await setup.proxy->connect();
    co_await write_text(client, setup.fill("POST http://{o}/echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello"));
    std::string head_and_hello;
    while (head_and_hello.find("5\r\nhello\r\n") == std::string::npos) {
        char bytes[512];
        auto [ec, n] = co_await client.async_read_some(asio::buffer(bytes), use_nothrow);
        if (ec) {
            ADD_FAILURE() << ec.message() << " after " << head_and_hello;
            co_return;
        }
        head_and_hello.append(bytes, n);
    }
    EXPECT_TRUE(head_and_hello.starts_with("HTTP/1.1 200 OK\r\n")) << head_and_hello;
    co_await sleep_for(100ms);
    co_await write_text(client, "world");
    std::string rest;
    while (rest.find("0\r\n\r\n") == std::string::npos) {
        char bytes[512];
        auto [ec, n] = co_await client.async_read_some(asio::buffer(bytes), use_nothrow);
        if (ec) {
            ADD_FAILURE() << ec.message() << " after " << rest;
            co_return;
        }
        rest.append(bytes, n);
    }
    EXPECT_EQ(rest, "5\r\nworld\r\n0\r\n\r\n");
    // Both directions ended cleanly: the origin connection serves the next request.
    co_await write_text(client, setup.fill("GET http://{o}/next HTTP/1.1\r\n\r\n"));
    ReplyReader reader(client);
    Reply next = co_await reader.next();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(setup.origin->accepts(), 1);
}

TEST(Upload, TheAnswerFlowsWhileTheBodyGoesOn) { run_bounded(the_answer_flows_while_the_body_goes_on()); }

struct EchoCase {
    std::string_view name;
    bool chunked;
};

// Megabytes echoed while they are sent, by both framings: every byte comes back in
// order, and the connection is pooled once both directions have ended.
asio::awaitable<void> large_bodies_echo_as_they_go()
{
    const EchoCase cases[] = {{"length", false}, {"chunked", true}};
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto setup = co_await start_forwarding(echo_as_it_comes);
        auto client = co_await setup.proxy->connect();
        std::string body = pattern(8 << 20);
        std::string head = c.chunked ? "POST http://{o}/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     : "POST http://{o}/echo HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n";
        std::string wire = setup.fill(head) + (c.chunked ? chunked(body, 100000) : body);
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, send_in_background(client, wire, 1 << 20), asio::detached);
        ReplyReader reader(client);
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), body.size());
        EXPECT_TRUE(reply.body == body);
        co_await write_text(client, setup.fill("GET http://{o}/next HTTP/1.1\r\n\r\n"));
        Reply next = co_await reader.next();
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(setup.origin->accepts(), 1);
    }
}

TEST(Upload, LargeBodiesEchoAsTheyGo) { run_bounded(large_bodies_echo_as_they_go(), 40s); }

// Reads each body slowly, records it and answers with its size. Near the end of a
// body it tells the test and stops reading for a while, so that the proxy's last
// writes of that body wait.
asio::awaitable<void> take_bodies_slowly(std::shared_ptr<std::vector<std::string>> bodies,
                                         std::shared_ptr<asio::steady_timer> near_end, std::size_t near,
                                         std::shared_ptr<OriginConnection> c)
{
    for (;;) {
        std::string head = co_await c->read_head();
        if (head.empty()) {
            co_return;
        }
        std::string body;
        bool told = false;
        for (;;) {
            std::string piece = co_await c->read_body_piece(head);
            if (piece.empty()) {
                break;
            }
            body += piece;
            if (!told && body.size() >= near) {
                told = true;
                near_end->cancel();
                co_await sleep_for(100ms);
            }
        }
        std::string answer = std::to_string(body.size());
        bodies->push_back(std::move(body));
        co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
}

// A request pipelined behind a chunked upload arrives while the upload's last piece
// is still being written from the client connection's buffer: that piece reaches the
// origin intact, whether the next request would overwrite the buffer or make it grow.
asio::awaitable<void> a_pipelined_request_leaves_the_last_piece_alone()
{
    const std::size_t pads[] = {6000, 200000};
    for (std::size_t pad : pads) {
        SCOPED_TRACE(pad);
        std::string body = pattern(1 << 20, pad);
        auto bodies = std::make_shared<std::vector<std::string>>();
        auto executor = co_await asio::this_coro::executor;
        auto near_end = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        auto script = [bodies, near_end, near = body.size() - 30000](std::shared_ptr<OriginConnection> c) {
            return take_bodies_slowly(bodies, near_end, near, c);
        };
        // A small send buffer: the upload's writes have to wait for the origin.
        auto small_buffer = [](tcp::socket& socket) {
            error_code ignored;
            socket.set_option(asio::socket_base::send_buffer_size(4096), ignored);
        };
        auto setup = co_await start_forwarding(script, POOL_IDLE_TIMEOUT, ResolveHost(), small_buffer);
        auto client = co_await setup.proxy->connect();
        co_await write_text(client, setup.fill("POST http://{o}/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") +
                                        chunked(body, 300000));
        (void)co_await near_end->async_wait(use_nothrow);
        co_await write_text(client, setup.fill("GET http://{o}/next HTTP/1.1\r\nX-Pad: " + std::string(pad, 'Q') +
                                               "\r\n\r\n"));
        ReplyReader reader(client);
        Reply first = co_await reader.next();
        Reply second = co_await reader.next();
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(second.status, 200);
        if (bodies->empty()) {
            ADD_FAILURE() << "no body reached the origin";
            continue;
        }
        EXPECT_EQ(bodies->front().size(), body.size());
        EXPECT_TRUE(bodies->front() == body) << "differs from byte "
                                             << std::mismatch(body.begin(), body.end(), bodies->front().begin(),
                                                              bodies->front().end())
                                                        .first -
                                                    body.begin();
    }
}

TEST(Upload, APipelinedRequestLeavesTheLastPieceAlone)
{
    run_bounded(a_pipelined_request_leaves_the_last_piece_alone(), 40s);
}

// Keeps each connection so that the test can reset it at the moment it chooses.
asio::awaitable<void> answer_and_keep(std::shared_ptr<std::vector<std::shared_ptr<OriginConnection>>> kept,
                                      std::shared_ptr<OriginConnection> c)
{
    kept->push_back(c);
    co_await answer_each("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn {conn}")(c);
}

struct ResendCase {
    std::string_view name;
    std::string_view head;  // of the POST, behind which the body follows in the same send
    std::string_view body;
    std::string_view received_body;  // by the origin, on its second connection
};

// The pooled connection dies between the pool's look and the first write of a POST
// whose body is already there: nothing was written, so the request goes again on a
// new connection, and with the whole body, none of it lost to the first attempt.
asio::awaitable<void> a_resent_request_keeps_its_whole_body()
{
    const ResendCase cases[] = {
        {"chunked", "POST http://{o}/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
         "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
        {"length", "POST http://{o}/p HTTP/1.1\r\nContent-Length: 6\r\n\r\n", "abcdef", "abcdef"},
    };
    for (const ResendCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = std::make_shared<std::vector<std::shared_ptr<OriginConnection>>>();
        auto writes = std::make_shared<int>(0);
        auto reset_the_first = [kept, writes](tcp::socket&) {
            if (++*writes != 2) {
                return;
            }
            // The origin resets its idle connection just now: the proxy has already looked at it.
            error_code ignored;
            kept->front()->socket().set_option(asio::socket_base::linger(true, 0), ignored);
            kept->front()->socket().close(ignored);
            // Loopback delivers the reset at once; a moment makes sure the proxy's socket has it.
            std::this_thread::sleep_for(5ms);
        };
        auto script = [kept](std::shared_ptr<OriginConnection> oc) { return answer_and_keep(kept, oc); };
        auto setup = co_await start_forwarding(script, POOL_IDLE_TIMEOUT, ResolveHost(), reset_the_first);
        auto client = co_await setup.proxy->connect();
        ReplyReader reader(client);
        co_await write_text(client, setup.fill("GET http://{o}/ HTTP/1.1\r\n\r\n"));
        EXPECT_EQ((co_await reader.next()).body, "conn 1");
        co_await write_text(client, setup.fill(std::string(c.head) + std::string(c.body)));
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "conn 2");
        const auto& requests = setup.origin->requests();
        if (requests.size() != 2u) {
            ADD_FAILURE() << requests.size() << " requests reached the origin";
            continue;
        }
        EXPECT_EQ(requests[1].first, 2);
        std::string_view received = requests[1].second;
        EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), c.received_body);
    }
}

TEST(Upload, AResentRequestKeepsItsWholeBody) { run_bounded(a_resent_request_keeps_its_whole_body()); }

// Closes a connection on which nothing has arrived for 300 ms after an answer.
asio::awaitable<void> close_when_idle(std::shared_ptr<OriginConnection> c)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto idle = std::make_shared<bool>(true);
        auto closer = [](std::shared_ptr<OriginConnection> oc, std::shared_ptr<bool> still_idle) -> asio::awaitable<void> {
            co_await sleep_for(300ms);
            if (*still_idle) {
                error_code ignored;
                oc->socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        };
        asio::co_spawn(executor, closer(c, idle), asio::detached);
        std::string head = co_await c->read_head();
        *idle = false;
        if (head.empty()) {
            co_return;
        }
        std::string body;
        for (std::string piece; !(piece = co_await c->read_body_piece(head)).empty();) {
            body += piece;
        }
        co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

// The client sends a POST head at once and its body only later: the head goes to the
// pooled connection at once, so the origin never sees it idle and keeps it.
asio::awaitable<void> a_slow_body_keeps_its_pooled_connection()
{
    auto setup = co_await start_forwarding(close_when_idle);
    auto client = co_await setup.proxy->connect();
    ReplyReader reader(client);
    co_await write_text(client, setup.fill("GET http://{o}/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ((co_await reader.next()).status, 200);
    co_await write_text(client, setup.fill("POST http://{o}/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    co_await sleep_for(600ms);
    co_await write_text(client, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
    Reply reply = co_await reader.next();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "abcdef");
    EXPECT_EQ(setup.origin->accepts(), 1);
}

TEST(Upload, ASlowBodyKeepsItsPooledConnection) { run_bounded(a_slow_body_keeps_its_pooled_connection()); }

asio::awaitable<void> wait_for_the_body(std::shared_ptr<OriginConnection> c)
{
    std::string head = co_await c->read_head();
    while (!(co_await c->read_body_piece(head)).empty()) {
    }
    co_await sleep_for(2s);
}

// A client that goes away in the middle of its body: one line, the connection's,
// which does not blame the origin.
asio::awaitable<void> a_client_gone_mid_body_is_one_line()
{
    StderrCapture errors;
    auto origin = co_await ScriptedOrigin::start(wait_for_the_body);
    auto proxy = co_await ProxyUnderTest::start();
    auto client = co_await proxy->connect();
    co_await write_text(client, "POST http://" + origin->authority() + "/p HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123");
    co_await sleep_for(50ms);
    client.close();
    EXPECT_TRUE(co_await errors.wait_for("conn error: "));
    co_await sleep_for(200ms);
    EXPECT_EQ(errors.text(), "conn error: connection closed before message completed\n");
}

TEST(Upload, AClientGoneMidBodyIsOneLine) { run_bounded(a_client_gone_mid_body_is_one_line()); }

}  // namespace
}  // namespace proxy
