// The real executable on port 18000: what it prints, how it ends, and that it
// serves. Each test starts its own process and kills it at the end.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "binary/child_process.hpp"
#include "common/platform.hpp"
#include "common/runtime.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

const tcp::endpoint PROXY_ENDPOINT(asio::ip::address_v4::loopback(), 18000);
constexpr std::string_view LISTENING_LINE{"listening on http://0.0.0.0:18000\n"};
// Nothing listens on port 1: the proxy can only answer 502.
constexpr std::string_view REFUSED_TARGET_REQUEST{
    "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"};

asio::awaitable<tcp::socket> connect_to_proxy()
{
    co_return co_await connect_to(PROXY_ENDPOINT);
}

asio::awaitable<Reply> round_trip(tcp::socket& socket, std::string_view request)
{
    co_await write_text(socket, request);
    ReplyReader reader(socket);
    co_return co_await reader.next();
}

asio::awaitable<void> expect_served()
{
    auto socket = co_await connect_to_proxy();
    Reply reply = co_await round_trip(socket, REFUSED_TARGET_REQUEST);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "proxy error");
}

// While the proxy works through the closed connections queued behind the limit, a
// new one may be turned away once; within a few tries it is served.
asio::awaitable<void> expect_served_again()
{
    Reply reply;
    for (int attempt = 0; attempt < 5 && reply.status != 502; ++attempt) {
        auto socket = co_await connect_to_proxy();
        reply = co_await round_trip(socket, REFUSED_TARGET_REQUEST);
        if (reply.status != 502) {
            co_await sleep_for(200ms);
        }
    }
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "proxy error");
}

// Arguments are ignored: with or without them, one line on standard output, then service.
asio::awaitable<void> announces_itself_and_serves()
{
    const std::vector<std::string> ARGUMENT_CASES[] = {{}, {"--port", "9"}};
    for (const auto& arguments : ARGUMENT_CASES) {
        SCOPED_TRACE(arguments.size());
        Launch launch;
        launch.arguments = arguments;
        ProxyProcess proxy(launch);
        EXPECT_TRUE(co_await proxy.wait_for_out("\n"));
        co_await expect_served();
        EXPECT_EQ(proxy.out(), LISTENING_LINE);
        EXPECT_FALSE(proxy.exit_status().has_value());
    }
}

TEST(Binary, AnnouncesItselfAndServes) { run_bounded(announces_itself_and_serves()); }

asio::awaitable<void> second_instance_fails_to_bind()
{
    ProxyProcess first;
    EXPECT_TRUE(co_await first.wait_for_out(LISTENING_LINE));

    ProxyProcess second;
    EXPECT_EQ(co_await second.wait_for_exit(), 1);
    EXPECT_EQ(second.out(), "");
    std::string err = second.err();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
    EXPECT_NE(err.find("AddrInUse"), std::string::npos) << err;
    EXPECT_NE(err.find("code: 98"), std::string::npos) << err;

    // The first instance is unharmed.
    co_await expect_served();
}

TEST(Binary, SecondInstanceFailsToBind) { run_bounded(second_instance_fails_to_bind()); }

std::string request_with_fields(std::size_t count)
{
    std::string request = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
    for (std::size_t i = 1; i < count; ++i) {
        request += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    return request + "\r\n";
}

asio::awaitable<void> limits_header_fields()
{
    ProxyProcess proxy;
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE));

    auto at_limit = co_await connect_to_proxy();
    EXPECT_EQ((co_await round_trip(at_limit, request_with_fields(100))).status, 502);

    auto over_limit = co_await connect_to_proxy();
    Reply reply = co_await round_trip(over_limit, request_with_fields(101));
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply.head;
    EXPECT_TRUE(co_await proxy.wait_for_err("conn error: message head is too large\n")) << proxy.err();
}

TEST(Binary, AnswersTooManyHeaderFieldsWith431) { run_bounded(limits_header_fields()); }

