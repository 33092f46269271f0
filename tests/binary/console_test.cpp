// The real executable with a console that does not keep up: standard error is a
// pipe that nobody reads, as with a stalled log collector.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "binary/child_process.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const tcp::endpoint PROXY_ENDPOINT(asio::ip::address_v4::loopback(), 18000);
constexpr std::string_view LISTENING_LINE{"listening on http://0.0.0.0:18000\n"};
// Each is answered with 400 and makes one "conn error: " line.
constexpr std::string_view MALFORMED_REQUEST{"GET / HTTP/1.1\r\nNo colon here\r\n\r\n"};

template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::milliseconds wait)
{
    auto outcome = co_await (std::move(operation) || sleep_for(wait));
    if (outcome.index() != 0) {
        co_return std::nullopt;
    }
    co_return std::get<0>(std::move(outcome));
}

// The head only, for a CONNECT: its answer's body is the tunnel.
asio::awaitable<Reply> reply_to(tcp::socket& socket, std::string request, bool head_only = false)
{
    co_await write_text(socket, request);
    ReplyReader reader(socket);
    co_return co_await reader.next(head_only);
}

// Malformed requests, a batch of connections at a time; false once one is not answered in time.
asio::awaitable<bool> send_malformed(std::size_t count)
{
    constexpr std::size_t BATCH = 100;
    for (std::size_t sent = 0; sent < count; sent += BATCH) {
        std::vector<tcp::socket> clients;
        for (std::size_t i = 0; i < BATCH && sent + i < count; ++i) {
            clients.push_back(co_await connect_to(PROXY_ENDPOINT));
            co_await write_text(clients.back(), MALFORMED_REQUEST);
        }
        for (tcp::socket& client : clients) {
            auto answer = co_await within(read_to_end(client), 2s);
            if (!answer) {
                ADD_FAILURE() << "no answer to a malformed request after " << sent << " of them";
                co_return false;
            }
            EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 ")) << *answer;
        }
    }
    co_return true;
}

std::size_t count_of(std::string_view text, std::string_view needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// The sum of N over the "console: N lines dropped" lines.
std::uint64_t dropped_in(std::string_view text)
{
    constexpr std::string_view NOTE{"console: "};
    std::uint64_t dropped = 0;
    for (std::size_t at = text.find(NOTE); at != std::string_view::npos; at = text.find(NOTE, at + 1)) {
        std::size_t end = text.find(" lines dropped\n", at);
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "a broken note: " << text.substr(at, 60);
            break;
        }
        dropped += std::stoull(std::string(text.substr(at + NOTE.size(), end - at - NOTE.size())));
    }
    return dropped;
}

// A console that nobody reads neither freezes the proxy nor grows without bound: the
// lines past the queue are dropped, and their number is told once the console takes
// lines again.
asio::awaitable<void> stalled_console_does_not_stop_the_proxy()
{
    constexpr std::size_t MALFORMED = 3000;
    Launch launch;
    launch.error_pipe_size = 4096;
    ProxyProcess proxy(launch);
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE));
    if (!co_await send_malformed(MALFORMED)) {
        co_return;
    }

    // A forwarded request (nothing listens on port 1: a 502, and one more line) and a tunnel.
    auto client = co_await connect_to(PROXY_ENDPOINT);
    auto refused = co_await within(reply_to(client, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"), 2s);
    EXPECT_TRUE(refused.has_value()) << "a forwarded request was not answered";
    EXPECT_EQ(refused ? refused->status : 0, 502);

    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor origin(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto tunnel = co_await connect_to(PROXY_ENDPOINT);
    std::string target = "127.0.0.1:" + std::to_string(origin.local_endpoint().port());
    auto admitted = co_await within(reply_to(tunnel, "CONNECT " + target + " HTTP/1.1\r\n\r\n", true), 2s);
    EXPECT_TRUE(admitted.has_value()) << "a CONNECT was not answered";
    EXPECT_EQ(admitted ? admitted->status : 0, 200);
    auto [accept_ec, far] = co_await origin.async_accept(use_nothrow);
    EXPECT_FALSE(accept_ec);
    co_await write_text(tunnel, "ping");
    auto ping = co_await within(read_exactly(far, 4), 2s);
    EXPECT_EQ(ping.value_or(""), "ping");

    // Now the console is read: every line is either there or counted.
    EXPECT_TRUE(co_await proxy.wait_for_err(" lines dropped\n", 10s));
    co_await sleep_for(100ms);
    std::string err = proxy.err();
    std::size_t said = count_of(err, "conn error: invalid HTTP header parsed\n") + count_of(err, "proxy error: ");
    std::uint64_t dropped = dropped_in(err);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(said + dropped, MALFORMED + 1) << said << " said, " << dropped << " dropped";
    EXPECT_EQ(count_of(err, "\n"), said + count_of(err, "console: "));
    EXPECT_FALSE(proxy.exit_status().has_value());
}

TEST(BinaryConsole, StalledConsoleDoesNotStopTheProxy)
{
    run_bounded(stalled_console_does_not_stop_the_proxy(), 60s);
}

}  // namespace
}  // namespace proxy
