/*
 * Drives a proxy on loopback between raw client sockets and scripted origins, and checks the exact
 * bytes, the connection reuse and the error output that result. A typical coroutine starts the
 * set-up with an origin script, sends requests through round_trip or its own client socket, and
 * compares the replies with what the origin recorded. Many scripts answer "conn N", so a reply
 * body tells which origin connection carried the request, while the origin's accept count shows
 * how many were opened. Scripts and tests share counters and lists through shared pointers, since
 * the two sides run as separate coroutines. Two tests need no sockets and call the Host and origin
 * key functions directly.
 */
#include "upstream/upstream_client.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "common/runtime.hpp"
#include "handler/handle_request.hpp"
#include "intake/http_wire.hpp"
#include "support/loopback.hpp"
#include "support/forwarding.hpp"
#include "support/origin.hpp"
#include "support/test_platform.hpp"
#include "upstream/origin_scripts.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

// One request as the client writes it and as the origin must record it, byte for byte. The marker
// {o} stands for the origin's authority, which is known only after the origin has started, so both
// strings are filled in at run time.
struct WireCase {
    std::string_view name;
    std::string_view sent;      // by the client to the proxy
    std::string_view received;  // by the origin
};

// The rules these rows pin down: the absolute target becomes a path, with "/" supplied if there is
// none; fields of the same name are grouped at the first one's place, each with its own spelling,
// so ACCEPT-language moves up ahead of x-Custom-ID; a missing Host is added last, in lower case.
// In length_beside_chunked_dropped the stated 100 disagrees with the 5 bytes that come, and the
// chunked coding wins.
const WireCase WIRE_CASES[] = {
    {"case_order_and_grouping",
     "GET http://{o}/a/b?x=1 HTTP/1.1\r\nAccept-Language: en\r\nx-Custom-ID: 7\r\nACCEPT-language: fr\r\n"
     "Empty:\r\nHost: {o}\r\n\r\n",
     "GET /a/b?x=1 HTTP/1.1\r\nAccept-Language: en\r\nACCEPT-language: fr\r\nx-Custom-ID: 7\r\nEmpty:\r\n"
     "Host: {o}\r\n\r\n"},
    {"host_inserted_in_lower_case", "GET http://{o} HTTP/1.1\r\nUser-Agent: t\r\n\r\n",
     "GET / HTTP/1.1\r\nUser-Agent: t\r\nhost: {o}\r\n\r\n"},
    {"host_kept_as_sent", "GET http://{o}/ HTTP/1.1\r\nHOST: other.test\r\n\r\n",
     "GET / HTTP/1.1\r\nHOST: other.test\r\n\r\n"},
    {"query_without_path", "GET http://{o}?q=1 HTTP/1.1\r\n\r\n", "GET /?q=1 HTTP/1.1\r\nhost: {o}\r\n\r\n"},
    {"fragment_dropped", "GET http://{o}/p#frag HTTP/1.1\r\n\r\n", "GET /p HTTP/1.1\r\nhost: {o}\r\n\r\n"},
    {"http_1_0", "GET http://{o}/p HTTP/1.0\r\n\r\n", "GET /p HTTP/1.0\r\nhost: {o}\r\n\r\n"},
    {"hop_by_hop_fields_passed_on",
     "GET http://{o}/ HTTP/1.1\r\nConnection: keep-alive, X-Foo\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\n"
     "X-Foo: 1\r\n\r\n",
     "GET / HTTP/1.1\r\nConnection: keep-alive, X-Foo\r\nKeep-Alive: 5\r\nProxy-Connection: keep-alive\r\n"
     "X-Foo: 1\r\nhost: {o}\r\n\r\n"},
    {"length_body", "POST http://{o}/u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
     "POST /u HTTP/1.1\r\nContent-Length: 5\r\nhost: {o}\r\n\r\nhello"},
    {"chunked_body", "POST http://{o}/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
     "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nhost: {o}\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"},
    {"length_beside_chunked_dropped",
     "POST http://{o}/u HTTP/1.1\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nhost: {o}\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    {"empty_chunked_body", "POST http://{o}/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nhost: {o}\r\n\r\n0\r\n\r\n"},
};

asio::awaitable<void> requests_reach_the_origin_as_sent()
{
    auto setup = co_await start_forwarding(answer_each());
    for (const WireCase& c : WIRE_CASES) {
        SCOPED_TRACE(c.name);
        // The cases share one origin, whose list of requests keeps growing, so each case is judged
        // by how much it adds to the list.
        std::size_t before = setup.origin->requests().size();
        Reply reply = co_await round_trip(setup, c.sent);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body.starts_with("conn ")) << reply.body;
        EXPECT_EQ(setup.origin->requests().size(), before + 1);
        // Without this guard back() would return an earlier case's request, or be undefined on an
        // empty list, when the request never arrived.
        if (setup.origin->requests().size() == before + 1) {
            EXPECT_EQ(setup.origin->requests().back().second, setup.fill(c.received));
        }
    }
}

