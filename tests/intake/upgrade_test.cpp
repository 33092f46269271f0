/*
 * Checks how a CONNECT request's connection is handed to a tunnel, and what the tunnel is told
 * when that does not happen. ConnectService passes the request's PendingUpgrade to a detached
 * echo_after_switch and then answers; a 200 resolves the wait with the connection, while a refusal
 * or a vanished client cancels it. The tunnel runs apart from the service, so it reports through a
 * shared TunnelLog that the tests read afterwards. Further tests use the promise and handle
 * directly, or send a request other than CONNECT.
 */
#include "http/upgrade.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/http_error.hpp"
#include "intake/http_wire.hpp"
#include "intake/scripted_body.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

struct TunnelLog {
    std::optional<std::string> outcome;  // "switched" or the wait's error
    std::vector<std::string> reads;
};

// What a tunnel does with the handle: waits, then reads ten bytes four at a time and echoes them.
asio::awaitable<void> echo_after_switch(PendingUpgrade pending, std::shared_ptr<TunnelLog> log)
{
    auto upgraded = co_await pending.wait();
    if (!upgraded) {
        log->outcome = upgraded.error().message();
        co_return;
    }
    log->outcome = "switched";
    std::string seen;
    char piece[4];
    // Ten bytes are what the test sends, "EARLY" and "LATER"; the count of 20 bounds the loop and
    // still suffices if they arrive one at a time.
    for (int i = 0; i < 20 && seen.size() < 10; ++i) {
        auto [ec, n] = co_await upgraded->read_some(asio::buffer(piece));
        if (ec) {
            break;
        }
        // Just n bytes of piece are valid, and the next read overwrites them, so they are copied
        // out here.
        log->reads.emplace_back(piece, n);
        seen.append(piece, n);
    }
    (void)co_await asio::async_write(upgraded->socket(), asio::buffer(seen), use_nothrow);
}

// Hands each CONNECT's upgrade to echo_after_switch, then answers with `status` after `pause`.
struct ConnectService {
    unsigned status = 200;
    std::chrono::milliseconds pause{0};
    // Shared, so that the const operator and a copy of the service write to the state the test
    // holds.
    std::shared_ptr<TunnelLog> log = std::make_shared<TunnelLog>();
    std::shared_ptr<bool> called = std::make_shared<bool>(false);

    asio::awaitable<Response> operator()(Request request) const
    {
        if (request.head.method != "CONNECT") {
            co_return proxy_response(204, ProxyBody::empty());
        }
        *called = true;
        // Spawned rather than awaited: the switch follows the answer, so waiting for it here would
        // hold back the answer it depends on.
        asio::co_spawn(co_await asio::this_coro::executor, echo_after_switch(std::move(request.upgrade), log),
                       asio::detached);
        co_await sleep_for(pause);
        co_return status == 200 ? proxy_response(200, ProxyBody::empty()) : text_response(status, "refused");
    }
};

// Polls because the detached tunnel can finish after the connection has ended. It gives up
// silently after 2000 pauses of 1 ms, about two seconds, and leaves the failure to the caller's
// check of the outcome.
asio::awaitable<void> wait_for_outcome(const TunnelLog& log)
{
    for (int i = 0; i < 2000 && !log.outcome; ++i) {
        co_await sleep_for(1ms);
    }
}

constexpr std::string_view CONNECT_HEAD{"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n"};

// Bytes behind the head, whether read with it or while the service works, come first, then the socket's.
asio::awaitable<void> switch_hands_over_buffered_bytes_first()
{
    // The 30 ms pause leaves room for "LY", sent 5 ms after the head and "EAR", to arrive while
    // the service still works.
    ConnectService service{200, 30ms};
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    co_await write_text(client, std::string(CONNECT_HEAD) + "EAR");
    co_await sleep_for(5ms);
    co_await write_text(client, "LY");

    const std::string head = "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n";
    // The masked head has one asterisk where the real date has 29 characters, hence 28 more bytes.
    // Reading exactly that many leaves the tunnel's bytes in the socket.
    EXPECT_EQ(masked_dates(co_await read_exactly(client, head.size() + 28)), head);
    co_await server->wait_for_ends(1);
    EXPECT_EQ(end_text(server->ends()[0]), "switched");

    co_await write_text(client, "LATER");
    // The echo is written after the last read is logged, so once it is here the log is complete
    // and needs no further wait.
    EXPECT_EQ(co_await read_exactly(client, 10), "EARLYLATER");
    EXPECT_EQ(service.log->outcome, "switched");
    std::string joined;
    // Where the later reads split depends on timing, so the joined text is compared instead.
    for (const std::string& read : service.log->reads) {
        joined += read;
    }
    EXPECT_EQ(joined, "EARLYLATER");
    EXPECT_FALSE(service.log->reads.empty());
    if (!service.log->reads.empty()) {
        EXPECT_EQ(service.log->reads[0], "EARL");  // the prefix, as much as fits
    }
}

TEST(Upgrade, SwitchHandsOverBufferedBytesFirst) { run_bounded(switch_hands_over_buffered_bytes_first()); }

