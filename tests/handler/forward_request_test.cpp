#include "handler/forward_request.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/forwarding.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

std::string pattern(std::size_t size, std::size_t seed)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i * 7 + i / 4096 + seed) % 26);
    }
    return out;
}

constexpr std::string_view SWITCH_HEAD{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"};
constexpr std::string_view ORIGIN_FIRST{"origin's first bytes"};
constexpr std::string_view CLIENT_FIRST{"client's first bytes"};

asio::awaitable<void> echo_until_the_end(std::shared_ptr<OriginConnection> c)
{
    for (;;) {
        std::string bytes = co_await c->read_some();
        if (bytes.empty()) {
            break;
        }
        co_await c->write(bytes);
    }
    error_code ignored;
    c->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Switches with bytes right behind its 101. Then either echoes until the client's
// end and ends in turn, or sends its own megabyte, ends its side first, and records
// what the client still sends.
asio::awaitable<void> switch_then(bool origin_ends_first, std::shared_ptr<std::string> received,
                                  std::shared_ptr<OriginConnection> c)
{
    std::string head = co_await c->read_head();
    EXPECT_NE(head.find("\r\nUpgrade: echo\r\n"), std::string::npos) << head;
    co_await c->write(std::string(SWITCH_HEAD) + std::string(ORIGIN_FIRST));
    if (!origin_ends_first) {
        co_await echo_until_the_end(c);
        co_return;
    }
    co_await c->write(pattern(1 << 20, 1));
    error_code ignored;
    c->socket().shutdown(tcp::socket::shutdown_send, ignored);
    for (std::string bytes; !(bytes = co_await c->read_some()).empty();) {
        *received += bytes;
    }
}

struct SwitchCase {
    std::string_view name;
    bool origin_ends_first;
};

// A switch the request asked for joins the client and the origin: the 101 reaches
// the client, the bytes either side sent right behind its head go first, a megabyte
// crosses each way, and an end of stream is passed on in either order.
asio::awaitable<void> a_switch_joins_client_and_origin()
{
    const SwitchCase cases[] = {{"client_ends_first", false}, {"origin_ends_first", true}};
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto received = std::make_shared<std::string>();
        auto script = [received, first = c.origin_ends_first](std::shared_ptr<OriginConnection> oc) {
            return switch_then(first, received, oc);
        };
        auto setup = co_await start_forwarding(script);
        auto client = co_await setup.proxy->connect();
        co_await write_text(client, setup.fill("GET http://{o}/chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n") +
                                        std::string(CLIENT_FIRST));
        ReplyReader reader(client);
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 101);
        EXPECT_EQ(reply.field("upgrade"), "echo");
        std::string mine = pattern(1 << 20, 2);
        if (c.origin_ends_first) {
            std::string from_origin = reader.leftover() + co_await read_to_end(client);
            EXPECT_TRUE(from_origin == std::string(ORIGIN_FIRST) + pattern(1 << 20, 1)) << from_origin.size();
            co_await write_text(client, mine);
            client.shutdown(tcp::socket::shutdown_send);
            co_await sleep_for(200ms);
            EXPECT_TRUE(*received == std::string(CLIENT_FIRST) + mine) << received->size();
        } else {
            auto executor = co_await asio::this_coro::executor;
            auto send_and_end = [](tcp::socket& socket, std::string bytes) -> asio::awaitable<void> {
                co_await write_text(socket, bytes);
                socket.shutdown(tcp::socket::shutdown_send);
            };
            asio::co_spawn(executor, send_and_end(client, mine), asio::detached);
            std::string from_origin = reader.leftover() + co_await read_to_end(client);
            EXPECT_TRUE(from_origin == std::string(ORIGIN_FIRST) + std::string(CLIENT_FIRST) + mine)
                << from_origin.size();
        }
        // The origin's connection left the pool for good.
        EXPECT_EQ(setup.client.pool().idle_count(OriginKey{"http", setup.origin->authority()}), 0u);
    }
}

TEST(ProtocolSwitch, JoinsClientAndOrigin) { run_bounded(a_switch_joins_client_and_origin(), 40s); }

// An origin that declines the switch answers as ever: the exchange stays an ordinary
// one, and both connections serve the next request.
asio::awaitable<void> a_declined_switch_stays_an_exchange()
{
    auto setup = co_await start_forwarding(answer_each("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn {conn}"));
    auto client = co_await setup.proxy->connect();
    ReplyReader reader(client);
    co_await write_text(client, setup.fill("GET http://{o}/chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
    EXPECT_EQ((co_await reader.next()).body, "conn 1");
    co_await write_text(client, setup.fill("GET http://{o}/next HTTP/1.1\r\n\r\n"));
    EXPECT_EQ((co_await reader.next()).body, "conn 1");
}

TEST(ProtocolSwitch, ADeclinedSwitchStaysAnExchange) { run_bounded(a_declined_switch_stays_an_exchange()); }

asio::awaitable<void> switch_unasked(std::shared_ptr<OriginConnection> c)
{
    (void)co_await c->read_head();
    co_await c->write(SWITCH_HEAD);
    co_await sleep_for(1s);
}

// A switch that the request did not ask for is a failed fetch.
asio::awaitable<void> an_unasked_switch_is_a_failure()
{
    StderrCapture errors;
    auto setup = co_await start_forwarding(switch_unasked);
    Reply reply = co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "proxy error");
    EXPECT_TRUE(co_await errors.wait_for("proxy error: "));
    EXPECT_EQ(errors.text(), "proxy error: client error (SendRequest)\n");
}

TEST(ProtocolSwitch, AnUnaskedSwitchIsAFailure) { run_bounded(an_unasked_switch_is_a_failure()); }

}  // namespace
}  // namespace proxy