TEST(UpstreamClient, RequestsReachTheOriginAsSent) { run_bounded(requests_reach_the_origin_as_sent()); }

// The Host value expected for a scheme and authority. User-info is removed, and so is a port that
// is empty or the scheme's default: https drops 443 but keeps 80. The colons inside the brackets
// of [::1] do not start a port.
struct HostCase {
    std::string_view scheme, authority, host;
};

TEST(UpstreamClient, HostFieldFollowsTheDefaultPortRule)
{
    const HostCase cases[] = {
        {"http", "h", "h"},           {"http", "h:80", "h"},
        {"http", "h:8080", "h:8080"}, {"http", "[::1]:8080", "[::1]:8080"},
        {"http", "[::1]", "[::1]"},   {"http", "[::1]:80", "[::1]"},
        {"http", "user:pw@h:81", "h:81"}, {"https", "h:443", "h"},
        {"https", "h:80", "h:80"},    {"http", "h:", "h"},
    };
    for (const HostCase& c : cases) {
        EXPECT_EQ(host_field_value(c.scheme, c.authority), c.host) << c.authority;
    }
}

// Equal keys must also hash alike, or a hashed lookup would miss a connection stored under another
// spelling. The port is compared as written: example.test and example.test:80 are different keys,
// although both would reach port 80 over http.
TEST(UpstreamClient, OriginKeysIgnoreLetterCaseOnly)
{
    OriginKeyHash hash;
    OriginKey a{"http", "Example.TEST:8080"};
    OriginKey b{"HTTP", "example.test:8080"};
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_FALSE((OriginKey{"http", "example.test"} == OriginKey{"http", "example.test:80"}));
    EXPECT_FALSE((OriginKey{"http", "a.test"} == OriginKey{"http", "b.test"}));
    EXPECT_EQ(split_absolute_target("/path"), std::nullopt);
    EXPECT_EQ(split_absolute_target("http:///path"), std::nullopt);
    EXPECT_EQ(split_absolute_target("1http://h/"), std::nullopt);
}

// One origin response and the complete byte stream that the client must see for it. An empty
// relayed string means that the client connection ends without a single byte.
struct ResponseCase {
    std::string_view name;
    std::string_view sent;     // by the origin, which then closes
    std::string_view relayed;  // what the client reads until the proxy closes; Date masked
};