// A refused CONNECT is framed like any answer, the connection goes on, and the waiter is told.
asio::awaitable<void> refused_connect_does_not_switch()
{
    for (unsigned status : {407u, 502u}) {
        SCOPED_TRACE(status);
        ConnectService service{status, 0ms};
        auto server = co_await ServerUnderTest::start(service);
        // The bytes behind a refused CONNECT are still HTTP: the GET pipelined here has to be
        // answered, not given to a tunnel.
        Exchange exchange = co_await exchange_until_close(
            *server, std::string(CONNECT_HEAD) + "GET /end HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string status_line = status == 407 ? "407 Proxy Authentication Required" : "502 Bad Gateway";
        EXPECT_EQ(exchange.wire, "HTTP/1.1 " + status_line +
                                     "\r\nContent-Length: 7\r\nDate: *\r\n\r\nrefused"
                                     "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: *\r\n\r\n");
        EXPECT_EQ(exchange.end, "closed");
        co_await wait_for_outcome(*service.log);
        EXPECT_EQ(service.log->outcome, "operation was canceled");
    }
}

TEST(Upgrade, RefusedConnectDoesNotSwitch) { run_bounded(refused_connect_does_not_switch()); }

// The service would pause for 10 s while the test is allowed 5 s, so it passes only if the
// client's end of input cuts the work short.
asio::awaitable<void> client_gone_before_the_switch_cancels_the_wait()
{
    ConnectService service{200, 10s};
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    co_await write_text(client, CONNECT_HEAD);
    // Hanging up before the service is called would not test a wait in progress.
    for (int i = 0; i < 2000 && !*service.called; ++i) {
        co_await sleep_for(1ms);
    }
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(client), "");
    co_await server->wait_for_ends(1);
    EXPECT_EQ(end_text(server->ends()[0]), "connection closed before message completed");
    co_await wait_for_outcome(*service.log);
    EXPECT_EQ(service.log->outcome, "operation was canceled");
}

TEST(Upgrade, ClientGoneBeforeTheSwitchCancelsTheWait)
{
    run_bounded(client_gone_before_the_switch_cancels_the_wait(), 5s);
}

// The handle resolves once; an empty one at once.
asio::awaitable<void> pending_upgrade_resolves_once()
{
    PendingUpgrade empty;
    EXPECT_TRUE(empty.empty());
    auto none = co_await empty.wait();
    EXPECT_EQ(none.has_error() ? none.error().message() : "", "no upgrade available");

    auto pair = co_await loopback_pair();
    {
        auto [promise, pending] = UpgradePromise::make();
        // Resolved before the wait begins, so the result has to be kept until the waiter asks for
        // it.
        promise.resolve(UpgradedConnection(std::move(pair.far), "early"));
        auto first = co_await pending.wait();
        EXPECT_TRUE(first.has_value());
        if (first) {
            char bytes[8];
            EXPECT_EQ(first->read_prefix(asio::buffer(bytes)), 5u);
            EXPECT_EQ(std::string_view(bytes, 5), "early");
            EXPECT_FALSE(first->has_prefix());
        }
        // The first wait took the connection, so the handle now answers like an empty one.
        auto second = co_await pending.wait();
        EXPECT_EQ(second.has_error() ? second.error().message() : "", "no upgrade available");
    }
}

TEST(Upgrade, PendingUpgradeResolvesOnce) { run_bounded(pending_upgrade_resolves_once()); }

asio::awaitable<void> parked_waiter_learns_of_the_end()
{
    auto log = std::make_shared<TunnelLog>();
    // Optional, so that the test can destroy the promise at a chosen moment.
    std::optional<UpgradePromise> promise;
    {
        auto [made, pending] = UpgradePromise::make();
        promise.emplace(std::move(made));
        asio::co_spawn(co_await asio::this_coro::executor, echo_after_switch(std::move(pending), log), asio::detached);
    }
    co_await sleep_for(5ms);  // the waiter is parked before the promise goes
    // The moved-from promise of the block above is gone by now, and its end must not have ended
    // the wait.
    EXPECT_FALSE(log->outcome.has_value());
    // Destroying the unresolved promise is what wakes the waiter, with an error.
    promise.reset();
    co_await wait_for_outcome(*log);
    EXPECT_EQ(log->outcome, "operation was canceled");
}

TEST(Upgrade, ParkedWaiterLearnsOfTheEnd) { run_bounded(parked_waiter_learns_of_the_end()); }

// Only a CONNECT carries a handle: any other request's is empty.
asio::awaitable<void> other_requests_carry_no_upgrade()
{
    struct Probe {
        std::shared_ptr<std::string> seen = std::make_shared<std::string>();
        asio::awaitable<Response> operator()(Request request) const
        {
            // Awaited inside the service, unlike in ConnectService: an empty handle resolves at
            // once, so the answer is not held back.
            auto outcome = co_await request.upgrade.wait();
            *seen = outcome.has_error() ? outcome.error().message() : "switched";
            co_return proxy_response(204, ProxyBody::empty());
        }
    };
    Probe probe;
    auto server = co_await ServerUnderTest::start(probe);
    Exchange exchange = co_await exchange_until_close(*server, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(exchange.end, "closed");
    EXPECT_EQ(*probe.seen, "no upgrade available");
}

TEST(Upgrade, OtherRequestsCarryNoUpgrade) { run_bounded(other_requests_carry_no_upgrade()); }

}  // namespace
}  // namespace proxy
