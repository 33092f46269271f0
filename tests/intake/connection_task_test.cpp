#include "intake/connection_task.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "support/loopback.hpp"
#include "support/test_platform.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

asio::awaitable<Response> answer_ok(Request)
{
    co_return proxy_response(200, ProxyBody::text("hello"));
}

// ResetWithBytes: the bytes and the reset in one step, so that both are met in one
// readiness report, which no event follows.
enum class Close { Fin, Reset, ResetWithBytes };

struct IdleEndCase {
    std::string_view name;
    bool exchange_first;   // one request answered before the end
    std::string_view sent;  // then these bytes of a next head
    Close close;
    std::string_view line;  // on standard error
};
const IdleEndCase IDLE_END_CASES[] = {
    {"fresh_fin", false, "", Close::Fin, ""},
    {"fresh_reset", false, "", Close::Reset, ""},
    {"after_an_exchange_fin", true, "", Close::Fin, ""},
    {"after_an_exchange_reset", true, "", Close::Reset, ""},
    // Empty lines before a request line are no part of a head.
    {"after_empty_lines_reset", true, "\r\n\r\n", Close::Reset, ""},
    // Within a head, an end is a fault to report.
    {"inside_a_head_reset", false, "GET / HTTP/1.1\r\nHost:", Close::Reset, "conn error: connection error\n"},
    {"inside_the_next_head_reset", true, "GE", Close::Reset, "conn error: connection error\n"},
    {"inside_a_head_fin", false, "GET /", Close::Fin, "conn error: connection closed before message completed\n"},
    {"inside_a_head_reset_with_the_bytes", false, "GET / HTTP/1.1\r\nHost:", Close::ResetWithBytes,
     "conn error: connection error\n"},
    {"inside_the_next_head_reset_with_the_bytes", true, "GE", Close::ResetWithBytes, "conn error: connection error\n"},
};

// A client that ends its connection between requests, with a FIN or a reset (as TCP
// health checks do), ends it in an orderly way: nothing is written. An end inside a
// head is still reported.
asio::awaitable<void> end_between_requests_is_silent()
{
    StderrCapture capture;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    allow_read_hints(acceptor.native_handle());
    for (const IdleEndCase& c : IDLE_END_CASES) {
        if (c.close == Close::ResetWithBytes && platform_gap(Gap::ResetReadsAsError)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        std::size_t before = capture.text().size();
        auto client = co_await connect_to(acceptor.local_endpoint());
        auto [ec, served] = co_await acceptor.async_accept(use_nothrow);
        EXPECT_FALSE(ec);
        connection_task(std::move(served), answer_ok);
        if (c.exchange_first) {
            co_await write_text(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
            ReplyReader reader(client);
            EXPECT_EQ((co_await reader.next()).status, 200);
            co_await sleep_for(10ms);  // the connection waits for its next head
        }
        if (c.close == Close::ResetWithBytes) {
            asio::write(client, asio::buffer(c.sent));
        } else {
            co_await write_text(client, c.sent);
            co_await sleep_for(10ms);
        }
        if (c.close != Close::Fin) {
            client.set_option(asio::socket_base::linger(true, 0));
        }
        client.close();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (capture.text().size() - before < c.line.size() && std::chrono::steady_clock::now() < deadline) {
            co_await sleep_for(5ms);
        }
        co_await sleep_for(20ms);
        EXPECT_EQ(capture.text().substr(before), c.line);
    }
}

TEST(ConnectionTask, EndBetweenRequestsIsSilent) { run_bounded(end_between_requests_is_silent()); }

}  // namespace
}  // namespace proxy