const ResponseCase RESPONSE_CASES[] = {
    {"reason_kept", "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\n\r\nok",
     "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok"},
    {"standard_reason", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n"},
    {"no_phrase", "HTTP/1.1 299\r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 299 <none>\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n"},
    {"empty_phrase_of_a_known_code", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n"},
    {"names_title_cased", "HTTP/1.1 200 OK\r\netag: x\r\nwww-authenticate: y\r\nCONTENT-LENGTH: 0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nEtag: x\r\nWww-Authenticate: y\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n"},
    {"interim_answers_consumed",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok"},
    {"chunked_body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n3\r\nabc\r\n0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nDate: *\r\n\r\n2\r\nok\r\n3\r\nabc\r\n0\r\n\r\n"},
    {"until_close_body", "HTTP/1.0 200 OK\r\n\r\nabc", "HTTP/1.0 200 OK\r\nConnection: close\r\nDate: *\r\n\r\nabc"},
    {"bare_line_feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\nok"},
    {"length_beside_coding_refused", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     ""},
    {"body_cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\nDate: *\r\n\r\nabc"},
    {"malformed_head", "HTTP/1.1 2x0 OK\r\n\r\n",
     "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 11\r\nDate: *\r\n\r\nproxy error"},
};

// The data of a chunked body (no trailer fields).
std::string dechunked(std::string_view coded)
{
    std::string out;
    for (;;) {
        std::size_t line_end = coded.find("\r\n");
        if (line_end == std::string_view::npos) {
            // The marker makes a body that stops without its last chunk differ from the expected
            // data, so it cannot pass for a complete one.
            return out + "<unterminated>";
        }
        // Chunk sizes are hexadecimal: a size line of 100000 means 1048576 bytes.
        std::size_t size = std::stoul(std::string(coded.substr(0, line_end)), nullptr, 16);
        // The zero chunk ends the data; what follows it is not looked at.
        if (size == 0) {
            return out;
        }
        out.append(coded.substr(line_end + 2, size));
        // Steps over the size line, its line end, the data and the data's line end. For
        // "5\r\nhello\r\n0\r\n\r\n" that is 1 + 2 + 5 + 2 = 10 bytes, which leaves "0\r\n\r\n" for
        // the next round.
        coded.remove_prefix(line_end + 2 + size + 2);
    }
}

// The response is taken by value, so the coroutine owns its bytes for as long as it is suspended,
// whatever becomes of the caller's string.
asio::awaitable<void> answer_then_close(std::string response, std::size_t piece, std::shared_ptr<OriginConnection> c)
{
    (void)co_await c->read_request();
    (void)co_await write_in_pieces(c->socket(), response, piece);
    error_code ignored;
    // Ends only the sending direction. The proxy sees the end of the stream, which completes
    // until_close_body and cuts body_cut_short, while the socket stays open until the proxy has
    // closed its side. A full close with unread input could reset the connection and lose response
    // bytes still on their way.
    c->socket().shutdown(tcp::socket::shutdown_send, ignored);
    (void)co_await read_to_end(c->socket());
}

// Each response whole, and again with its bytes arriving one at a time.
asio::awaitable<void> responses_reach_the_client()
{
    // npos exceeds the length of each response, so the first pass sends it in one piece. The
    // second pass puts a possible read boundary between any two bytes, also inside the status
    // line, a line end or a chunk size.
    for (std::size_t piece : {std::string::npos, std::size_t{1}}) {
        for (const ResponseCase& c : RESPONSE_CASES) {
            SCOPED_TRACE(std::string(c.name) + (piece == 1 ? " byte by byte" : ""));
            std::string sent(c.sent);
            OriginScript script = [sent, piece](std::shared_ptr<OriginConnection> connection) {
                return answer_then_close(sent, piece, std::move(connection));
            };
            // Each case gets its own origin and proxy, because the script carries that case's
            // response and closes after it.
            auto setup = co_await start_forwarding(std::move(script));
            auto client = co_await setup.proxy->connect();
            // Asking for a close makes the proxy end the client connection after the answer;
            // read_to_end below depends on that to return.
            co_await write_text(client, setup.fill("GET http://{o}/ HTTP/1.1\r\nConnection: close\r\n\r\n"));
            std::string relayed = masked_dates(co_await read_to_end(client));
            if (piece == 1 && c.name == "chunked_body") {
                // Each piece that arrives is a chunk of its own: the head and the bytes are what count.
                std::size_t head_end = relayed.find("\r\n\r\n") + 4;
                // The cut falls just after the blank line, so the heads are compared in full while
                // the chunk boundaries, which differ here, stay out of it.
                EXPECT_EQ(relayed.substr(0, head_end), std::string(c.relayed).substr(0, head_end));
                EXPECT_EQ(dechunked(relayed.substr(head_end)), "okabc");
            } else {
                EXPECT_EQ(relayed, c.relayed);
            }
        }
    }
}

TEST(UpstreamClient, ResponsesReachTheClient) { run_bounded(responses_reach_the_client(), std::chrono::seconds(40)); }

// The reply bodies say which origin connection carried each request.
asio::awaitable<void> connections_are_reused()
{
    auto setup = co_await start_forwarding(answer_each());
    auto client = co_await setup.proxy->connect();
    ReplyReader reader(client);
    // Each request is written only after the previous reply has been read, so the origin
    // connection is free again and one is enough for all three.
    for (int i = 0; i < 3; ++i) {
        co_await write_text(client, setup.fill("GET http://{o}/ HTTP/1.1\r\n\r\n"));
        EXPECT_EQ((co_await reader.next()).body, "conn 1");
    }
    // Another client connection, and the authority in other letters, share it too.
    std::string port = std::to_string(setup.origin->endpoint().port());
    // Two keys are in play, the address and localhost, since LOCALHOST differs from the latter
    // only in letter case. The address already has its connection from the loop above, so at most
    // one more is opened.
    for (std::string_view host : {"127.0.0.1", "LOCALHOST", "localhost"}) {
        Reply reply = co_await round_trip(setup, "GET http://" + std::string(host) + ":" + port + "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.status, 200) << host;
    }
    EXPECT_LE(setup.origin->accepts(), 2);  // "localhost" is its own key, and may resolve to ::1 first
    Reply again = co_await round_trip(setup, "GET http://localhost:" + port + "/x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.status, 200);
    EXPECT_LE(setup.origin->accepts(), 2);
}

TEST(UpstreamClient, ConnectionsAreReused) { run_bounded(connections_are_reused()); }

// Two fetches in flight open two connections; afterwards both are used again.

asio::awaitable<std::string> fetch_body(const Forwarding* setup, std::shared_ptr<std::multiset<std::string>> bodies)
{
    Reply reply = co_await round_trip(*setup, "GET http://{o}/ HTTP/1.1\r\n\r\n");
    // Inserting the body also signals that this fetch is over, since the test waits on the size of
    // the set. It has to be a multiset: two equal bodies must count as two, or that wait would not
    // end.
    bodies->insert(reply.body);
    co_return reply.body;
}

asio::awaitable<void> concurrent_fetches_open_their_own_connections()
{
    auto accepted = std::make_shared<int>(0);
    // The script holds its answers until two connections are open. Neither fetch can therefore
    // finish early and hand its connection to the other.
    OriginScript script = [accepted](std::shared_ptr<OriginConnection> c) {
        return hold_until_two(accepted, std::move(c));
    };
    auto setup = co_await start_forwarding(std::move(script));
    auto ex = co_await asio::this_coro::executor;
    // In the first round both connections have to be opened. In the second the count is already
    // two, so the script adds only its 30 ms pause, which keeps the two fetches overlapping and
    // makes each of them need a pooled connection of its own.
    for (int round = 0; round < 2; ++round) {
        auto bodies = std::make_shared<std::multiset<std::string>>();
        // The fetches run detached and borrow setup by pointer. The loop below waits until both
        // have stored their body, after their last use of it, so setup outlives them.
        asio::co_spawn(ex, fetch_body(&setup, bodies), asio::detached);
        asio::co_spawn(ex, fetch_body(&setup, bodies), asio::detached);
        while (bodies->size() < 2) {
            co_await sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(*bodies, (std::multiset<std::string>{"conn 1", "conn 2"})) << "round " << round;
    }
    // Two connections for four fetches: the second round opened none.
    EXPECT_EQ(setup.origin->accepts(), 2);
}

TEST(UpstreamClient, ConcurrentFetchesOpenTheirOwnConnections)
{
    run_bounded(concurrent_fetches_open_their_own_connections());
}

// Each connection carries one answer and is then closed, while the proxy keeps it idle.
asio::awaitable<void> answer_once_then_close(std::shared_ptr<OriginConnection> c)
{
    (void)co_await c->read_request();
    // The script ends after this answer instead of looping for another request, so each connection
    // serves one exchange.
    co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn " + std::to_string(c->number()));
}

asio::awaitable<void> an_origin_that_closes_idle_connections_costs_nothing()
{
    StderrCapture errors;
    auto setup = co_await start_forwarding(answer_once_then_close);
    for (int i = 1; i <= 3; ++i) {
        Reply reply = co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.body, "conn " + std::to_string(i));
        // The pause after the second answer gives the origin's close time to reach the idle
        // connection before the next fetch. After the first answer the next request follows at
        // once, when the close may still be on its way. Either way the client must get the next
        // connection's number.
        co_await sleep_for(std::chrono::milliseconds(i == 2 ? 60 : 0));
    }
    // A pooled connection closed by its origin is an ordinary event, so nothing may be written to
    // standard error.
    EXPECT_EQ(errors.text(), "");
}

TEST(UpstreamClient, AnOriginThatClosesIdleConnectionsCostsNothing)
{
    run_bounded(an_origin_that_closes_idle_connections_costs_nothing());
}

// A forward proxy meets origins without end: one whose idle connections the origin
// has closed must leave nothing behind in the pool.
asio::awaitable<void> answer_then_close_soon(std::shared_ptr<OriginConnection> c)
{
    (void)co_await c->read_request();
    co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Staying open for a moment lets the proxy take in the answer and put the connection into the
    // pool before it closes; the test is about entries that die while idle.
    co_await sleep_for(std::chrono::milliseconds(20));
}

asio::awaitable<void> closed_origins_leave_no_state()
{
    auto setup = co_await start_forwarding(answer_then_close_soon);
    std::string port = std::to_string(setup.origin->endpoint().port());
    constexpr int KEYS = 40;
    for (int i = 0; i < KEYS; ++i) {
        // User-info makes each authority a key of its own.
        Reply reply = co_await round_trip(setup, "GET http://u" + std::to_string(i) + "@127.0.0.1:" + port +
                                                     "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.status, 200);
    }
    // One connection for each key proves that the user-info kept the authorities apart, so the
    // pool really had 40 origins to forget.
    EXPECT_EQ(setup.origin->accepts(), KEYS);
    // The last connections close some 20 ms after their answers and the pool notices later still,
    // so the count is polled for up to 100 times 10 ms, about a second.
    for (int i = 0; i < 100 && setup.client.pool().origin_count() > 0; ++i) {
        co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(setup.client.pool().origin_count(), std::size_t{0});
}

TEST(UpstreamClient, ClosedOriginsLeaveNoState) { run_bounded(closed_origins_leave_no_state()); }

asio::awaitable<void> expired_connections_are_not_reused()
{
    // With an idle limit of one second, the second fetch comes in time and shares connection 1.
    // The 1100 ms pause then exceeds the limit, and the third fetch has to open connection 2.
    auto setup = co_await start_forwarding(answer_each(), std::chrono::seconds(1));
    EXPECT_EQ((co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n")).body, "conn 1");
    EXPECT_EQ((co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n")).body, "conn 1");
    co_await sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ((co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n")).body, "conn 2");
}

TEST(UpstreamClient, ExpiredConnectionsAreNotReused) { run_bounded(expired_connections_are_not_reused()); }

// The origin notes when the proxy closes a connection it had left unanswered.
asio::awaitable<void> never_answer(std::shared_ptr<std::vector<int>> closed, std::shared_ptr<OriginConnection> c)
{
    // Connection 1 reads its request and then waits in read_to_end, which returns when the proxy
    // closes its side; only then is the number recorded. Later connections answer normally, so the
    // test can see from the number that a new one was opened.
    if (c->number() == 1) {
        (void)co_await c->read_request();
        (void)co_await read_to_end(c->socket());
        closed->push_back(c->number());
        co_return;
    }
    // The script returned by answer_each is a temporary that lives until this whole expression,
    // the co_await included, is done.
    co_await answer_each()(c);
}

asio::awaitable<void> an_abandoned_fetch_closes_its_connection()
{
    auto closed = std::make_shared<std::vector<int>>();
    OriginScript script = [closed](std::shared_ptr<OriginConnection> c) { return never_answer(closed, std::move(c)); };
    auto setup = co_await start_forwarding(std::move(script));
    {
        auto client = co_await setup.proxy->connect();
        co_await write_text(client, setup.fill("GET http://{o}/ HTTP/1.1\r\n\r\n"));
        // The client may leave only once the origin has recorded the request; closing earlier
        // might end things before there is a fetch to abandon.
        while (setup.origin->requests().empty()) {
            co_await sleep_for(std::chrono::milliseconds(5));
        }
    }  // the client goes away
    // The wait is bounded at 200 times 5 ms, so a connection that stays open fails the comparison
    // below instead of hanging the test.
    for (int i = 0; i < 200 && closed->empty(); ++i) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(*closed, std::vector<int>{1});
    // The abandoned connection still owes an answer. Had it gone back to the pool, this request
    // could have been given that answer or none.
    EXPECT_EQ((co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n")).body, "conn 2");
}

TEST(UpstreamClient, AnAbandonedFetchClosesItsConnection) { run_bounded(an_abandoned_fetch_closes_its_connection()); }

// A request that cannot be forwarded and its expected traces. The line is the entire error output,
// and the accept count tells whether the failure came before the origin was contacted (0) or after
// (1).
struct FailureCase {
    std::string_view name;
    std::string_view sent;
    std::string_view line;  // on standard error
    int accepts;            // at the origin
};

asio::awaitable<void> close_at_once(std::shared_ptr<OriginConnection> c)
{
    // Closes without reading, so the proxy may find out while it writes the request or while it
    // waits for the answer.
    error_code ignored;
    c->socket().close(ignored);
    co_return;
}

asio::awaitable<void> cut_the_head(std::shared_ptr<OriginConnection> c)
{
    (void)co_await c->read_request();
    // Stops in the middle of a field name, and the script ends there. The proxy has received bytes
    // but no complete head, so there is no status that it could relay.
    co_await c->write("HTTP/1.1 200 OK\r\nContent-");
}

asio::awaitable<void> failures_answer_502_with_one_line()
{
    // The first three cases must not touch the scripted origin: one target names no host, one has
    // the https scheme, and one points at another port, where the connect fails.
    const FailureCase cases[] = {
        {"origin_form", "GET /x HTTP/1.1\r\nHost: {o}\r\n\r\n", "proxy error: client error (UserAbsoluteUriRequired)\n",
         0},
        {"https_scheme", "GET https://{o}/ HTTP/1.1\r\n\r\n", "proxy error: client error (Connect)\n", 0},
        {"unreachable", "GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n", "proxy error: client error (Connect)\n", 0},
        {"head_cut_short", "GET http://{o}/ HTTP/1.1\r\n\r\n", "proxy error: client error (SendRequest)\n", 1},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the exact comparison below free of lines from the
        // cases before it.
        StderrCapture errors;
        auto setup = co_await start_forwarding(cut_the_head);
        Reply reply = co_await round_trip(setup, c.sent);
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.body, "proxy error");
        // The line may be written after the reply has gone out, so it is awaited first. The
        // equality that follows then shows that nothing else was written with it.
        EXPECT_TRUE(co_await errors.wait_for(c.line));
        EXPECT_EQ(errors.text(), c.line);
        EXPECT_EQ(setup.origin->accepts(), c.accepts);
    }
    // An origin that accepts and closes at once: the request either could not be
    // written or got no answer, and is never sent again on a new connection.
    StderrCapture errors;
    auto setup = co_await start_forwarding(close_at_once);
    Reply reply = co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(co_await errors.wait_for("proxy error: "));
    EXPECT_TRUE(errors.text() == "proxy error: client error (Canceled)\n" ||
                errors.text() == "proxy error: client error (SendRequest)\n")
        << errors.text();
    // One accept shows that there was no second attempt.
    EXPECT_EQ(setup.origin->accepts(), 1);
}

TEST(UpstreamClient, FailuresAnswer502WithOneLine) { run_bounded(failures_answer_502_with_one_line()); }

// A keep-alive client whose POSTs cannot be forwarded keeps its connection: the
// small bodies were all there and are dropped.
asio::awaitable<void> unforwarded_posts_keep_the_connection()
{
    StderrCapture errors;
    auto setup = co_await start_forwarding(answer_each());
    auto client = co_await setup.proxy->connect();
    ReplyReader reader(client);
    // Each round leaves ten body bytes behind its head. If they were not dropped, the proxy would
    // take 0123456789 for the start of the next request, and the following replies would not be
    // the expected 502s.
    for (int i = 0; i < 5; ++i) {
        co_await write_text(client, "POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.status, 502);
        // The absence of a Connection field means that the proxy does not announce a close, so the
        // client may go on using the connection.
        EXPECT_EQ(reply.field("connection"), std::nullopt);
    }
    co_await write_text(client, setup.fill("GET http://{o}/ HTTP/1.1\r\n\r\n"));
    // The failed POSTs went to another port, so this is the first connection that the scripted
    // origin sees.
    EXPECT_EQ((co_await reader.next()).body, "conn 1");
}

TEST(UpstreamClient, UnforwardedPostsKeepTheConnection) { run_bounded(unforwarded_posts_keep_the_connection()); }

// Answers at once that it closes, then neither reads nor closes.
asio::awaitable<void> refuse_the_upload(std::shared_ptr<OriginConnection> c)
{
    (void)co_await c->read_head();
    co_await c->write("HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbig!");
    // Stays open longer than the 2 seconds in which the test expects the client connection to end.
    // That end must therefore come from the answer, not from the origin going away.
    co_await sleep_for(std::chrono::seconds(3));
}

// The origin answers before it has read the upload and says it closes: the upload
// stops, the whole answer reaches the client, and since the rest of the body is not
// there, the client connection ends with it, in order.
asio::awaitable<void> an_early_answer_reaches_the_client()
{
    auto setup = co_await start_forwarding(refuse_the_upload);
    auto client = co_await setup.proxy->connect();
    // The head promises 8 MiB, of which only the first 4 are sent further down. The body can thus
    // never be completed, and the client connection cannot be used for another request.
    std::string body(8 * 1024 * 1024, 'u');
    std::string head = setup.fill("POST http://{o}/up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n");
    co_await write_text(client, head);
    auto ex = co_await asio::this_coro::executor;
    // The lambda captures nothing, and the bytes are a parameter by value, so they live in the
    // coroutine itself. The socket is only borrowed.
    auto sender = [](tcp::socket& socket, std::string bytes) -> asio::awaitable<void> {
        (void)co_await write_in_pieces(socket, bytes, 1 << 20);
    };
    // The upload runs beside the test because the origin reads none of the body: writing it in
    // line could block on full buffers before the reply is read.
    asio::co_spawn(ex, sender(client, body.substr(0, 4 << 20)), asio::detached);
    ReplyReader reader(client);
    Reply reply = co_await reader.next();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "big!");
    EXPECT_EQ(reply.field("connection"), "close");
    EXPECT_TRUE(co_await closed_within(client, std::chrono::seconds(2)));
    co_await setup.proxy->wait_for_ends(1);
    // Checks how the proxy itself saw the end of the connection: the cut-off upload must count as
    // a regular end and not as an error.
    for (const auto& end : setup.proxy->ends()) {
        EXPECT_TRUE(end.has_value()) << end.error().message();
    }
}

TEST(UpstreamClient, AnEarlyAnswerReachesTheClient) { run_bounded(an_early_answer_reaches_the_client()); }

asio::awaitable<void> invite_the_body(std::shared_ptr<OriginConnection> c)
{
    // Reads the head only, so that the interim answer goes out before any of the body has been
    // taken.
    std::string head = co_await c->read_head();
    co_await c->write("HTTP/1.1 100 Continue\r\n\r\n");
    // 16 is the length of "Content-Length: ", and the conversion stops at the line end. The search
    // is case-sensitive and works because the proxy passes field names on as the client spelled
    // them.
    std::size_t length = std::stoul(head.substr(head.find("Content-Length: ") + 16));
    std::string answer = std::to_string(co_await c->skip(length));
    co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
}

// The origin's interim answer arrives while the upload is still being written: it is
// no early answer, and the upload goes on.
asio::awaitable<void> an_interim_answer_lets_the_upload_go_on()
{
    auto setup = co_await start_forwarding(invite_the_body);
    auto client = co_await setup.proxy->connect();
    std::string body(4 << 20, 'c');
    co_await write_text(client, setup.fill("POST http://{o}/up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n"));
    // The interim answer is 25 bytes long: 21 for its status line and 4 for the two line ends.
    // Taking exactly these leaves the reader below with the final answer alone, and the body is
    // sent only after this invitation.
    EXPECT_EQ(co_await read_exactly(client, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    auto ex = co_await asio::this_coro::executor;
    auto sender = [](tcp::socket& socket, std::string bytes) -> asio::awaitable<void> {
        (void)co_await write_in_pieces(socket, bytes, 1 << 18);
    };
    asio::co_spawn(ex, sender(client, body), asio::detached);
    ReplyReader reader(client);
    Reply reply = co_await reader.next();
    EXPECT_EQ(reply.status, 200);
    // The origin answers with the number of bytes it took, so a stopped upload would show up as a
    // smaller number or no answer.
    EXPECT_EQ(reply.body, std::to_string(body.size()));
}

TEST(UpstreamClient, AnInterimAnswerLetsTheUploadGoOn) { run_bounded(an_interim_answer_lets_the_upload_go_on()); }

// Letters that depend on the position, with an extra step every 4096 bytes: index 0 gives a, index
// 1 gives h, and index 4096 gives v where u would stand without the step. The letters do not
// depend on the size, so a shorter pattern is a prefix of a longer one; the checks of uploads rely
// on that.
std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    return out;
}

// Serves uploads and downloads on one connection until an empty request signals its end. An upload
// is answered with its size and a verdict, so the damage check happens at the origin and the
// client compares a short text.
asio::awaitable<void> serve_large(std::shared_ptr<OriginConnection> c)
{
    for (;;) {
        std::string request = co_await c->read_request();
        if (request.empty()) {
            co_return;
        }
        std::size_t head_end = request.find("\r\n\r\n") + 4;
        if (request.starts_with("POST")) {
            // The upload's size and whether it arrived intact.
            std::string body = request.substr(head_end);
            // The field counts only if it is found inside the head. If it is absent, find returns
            // npos, which is larger than any head_end, so the same comparison covers that case.
            if (request.find("Transfer-Encoding: chunked") < head_end) {
                body = dechunked(body);
            }
            bool intact = body == pattern(body.size());
            std::string answer = std::to_string(body.size()) + (intact ? " intact" : " damaged");
            co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
                              answer);
        } else if (request.starts_with("GET /chunked")) {
            std::string body = pattern(8 << 20);
            co_await c->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // The 8388608 bytes make 83 chunks of 100000 and a last one of 88608, whose size
            // substr cuts down by itself.
            for (std::size_t at = 0; at < body.size(); at += 100'000) {
                std::string part = body.substr(at, 100'000);
                // Room for the 16 hexadecimal digits of a 64-bit size, the line end and the
                // terminating zero: 19 characters.
                char size[20];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                co_await c->write(size + part + "\r\n");
            }
            co_await c->write("0\r\n\r\n");
        } else {
            std::string body = pattern(8 << 20);
            co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }
}

asio::awaitable<void> large_bodies_stream_both_ways()
{
    auto setup = co_await start_forwarding(serve_large);
    auto client = co_await setup.proxy->connect();
    ReplyReader reader(client);
    std::string upload = pattern(8 << 20);
    // The whole upload can be written before anything is read, because the origin answers only
    // after it has taken in the complete request.
    co_await write_text(client, setup.fill("POST http://{o}/up HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(upload.size()) + "\r\n\r\n") + upload);
    EXPECT_EQ((co_await reader.next()).body, std::to_string(upload.size()) + " intact");
    // The size line is hexadecimal for 1 MiB, matching 1 << 20. The text passes through fill with
    // the body in it, which is harmless since the pattern consists of lower-case letters and
    // cannot contain the marker.
    co_await write_text(client, setup.fill("POST http://{o}/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                           std::string("100000\r\n") + upload.substr(0, 1 << 20) + "\r\n0\r\n\r\n"));
    EXPECT_EQ((co_await reader.next()).body, std::to_string(1 << 20) + " intact");
    for (std::string_view path : {"/length", "/chunked"}) {
        co_await write_text(client, setup.fill("GET http://{o}" + std::string(path) + " HTTP/1.1\r\n\r\n"));
        Reply reply = co_await reader.next();
        EXPECT_EQ(reply.body.size(), std::size_t{8 << 20}) << path;
        EXPECT_TRUE(reply.body == pattern(8 << 20)) << path;
    }
    // Four large exchanges on one origin connection: each body was read exactly to its end, or the
    // next exchange would have started on leftover bytes.
    EXPECT_EQ(setup.origin->accepts(), 1);
}

TEST(UpstreamClient, LargeBodiesStreamBothWays) { run_bounded(large_bodies_stream_both_ways(), std::chrono::seconds(40)); }

// A body the client stops reading: with its rest already there, the connection goes
// back to the pool; with the rest still to come, it ends.
asio::awaitable<void> send_body_in_parts(std::shared_ptr<OriginConnection> c)
{
    for (;;) {
        std::string request = co_await c->read_request();
        if (request.empty()) {
            co_return;
        }
        // The same 4000 bytes serve both paths. For /whole they are the complete body; for /half
        // the head announces 8000, and the remaining 4000 never come.
        std::string body(4000, 'z');
        if (request.starts_with("GET /whole")) {
            co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + body);
        } else if (request.starts_with("GET /half")) {
            co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n" + body);
        } else {
            co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn " + std::to_string(c->number()));
        }
    }
}

asio::awaitable<void> a_dropped_body_keeps_its_connection_only_when_complete()
{
    auto setup = co_await start_forwarding(send_body_in_parts);
    {
        // The server connection asks for the body only after the head is written, and
        // fails once the client has gone: the response is dropped with its rest unread.
        auto client = co_await setup.proxy->connect();
        co_await write_text(client, setup.fill("GET http://{o}/whole HTTP/1.1\r\n\r\n"));
        ReplyReader reader(client);
        (void)co_await read_exactly(client, 10);
    }
    // Gives the proxy time to notice that the client has gone and to decide about the origin
    // connection before the next request asks for one.
    co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ((co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n")).body, "conn 1");
    {
        auto client = co_await setup.proxy->connect();
        co_await write_text(client, setup.fill("GET http://{o}/half HTTP/1.1\r\n\r\n"));
        (void)co_await read_exactly(client, 10);
    }
    co_await sleep_for(std::chrono::milliseconds(50));
    // Connection 1 was still waiting for 4000 bytes of /half. Reusing it would risk reading the
    // next answer as the rest of that body, so a new connection is expected.
    EXPECT_EQ((co_await round_trip(setup, "GET http://{o}/ HTTP/1.1\r\n\r\n")).body, "conn 2");
}

TEST(UpstreamClient, ADroppedBodyKeepsItsConnectionOnlyWhenComplete)
{
    run_bounded(a_dropped_body_keeps_its_connection_only_when_complete());
}

// A fetch that finds no idle connection waits for one and opens its own at once:
// a connection returned meanwhile serves it, and its own connect, finishing later,
// joins the pool.


asio::awaitable<void> a_connect_that_loses_joins_the_pool()
{
    auto lookups = std::make_shared<int>(0);
    auto origin_endpoint = std::make_shared<tcp::endpoint>();
    // The resolver has to be handed over before the origin exists, so it holds a pointer to the
    // endpoint and reads it at each lookup. The endpoint is filled in below, before the first
    // request is sent.
    ResolveHost resolve = [lookups, origin_endpoint](std::string host, std::uint16_t port) {
        return slow_after_first(lookups, *origin_endpoint, std::move(host), port);
    };
    auto setup = co_await start_forwarding(answer_slowly_once, POOL_IDLE_TIMEOUT, std::move(resolve));
    *origin_endpoint = setup.origin->endpoint();
    std::string port = std::to_string(setup.origin->endpoint().port());
    std::string request = "GET http://origin.test:" + port + "/ HTTP/1.1\r\n\r\n";
    auto ex = co_await asio::this_coro::executor;
    auto bodies = std::make_shared<std::multiset<std::string>>();
    // The request and the set are copied into the coroutine, while setup is borrowed; the waits
    // for two bodies keep it alive long enough.
    auto fetch = [](const Forwarding* setup, std::string request,
                    std::shared_ptr<std::multiset<std::string>> bodies) -> asio::awaitable<void> {
        bodies->insert((co_await round_trip(*setup, request)).body);
    };
    asio::co_spawn(ex, fetch(&setup, request, bodies), asio::detached);
    // Roughly, in milliseconds: the first fetch starts at 0 and is answered at 120. The second
    // starts at 40, finds nothing idle and begins a lookup that lasts until 340. Connection 1
    // comes free at 120 and serves it by 140, well before its own connect is done.
    co_await sleep_for(std::chrono::milliseconds(40));
    asio::co_spawn(ex, fetch(&setup, request, bodies), asio::detached);
    while (bodies->size() < 2) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    // The second fetch was served by the first connection, returned before its own connect ended.
    EXPECT_EQ(*bodies, (std::multiset<std::string>{"conn 1", "conn 1"}));
    // Outlasts the slow lookup, so the second fetch's own connect has finished and its connection
    // can be counted as idle.
    co_await sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(setup.origin->accepts(), 2);
    EXPECT_EQ(setup.client.pool().idle_count(OriginKey{"http", "origin.test:" + port}), std::size_t{2});
    bodies->clear();
    // Two overlapping fetches now find two idle connections. The differing numbers prove that the
    // connection which came too late for its own fetch is usable, and the unchanged accept count
    // that no third one was opened.
    asio::co_spawn(ex, fetch(&setup, request, bodies), asio::detached);
    asio::co_spawn(ex, fetch(&setup, request, bodies), asio::detached);
    while (bodies->size() < 2) {
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(*bodies, (std::multiset<std::string>{"conn 1", "conn 2"}));
    EXPECT_EQ(setup.origin->accepts(), 2);
}

TEST(UpstreamClient, AConnectThatLosesJoinsThePool) { run_bounded(a_connect_that_loses_joins_the_pool()); }

}  // namespace
}  // namespace proxy
