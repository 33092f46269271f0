#include "intake/server_connection.hpp"

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

asio::awaitable<Response> answer_ok(Request)
{
    co_return proxy_response(200, ProxyBody::text("hello"));
}

asio::awaitable<void> serves_keep_alive_requests()
{
    auto server = co_await ServerUnderTest::start(answer_ok);
    auto client = co_await server->connect();
    co_await write_text(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
    ReplyReader reader(client);
    for (int i = 0; i < 2; ++i) {
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "hello");
        EXPECT_EQ(reply.field("content-length"), "5");
    }
    client.shutdown(tcp::socket::shutdown_send);
    co_await server->wait_for_ends(1);
    EXPECT_TRUE(server->ends()[0].has_value());
}

TEST(ServerConnection, SmokeKeepAlive) { run_bounded(serves_keep_alive_requests()); }

}  // namespace
}  // namespace proxy