// A sanitizer's runtime checks memory through a pipe of its own, so with that few
// descriptors it fails before the proxy can; such a build skips that case.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||
                           __has_feature(undefined_behavior_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

// The hard limit is what counts: the proxy raises its soft limit to it at start.
asio::awaitable<void> survives_running_out_of_descriptors()
{
    if (SANITIZED) {
        // Out of descriptors, the sanitizer's runtime can end the process itself.
        co_return;
    }
    constexpr std::size_t SERVED = 40;  // more than the soft limit allows
    constexpr std::size_t IDLE = 80;    // more than the hard limit on their own
    // Each worker's event loop holds three descriptors of its own (epoll, eventfd,
    // timerfd), and one for the listening socket where every loop accepts.
    const rlim_t hard = 64 + (EVERY_LOOP_ACCEPTS ? 4 : 3) * worker_thread_count();
    ProxyProcess proxy(Launch{{}, Output::Pipe, rlimit{16, hard}});
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE));

    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < SERVED; ++i) {
        clients.push_back(co_await connect_to_proxy());
        EXPECT_EQ((co_await round_trip(clients.back(), REFUSED_TARGET_REQUEST)).status, 502);
    }
    // The listening queue takes these in even when the proxy cannot.
    for (std::size_t i = 0; i < IDLE; ++i) {
        clients.push_back(co_await connect_to_proxy());
    }
    EXPECT_TRUE(co_await proxy.wait_for_err("accept error: Too many open files (os error 24)\n")) << proxy.err();
    co_await sleep_for(300ms);  // several pauses of the accept loop
    EXPECT_FALSE(proxy.exit_status().has_value());

    clients.clear();
    co_await expect_served_again();
    EXPECT_FALSE(proxy.exit_status().has_value());
    EXPECT_EQ(proxy.err().find("Error: "), std::string::npos) << proxy.err();
}

TEST(Binary, SurvivesRunningOutOfDescriptors) { run_bounded(survives_running_out_of_descriptors()); }

struct FatalCase {
    std::string_view name;
    Launch launch;
    std::string_view message;
};

// Room for the standard streams and the loader, not for the runtime's event loops.
constexpr rlimit TOO_FEW_DESCRIPTORS{4, 4};


const FatalCase FATAL_CASES[] = {
    {"stdout_full", {{}, Output::Full, {}}, "failed printing to stdout: No space left on device (os error 28)\n"},
    {"stdout_closed", {{}, Output::Closed, {}}, "failed printing to stdout: Bad file descriptor (os error 9)\n"},
    {"no_runtime", {{}, Output::Pipe, TOO_FEW_DESCRIPTORS}, "Failed building the Runtime: Os { code: 24, "},
};

asio::awaitable<void> fatal_stops_exit_with_101()
{
    for (const FatalCase& c : FATAL_CASES) {
        SCOPED_TRACE(c.name);
        if (SANITIZED && c.launch.open_files) {
            continue;
        }
        ProxyProcess proxy(c.launch);
        EXPECT_EQ(co_await proxy.wait_for_exit(), 101);
        std::string err = proxy.err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
        EXPECT_EQ(proxy.out(), "");
    }
}

TEST(Binary, FatalStopsExitWith101) { run_bounded(fatal_stops_exit_with_101()); }


asio::awaitable<void> serve_once(tcp::acceptor& acceptor, const std::string& body)
{
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
        head.append(chunk, n);
        if (read_ec) {
            break;
        }
    }
    EXPECT_TRUE(head.starts_with("GET /blob HTTP/1.1\r\n")) << head;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    co_await write_text(socket, reply);
}

// curl's own proxy tunnel (-p makes it send CONNECT even for http) carries a whole
// response through the real binary, byte for byte.
asio::awaitable<void> curl_tunnels_through_the_proxy()
{
    ProxyProcess proxy;
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE));
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor origin(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string body = pattern_body(1 << 20);
    asio::co_spawn(ex, serve_once(origin, body), asio::detached);

    std::string url = "http://127.0.0.1:" + std::to_string(origin.local_endpoint().port()) + "/blob";
    std::vector<std::string> words{"curl", "-s", "-S", "-p", "-x", "http://127.0.0.1:18000", "--max-time", "20", url};
    CommandResult curl = co_await run_command(std::move(words), 25s);
    EXPECT_EQ(curl.status, 0) << curl.err;
    const std::string& received = curl.out;
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    EXPECT_EQ(proxy.err(), "");
}

TEST(Binary, CurlTunnelsThroughTheProxy) { run_bounded(curl_tunnels_through_the_proxy(), 40s); }

}  // namespace
}  // namespace proxy
