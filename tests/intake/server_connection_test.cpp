#include "intake/server_connection.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "intake/http_wire.hpp"
#include "intake/scripted_body.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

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

// Answers with the request's target after a pause that shrinks with each request,
// and notes whether two requests were ever with it at once.
struct OrderService {
    struct State {
        int active = 0;
        bool overlapped = false;
        int calls = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    asio::awaitable<Response> operator()(Request request) const
    {
        state->overlapped = state->overlapped || state->active > 0;
        ++state->active;
        int call = state->calls++;
        co_await sleep_for(std::chrono::milliseconds(30 - 10 * std::min(call, 3)));
        --state->active;
        co_return text_response(200, request.head.target);
    }
};

asio::awaitable<void> pipelined_requests_are_answered_in_order()
{
    OrderService service;
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    co_await write_text(client, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\nConnection: close\r\n\r\n");
    ReplyReader reader(client);
    for (std::string_view target : {"/a", "/b", "/c"}) {
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, target);
    }
    EXPECT_EQ((co_await reader.next()).status, 0);
    EXPECT_FALSE(service.state->overlapped);
    co_await server->wait_for_ends(1);
    EXPECT_EQ(end_text(server->ends()[0]), "closed");
}

TEST(ServerConnection, PipelinedRequestsAreAnsweredInOrder) { run_bounded(pipelined_requests_are_answered_in_order()); }

struct PersistenceCase {
    std::string_view name;
    std::string_view request;
    std::string_view version;                  // of the status line
    std::optional<std::string_view> connection;  // the response's Connection field
    bool stays_open;
};

const PersistenceCase PERSISTENCE_CASES[] = {
    {"http_1_1", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1", std::nullopt, true},
    {"http_1_1_close", "GET /first HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close", false},
    {"http_1_1_close_among_tokens", "GET /first HTTP/1.1\r\nConnection: te, Close\r\n\r\n", "HTTP/1.1", "close",
     false},
    {"http_1_0", "GET /first HTTP/1.0\r\n\r\n", "HTTP/1.0", std::nullopt, false},
    {"http_1_0_keep_alive", "GET /first HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0", "keep-alive", true},
};

// Each first request has a second one pipelined behind it, answered only while the connection persists.
asio::awaitable<void> persistence_follows_version_and_connection()
{
    OrderService service;
    auto server = co_await ServerUnderTest::start(service);
    for (const PersistenceCase& c : PERSISTENCE_CASES) {
        SCOPED_TRACE(c.name);
        std::size_t ended = server->ends().size();
        auto client = co_await server->connect();
        co_await write_text(client, std::string(c.request) + "GET /second HTTP/1.1\r\nConnection: close\r\n\r\n");
        ReplyReader reader(client);
        Reply first = co_await reader.next();
        EXPECT_EQ(first.version, c.version);
        EXPECT_EQ(first.body, "/first");
        EXPECT_EQ(first.field("connection"), c.connection);
        Reply second = co_await reader.next();
        EXPECT_EQ(second.body, c.stays_open ? "/second" : "");
        EXPECT_EQ(second.status, c.stays_open ? 200 : 0);
        co_await server->wait_for_ends(ended + 1);
        EXPECT_EQ(end_text(server->ends()[ended]), "closed");
    }
}

TEST(ServerConnection, PersistenceFollowsVersionAndConnection)
{
    run_bounded(persistence_follows_version_and_connection());
}

struct EndOfInputCase {
    std::string_view name;
    std::string_view sent;  // before the client shuts down its sending side
    bool answered;
    std::string_view end;
};

const EndOfInputCase END_OF_INPUT_CASES[] = {
    {"nothing_sent", "", false, "closed"},
    {"after_an_exchange", "GET / HTTP/1.1\r\n\r\n", true, "closed"},
    {"inside_a_request_line", "GE", false, "connection closed before message completed"},
    {"inside_a_head", "GET / HTTP/1.1\r\nHost:", false, "connection closed before message completed"},
    {"inside_the_http2_preface", "PRI * HTTP/2", false, "connection closed before message completed"},
};

asio::awaitable<void> end_of_input_while_waiting()
{
    auto server = co_await ServerUnderTest::start(answer_ok);
    for (const EndOfInputCase& c : END_OF_INPUT_CASES) {
        SCOPED_TRACE(c.name);
        std::size_t ended = server->ends().size();
        auto client = co_await server->connect();
        co_await write_text(client, c.sent);
        client.shutdown(tcp::socket::shutdown_send);
        std::string wire = co_await read_to_end(client);
        EXPECT_EQ(wire.starts_with("HTTP/1.1 200 OK\r\n"), c.answered) << wire;
        EXPECT_EQ(wire.empty(), !c.answered) << wire;
        co_await server->wait_for_ends(ended + 1);
        EXPECT_EQ(end_text(server->ends()[ended]), c.end);
    }
}

TEST(ServerConnection, EndOfInputWhileWaiting) { run_bounded(end_of_input_while_waiting()); }

// Waits ten seconds before answering; notes how the wait ended and when its frame is gone.
struct SlowService {
    struct State {
        std::optional<error_code> wait_outcome;
        bool frame_destroyed = false;
        bool called = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    asio::awaitable<Response> operator()(Request) const
    {
        struct FrameGuard {
            std::shared_ptr<State> state;
            ~FrameGuard() { state->frame_destroyed = true; }
        };
        FrameGuard guard{state};
        state->called = true;
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        auto [ec] = co_await timer.async_wait(use_nothrow);
        state->wait_outcome = ec;
        co_return text_response(200, "too late");
    }
};

// The client's end of input while the service works drops the work, and nothing is answered.
asio::awaitable<void> end_of_input_while_the_service_works()
{
    SlowService service;
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    co_await write_text(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    while (!service.state->called) {
        co_await sleep_for(1ms);
    }
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(client), "");
    co_await server->wait_for_ends(1);
    EXPECT_EQ(end_text(server->ends()[0]), "connection closed before message completed");
    EXPECT_TRUE(service.state->frame_destroyed);
    EXPECT_EQ(service.state->wait_outcome, error_code(asio::error::operation_aborted));
}

TEST(ServerConnection, EndOfInputWhileTheServiceWorksDropsIt)
{
    run_bounded(end_of_input_while_the_service_works(), 5s);
}

// Sends the client's next request itself, from inside the service, so that it reaches
// the server just as the response goes out.
struct SelfPipeliningService {
    struct State {
        tcp::socket* client = nullptr;
        int left = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    asio::awaitable<Response> operator()(Request request) const
    {
        if (state->left > 0) {
            --state->left;
            std::string next = "GET /" + std::to_string(state->left) + " HTTP/1.1\r\n\r\n";
            asio::write(*state->client, asio::buffer(next));
        }
        co_return text_response(200, request.head.target);
    }
};

asio::awaitable<void> input_arriving_as_a_response_ends_is_served()
{
    SelfPipeliningService service;
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    service.state->client = &client;
    service.state->left = 50;
    co_await write_text(client, "GET /first HTTP/1.1\r\n\r\n");
    ReplyReader reader(client);
    EXPECT_EQ((co_await reader.next()).body, "/first");
    for (int i = 49; i >= 0; --i) {
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.body, "/" + std::to_string(i));
        if (reply.status != 200) {
            co_return;
        }
    }
}

TEST(ServerConnection, InputArrivingAsAResponseEndsIsServed)
{
    run_bounded(input_arriving_as_a_response_ends_is_served(), 5s);
}

// Answers with a body larger than the client's small receive window holds, so that
// most of it still waits in the server's send buffer when the connection closes.
const std::string LARGE_BODY(1 << 20, 'x');

asio::awaitable<Response> answer_large(Request)
{
    co_return proxy_response(200, ProxyBody::text(LARGE_BODY));
}

struct UnreadInputCase {
    std::string_view name;
    std::string_view requests;
    std::vector<std::pair<int, std::size_t>> replies;  // status and body size of each
};
// Each is followed by more than the connection buffers for a next request, which is
// left unread.
const UnreadInputCase UNREAD_INPUT_CASES[] = {
    {"connection_close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", {{200, 1 << 20}}},
    // The automatic answer goes out behind the rest of the first one.
    {"malformed_head", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nNo colon here\r\n\r\n", {{200, 1 << 20}, {400, 0}}},
};

asio::awaitable<tcp::socket> connect_with_small_window(tcp::endpoint endpoint)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    auto [ec] = co_await socket.async_connect(endpoint, use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    co_return socket;
}

// The client reads only after a pause, when the server has written all it can.
asio::awaitable<std::vector<Reply>> read_after_a_pause(tcp::socket& socket, std::size_t count)
{
    co_await sleep_for(100ms);
    ReplyReader reader(socket);
    std::vector<Reply> replies;
    for (std::size_t i = 0; i <= count; ++i) {
        replies.push_back(co_await reader.next());
        auto length = replies.back().field("content-length");
        if (replies.back().status == 0 || !length || std::to_string(replies.back().body.size()) != *length) {
            break;  // cut short: the connection is gone
        }
    }
    replies.resize(count + 1);
    co_return replies;
}

asio::awaitable<error_code> send_all(tcp::socket& socket, std::string text)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), use_nothrow);
    co_return ec;
}

// Input left unread when the server closes would make the close a reset, which
// destroys what the client has not yet received: the whole answer arrives all the same.
asio::awaitable<void> answer_survives_unread_input()
{
    auto server = co_await ServerUnderTest::start(answer_large);
    for (const UnreadInputCase& c : UNREAD_INPUT_CASES) {
        SCOPED_TRACE(c.name);
        auto client = co_await connect_with_small_window(server->endpoint());
        std::string sent = std::string(c.requests) + std::string(READ_BUFFER_MAX + 64 * 1024, 'z');
        auto [send_ec, replies] =
            co_await (send_all(client, std::move(sent)) && read_after_a_pause(client, c.replies.size()));
        (void)send_ec;  // the server stops reading once it has answered
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            EXPECT_EQ(replies[i].status, c.replies[i].first) << i;
            EXPECT_EQ(replies[i].body.size(), c.replies[i].second) << i;
        }
        EXPECT_EQ(replies.back().status, 0);  // then the end
    }
}

TEST(ServerConnection, AnswerSurvivesUnreadInput) { run_bounded(answer_survives_unread_input()); }

}  // namespace
}  // namespace proxy
