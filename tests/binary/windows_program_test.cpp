// The Windows program, cross-built, run under Wine on port 18000: what it prints,
// how it ends when the port is taken, and that it forwards and tunnels. The test
// stays native; PROXY_WINDOWS_BINARY names the .exe (scripts/test sets it), and
// without it every case is skipped.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "binary/child_process.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

const tcp::endpoint PROXY_ENDPOINT(asio::ip::address_v4::loopback(), 18000);
constexpr std::string_view LISTENING_LINE{"listening on http://0.0.0.0:18000\n"};
// A cold start under Wine takes most of a second; a loaded machine, more.
constexpr std::chrono::seconds START_WAIT{30};
constexpr std::size_t MIB{1 << 20};

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// Wine's own set-up, once per test program: a prefix of its own beside the .exe, a
// persistent server, and a warm-up whose helpers keep none of the test's pipes open
// (their output is detached). The server is ended after the last case.
class WindowsProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto exe = environment("PROXY_WINDOWS_BINARY");
        if (!exe) {
            return;
        }
        wine_ = environment("WINE64").value_or("/usr/lib/wine/wine64");
        server_ = (std::filesystem::path(wine_).parent_path() / "wineserver").string();
        exe_ = *exe;
        auto prefix = std::filesystem::absolute(std::filesystem::path(exe_).parent_path() / "wine-prefix-binary-tests");
        std::filesystem::create_directories(prefix);
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        detached("'" + server_ + "' -p");
        detached("'" + wine_ + "' wineboot");
    }

    static void TearDownTestSuite()
    {
        if (!exe_.empty()) {
            detached("'" + server_ + "' -k");
        }
    }

    void SetUp() override
    {
        if (exe_.empty()) {
            GTEST_SKIP() << "no Windows program given: PROXY_WINDOWS_BINARY names the .exe";
        }
    }

    static std::vector<std::string> command() { return {wine_, exe_}; }

private:
    // The caller waits for the command; its helpers outlive it with no tie to our pipes.
    static void detached(const std::string& command)
    {
        (void)std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    }

    static inline std::string wine_;
    static inline std::string server_;
    static inline std::string exe_;
};

asio::awaitable<Reply> exchange(std::string_view request)
{
    auto socket = co_await connect_to(PROXY_ENDPOINT);
    co_await write_text(socket, request);
    ReplyReader reader(socket);
    co_return co_await reader.next();
}

asio::awaitable<void> second_instance_fails(std::vector<std::string> command)
{
    ProxyProcess first({}, command);
    EXPECT_TRUE(co_await first.wait_for_out("\n", START_WAIT));
    EXPECT_EQ(first.out(), LISTENING_LINE);  // LF alone, as on Linux

    ProxyProcess second({}, command);
    EXPECT_EQ(co_await second.wait_for_exit(START_WAIT), 1);
    EXPECT_EQ(second.out(), "");
    std::string err = second.err();
    EXPECT_TRUE(err.starts_with("Error: Os { code: 10048, kind: AddrInUse, message: ")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line

    // The first instance is unharmed.
    Reply reply = co_await exchange("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(reply.status, 502);
    EXPECT_FALSE(first.exit_status().has_value());
}

TEST_F(WindowsProgram, AnnouncesItselfAndASecondInstanceFails) { run_bounded(second_instance_fails(command()), 90s); }

// Answers every request with the pattern body, after reading the whole request.
asio::awaitable<void> answer_with_pattern(std::shared_ptr<OriginConnection> connection)
{
    static const std::string body = pattern_body(MIB / 4);
    for (;;) {
        if ((co_await connection->read_request()).empty()) {
            co_return;
        }
        co_await connection->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                   body);
    }
}

std::string body_of(std::string_view request)
{
    std::size_t end = request.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(request.substr(end + 4));
}

asio::awaitable<void> forwards_requests(std::vector<std::string> command)
{
    ProxyProcess proxy({}, command);
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE, START_WAIT));
    auto origin = co_await ScriptedOrigin::start(answer_with_pattern);
    std::string upload = pattern_body(MIB);
    std::string target = "http://" + origin->authority() + "/items/7";

    Reply got = co_await exchange("GET " + target + " HTTP/1.1\r\nHost: " + origin->authority() + "\r\n\r\n");
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == pattern_body(MIB / 4)) << "the body differs from what the origin sent";

    Reply posted = co_await exchange("POST " + target + " HTTP/1.1\r\nHost: " + origin->authority() +
                                     "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(origin->requests().size(), 2u);
    if (origin->requests().size() == 2) {
        EXPECT_TRUE(origin->requests()[0].second.starts_with("GET /items/7 HTTP/1.1\r\n"));
        EXPECT_TRUE(body_of(origin->requests()[1].second) == upload)
            << "the origin received a body that differs from the one sent";
    }
    EXPECT_EQ(proxy.err(), "");
}

