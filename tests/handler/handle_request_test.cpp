#include "handler/handle_request.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/resolver.hpp"
#include "http/header_map.hpp"
#include "intake/listener.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

// Replaces every "{port}" in the text.
std::string with_port(std::string_view text, unsigned short port)
{
    std::string out(text);
    for (std::size_t at; (at = out.find("{port}")) != std::string::npos;) {
        out.replace(at, 6, std::to_string(port));
    }
    return out;
}

// "{refused}" stands for the system's own text of a refused connect, code included.
std::string with_refusal(std::string_view text)
{
    std::string out(text);
    if (std::size_t at = out.find("{refused}"); at != std::string::npos) {
        error_code refused = asio::error::connection_refused;
        out.replace(at, 9, refused.message() + " (os error " + std::to_string(refused.value()) + ")");
    }
    return out;
}

// An origin that takes connections in the kernel's backlog and never reads them:
// enough for a tunnel to be admitted.
tcp::acceptor listening_origin(const executor& ex)
{
    return tcp::acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// A head, then as many body bytes as it declares: none for a 200 to CONNECT, whose
// connection is a tunnel from the end of the head on.
asio::awaitable<Reply> read_answer(tcp::socket& socket, ReplyReader& reader)
{
    Reply reply = co_await reader.next(true);
    std::size_t length = std::stoul(reply.field("content-length").value_or("0"));
    std::string& rest = reader.leftover();
    if (rest.size() < length) {
        rest += co_await read_exactly(socket, length - rest.size());
    }
    reply.body = rest.substr(0, length);
    rest.erase(0, length);
    co_return reply;
}

// A proxy-made answer: no field of the handler's own, only the server's framing and date.
void expect_only_server_fields(const Reply& reply)
{
    for (const auto& [name, value] : reply.fields) {
        EXPECT_TRUE(equals_ignoring_case(name, "date") || equals_ignoring_case(name, "content-length"))
            << name << ": " << value;
    }
    EXPECT_TRUE(reply.field("date").has_value());
}

struct AdmissionCase {
    std::string_view name;
    std::string_view request;  // "{port}" is a listening origin's port
    int status;
    std::string_view body;
    std::string_view line;  // all that standard error shows for it
};
const AdmissionCase ADMISSION_CASES[] = {
    {"lone_slash", "CONNECT / HTTP/1.1\r\n\r\n", 400, "missing authority", ""},
    {"asterisk", "CONNECT * HTTP/1.1\r\n\r\n", 400, "missing authority", ""},
    {"host_field_is_not_used", "CONNECT / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 400, "missing authority", ""},
    // No lookup is made and no port is assumed.
    {"no_port", "CONNECT example.test HTTP/1.1\r\n\r\n", 502, "cannot connect upstream",
     "connect example.test failed: invalid socket address\n"},
    {"service_port", "CONNECT example.test:https HTTP/1.1\r\n\r\n", 502, "cannot connect upstream",
     "connect example.test:https failed: invalid port value\n"},
    {"port_out_of_range", "CONNECT example.test:65536 HTTP/1.1\r\n\r\n", 502, "cannot connect upstream",
     "connect example.test:65536 failed: invalid port value\n"},
    {"port_with_trailing_text", "CONNECT 127.0.0.1:1x HTTP/1.1\r\n\r\n", 502, "cannot connect upstream",
     "connect 127.0.0.1:1x failed: invalid port value\n"},
    {"refused", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", 502, "cannot connect upstream",
     "connect 127.0.0.1:1 failed: {refused}\n"},
    {"reachable", "CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n", 200, "", ""},
    {"absolute_form", "CONNECT http://127.0.0.1:{port}/x HTTP/1.1\r\n\r\n", 200, "", ""},
};

asio::awaitable<void> connect_admission()
{
    StderrCapture capture;
    auto proxy = co_await ProxyUnderTest::start();
    auto origin = listening_origin(co_await asio::this_coro::executor);
    unsigned short port = origin.local_endpoint().port();
    std::vector<tcp::socket> tunnels;  // kept open until every line has been checked
    std::string expected_log;
    for (const AdmissionCase& c : ADMISSION_CASES) {
        SCOPED_TRACE(c.name);
        std::size_t logged = capture.text().size();
        auto client = co_await proxy->connect();
        std::string request = with_port(c.request, port);
        co_await write_text(client, request);
        ReplyReader reader(client);
        Reply reply = co_await read_answer(client, reader);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        expect_only_server_fields(reply);
        if (c.status == 200) {
            EXPECT_EQ(reply.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
            EXPECT_EQ(reply.fields.size(), 1u) << reply.head;
            EXPECT_EQ(reader.leftover(), "");
        }
        // The line is written before the answer leaves.
        std::string line = with_refusal(c.line);
        EXPECT_EQ(capture.text().substr(logged), line);
        expected_log += line;
        tunnels.push_back(std::move(client));
    }
    tunnels.clear();
    co_await sleep_for(50ms);  // a late line would show here
    EXPECT_EQ(capture.text(), expected_log);
}

TEST(ConnectAdmission, AnswersEachTargetForm) { run_bounded(connect_admission()); }

// Only the exact upper-case token is CONNECT; "connect" is an extension method and is forwarded.
asio::awaitable<void> lower_case_connect_is_forwarded()
{
    StderrCapture capture;
    auto proxy = co_await ProxyUnderTest::start();
    auto origin = listening_origin(co_await asio::this_coro::executor);
    std::string request = with_port("connect 127.0.0.1:{port} HTTP/1.1\r\n\r\n", origin.local_endpoint().port());
    Reply reply = co_await proxy->round_trip(request);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "proxy error");
    EXPECT_EQ(capture.text().find("connect 127.0.0.1"), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("upgrade error"), std::string::npos) << capture.text();
}

TEST(ConnectAdmission, LowerCaseMethodIsForwarded) { run_bounded(lower_case_connect_is_forwarded()); }

asio::awaitable<void> collect_localhost(std::vector<tcp::endpoint>& out)
{
    auto found = co_await resolve_host("localhost", 1);
    if (found) {
        out = *found;
    }
}

// The first address refuses, the second takes the connection: the failure is not logged.
asio::awaitable<void> falls_back_to_next_address()
{
    StderrCapture capture;
    auto proxy = co_await ProxyUnderTest::start();
    auto origin = listening_origin(co_await asio::this_coro::executor);
    auto client = co_await proxy->connect();
    std::string request = with_port("CONNECT localhost:{port} HTTP/1.1\r\n\r\n", origin.local_endpoint().port());
    co_await write_text(client, request);
    ReplyReader reader(client);
    Reply reply = co_await reader.next(true);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(capture.text(), "");
}

TEST(ConnectAdmission, TriesTheNextAddressAfterARefusal)
{
    std::vector<tcp::endpoint> addresses;
    run_bounded(collect_localhost(addresses));
    bool refusing_first = addresses.size() >= 2 && addresses.front().address() != asio::ip::address_v4::loopback();
    bool loopback_later = false;
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        loopback_later = loopback_later || addresses[i].address() == asio::ip::address_v4::loopback();
    }
    if (!refusing_first || !loopback_later) {
        GTEST_SKIP() << "needs \"localhost\" to resolve to another address (such as ::1) before 127.0.0.1; "
                        "here it resolves to "
                     << addresses.size() << " address(es), the first "
                     << (addresses.empty() ? std::string("none") : addresses.front().address().to_string());
    }
    run_bounded(falls_back_to_next_address());
}

// Whatever the resolver's order, a refused address is followed by the next one,
// and the error kept is the last attempt's.
asio::awaitable<void> connects_in_turn()
{
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listening(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::endpoint refused;
    {
        tcp::acceptor closed(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        refused = closed.local_endpoint();
    }
    std::vector<tcp::endpoint> refused_then_listening{refused, refused, listening.local_endpoint()};
    auto connected = co_await connect_in_turn(std::move(refused_then_listening));
    EXPECT_TRUE(connected.has_value());
    std::vector<tcp::endpoint> all_refused{refused, refused};
    auto failed = co_await connect_in_turn(std::move(all_refused));
    EXPECT_TRUE(failed.has_error() && failed.error() == asio::error::connection_refused);
    auto none = co_await connect_in_turn(std::vector<tcp::endpoint>());
    EXPECT_TRUE(none.has_error() && none.error() == ConnectError::NoAddress);
}

TEST(ConnectAdmission, ConnectsToAddressesInTurn) { run_bounded(connects_in_turn()); }

// A listener whose backlog is full: the kernel neither accepts nor refuses a further
// connect, which then hangs in its SYN retries.
struct HangingOrigin {
    tcp::acceptor acceptor;
    tcp::socket filler;
};

asio::awaitable<HangingOrigin> hanging_origin()
{
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0), 0);
    EXPECT_TRUE(acceptor.has_value());
    tcp::socket filler(ex);
    auto [ec] = co_await filler.async_connect(acceptor->local_endpoint(), use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    co_return HangingOrigin{std::move(*acceptor), std::move(filler)};
}

// True when a connection arrives within the wait.
asio::awaitable<bool> accepted_within(tcp::acceptor& acceptor, std::chrono::milliseconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    acceptor.non_blocking(true);
    for (;;) {
        error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (!ec) {
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        co_await sleep_for(10ms);
    }
}

// The client leaves while the upstream connect is still under way: the handler is
// abandoned, closes the socket it was connecting and logs nothing of its own.
asio::awaitable<void> abandoned_while_connecting()
{
    StderrCapture capture;
    auto proxy = co_await ProxyUnderTest::start();
    auto origin = co_await hanging_origin();
    auto client = co_await proxy->connect();
    std::string request =
        with_port("CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n", origin.acceptor.local_endpoint().port());
    co_await write_text(client, request);
    co_await sleep_for(100ms);  // the connect is under way
    client.close();
    // The connection ends at once; it does not wait for the connect to give up.
    EXPECT_TRUE(co_await capture.wait_for("conn error: ", 5s)) << capture.text();
    // With room in the backlog again, a connect still alive would arrive at its next SYN (1 s).
    EXPECT_TRUE(co_await accepted_within(origin.acceptor, 1s));  // the filler
    EXPECT_FALSE(co_await accepted_within(origin.acceptor, 1500ms));
    EXPECT_EQ(capture.text().find("connect 127.0.0.1"), std::string::npos) << capture.text();
    EXPECT_EQ(capture.text().find("upgrade error"), std::string::npos) << capture.text();
}

TEST(ConnectAdmission, AbandonedWhileConnecting) { run_bounded(abandoned_while_connecting()); }

// A client that closes right behind its CONNECT races the connect, the answer and the
// switch. Whichever wins, the upstream connection is closed without a byte, and only
// the connection's end or the lost switch may show.
asio::awaitable<void> client_gone_right_after_connect()
{
    StderrCapture capture;
    auto proxy = co_await ProxyUnderTest::start();
    auto ex = co_await asio::this_coro::executor;
    auto origin = listening_origin(ex);
    std::string request = with_port("CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n", origin.local_endpoint().port());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto client = co_await proxy->connect();
        co_await write_text(client, request);
        client.close();
        auto [ec, upstream] = co_await origin.async_accept(use_nothrow);
        EXPECT_FALSE(ec) << ec.message();
        if (ec) {
            co_return;
        }
        EXPECT_EQ(co_await read_to_end(upstream), "");
    }
    co_await sleep_for(100ms);
    std::string log = capture.text();
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = log.find('\n', start);
        std::string_view line = std::string_view(log).substr(start, end - start);
        EXPECT_TRUE(line == "conn error: connection closed before message completed" ||
                    line == "upgrade error: operation was canceled")
            << line;
        start = end == std::string::npos ? log.size() : end + 1;
    }
}

TEST(ConnectAdmission, ClientGoneRightAfterConnect) { run_bounded(client_gone_right_after_connect()); }

asio::awaitable<void> releases_the_client_handle()
{
    StderrCapture capture;  // the admitted tunnel finds no upgrade here and says so
    auto origin = listening_origin(co_await asio::this_coro::executor);
    const std::string targets[] = {"/", "127.0.0.1:1", with_port("127.0.0.1:{port}", origin.local_endpoint().port())};
    const unsigned statuses[] = {400, 502, 200};
    UpstreamClient client;
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        SCOPED_TRACE(targets[i]);
        Request request;
        request.head.method = "CONNECT";
        request.head.target = targets[i];
        Response response = co_await handle_request(client, std::move(request));
        EXPECT_EQ(response.head.status, statuses[i]);
        EXPECT_TRUE(response.head.headers.empty());
        EXPECT_EQ(client.use_count(), 1);
    }
}

TEST(HandleRequest, ReleasesTheClientHandleOnEveryPath) { run_bounded(releases_the_client_handle()); }

struct TargetCase {
    std::string_view target, authority;
};
const TargetCase TARGET_CASES[] = {
    {"example.test:443", "example.test:443"},
    {"[::1]:8443", "[::1]:8443"},
    {"http://example.test:8080/x?y", "example.test:8080"},
    {"http://example.test?q=1", "example.test"},
    {"http://[::1]:80#f", "[::1]:80"},
    {"http:///path", ""},
    {"/path", ""},
    {"*", ""},
    {"", ""},
};

TEST(ConnectTarget, TakesTheAuthorityAsReceived)
{
    for (const TargetCase& c : TARGET_CASES) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(connect_target(c.target), c.authority);
    }
}

}  // namespace
}  // namespace proxy