TEST_F(WindowsProgram, ForwardsAGetAndALargePost) { run_bounded(forwards_requests(command()), 90s); }

asio::awaitable<std::string> send_and_receive(tcp::socket& from, tcp::socket& to, std::string bytes)
{
    std::size_t size = bytes.size();
    co_return co_await (write_text(from, bytes) && read_exactly(to, size));
}

// A CONNECT tunnel to a target of its own, `size` bytes each way at once; true when
// both arrived intact.
asio::awaitable<bool> tunnel_both_ways(std::size_t size)
{
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::string authority = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    auto client = co_await connect_to(PROXY_ENDPOINT);
    co_await write_text(client, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    auto [ec, target] = co_await listener.async_accept(use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    ReplyReader reader(client);
    Reply head = co_await reader.next(true);
    EXPECT_EQ(head.status, 200);
    if (ec || head.status != 200 || !reader.leftover().empty()) {
        co_return false;
    }
    std::string up = pattern_body(size);
    std::string down(up.rbegin(), up.rend());
    auto [arrived_up, arrived_down] =
        co_await (send_and_receive(client, target, up) && send_and_receive(target, client, down));
    co_return arrived_up == up && arrived_down == down;
}

asio::awaitable<void> tunnel_into(std::shared_ptr<int> intact, std::shared_ptr<int> ended)
{
    *intact += co_await tunnel_both_ways(64 * 1024) ? 1 : 0;
    ++*ended;
}

asio::awaitable<void> carries_tunnels(std::vector<std::string> command)
{
    ProxyProcess proxy({}, command);
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE, START_WAIT));
    EXPECT_TRUE(co_await tunnel_both_ways(MIB));

    constexpr int TUNNELS = 20;
    auto ex = co_await asio::this_coro::executor;
    auto intact = std::make_shared<int>(0);
    auto ended = std::make_shared<int>(0);
    for (int i = 0; i < TUNNELS; ++i) {
        asio::co_spawn(ex, tunnel_into(intact, ended), asio::detached);
    }
    while (*ended < TUNNELS) {
        co_await sleep_for(10ms);
    }
    EXPECT_EQ(*intact, TUNNELS);
    EXPECT_EQ(proxy.err(), "");
}

TEST_F(WindowsProgram, CarriesTunnelsOneAndTwentyAtOnce) { run_bounded(carries_tunnels(command()), 90s); }

asio::awaitable<void> answers_a_closed_port(std::vector<std::string> command)
{
    ProxyProcess proxy({}, command);
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE, START_WAIT));
    Reply forwarded = co_await exchange("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(forwarded.status, 502);
    EXPECT_EQ(forwarded.body, "proxy error");
    Reply tunnel = co_await exchange("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(tunnel.status, 502);
    EXPECT_EQ(tunnel.body, "cannot connect upstream");
    // Windows' own code for a refused connect.
    constexpr std::string_view LINES{
        "proxy error: client error (Connect)\n"
        "connect 127.0.0.1:1 failed: Connection refused (os error 10061)\n"};
    EXPECT_TRUE(co_await proxy.wait_for_err(LINES));
    EXPECT_EQ(proxy.err(), LINES);
}

TEST_F(WindowsProgram, AnswersAClosedPortWith502AndItsLine) { run_bounded(answers_a_closed_port(command()), 90s); }

}  // namespace
}  // namespace proxy
