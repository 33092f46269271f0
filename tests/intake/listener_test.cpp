#include "intake/listener.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/platform.hpp"
#include "common/runtime.hpp"
#include "handler/handle_request.hpp"
#include "support/loopback.hpp"
#include "support/test_platform.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

error_code os_error(int code)
{
    return {code, boost::system::system_category()};
}

struct AcceptErrorCase {
    std::string_view name;
    error_code error;
    AcceptFailure failure;
};

// Asio's names stand for the system's own codes: errno values on POSIX, Winsock
// and Win32 codes on Windows.
const AcceptErrorCase ACCEPT_ERROR_CASES[] = {
    {"would_block", asio::error::would_block, AcceptFailure::Retry},
    {"try_again", asio::error::try_again, AcceptFailure::Retry},
    {"no_descriptors", asio::error::no_descriptors, AcceptFailure::Exhausted},
    {"no_buffer_space", asio::error::no_buffer_space, AcceptFailure::Exhausted},
    {"no_memory", asio::error::no_memory, AcceptFailure::Exhausted},
    {"connection_aborted", asio::error::connection_aborted, AcceptFailure::ConnectionLost},
    {"connection_reset", asio::error::connection_reset, AcceptFailure::ConnectionLost},
    {"interrupted", asio::error::interrupted, AcceptFailure::ConnectionLost},
    {"network_down", asio::error::network_down, AcceptFailure::ConnectionLost},
    {"host_unreachable", asio::error::host_unreachable, AcceptFailure::ConnectionLost},
    {"network_unreachable", asio::error::network_unreachable, AcceptFailure::ConnectionLost},
    {"timed_out", asio::error::timed_out, AcceptFailure::ConnectionLost},
    {"bad_descriptor", asio::error::bad_descriptor, AcceptFailure::Fatal},
    {"invalid_argument", asio::error::invalid_argument, AcceptFailure::Fatal},  // the socket is not listening
    {"not_socket", asio::error::not_socket, AcceptFailure::Fatal},
    {"fault", asio::error::fault, AcceptFailure::Fatal},
    {"closed_listener", asio::error::operation_aborted, AcceptFailure::Fatal},
    // Only the operating system's codes are told apart; the same number elsewhere means nothing.
    {"other_category", error_code(EMFILE, asio::error::get_misc_category()), AcceptFailure::Fatal},
#ifdef _WIN32
    // AcceptEx's word for a connection reset before it was taken.
    {"ERROR_NETNAME_DELETED", os_error(ERROR_NETNAME_DELETED), AcceptFailure::ConnectionLost},
    {"ERROR_NOT_ENOUGH_MEMORY", os_error(ERROR_NOT_ENOUGH_MEMORY), AcceptFailure::Exhausted},
#else
    {"ENFILE", os_error(ENFILE), AcceptFailure::Exhausted},
    {"ENOSPC", os_error(ENOSPC), AcceptFailure::Exhausted},  // the event loop's watch limit
    {"EPROTO", os_error(EPROTO), AcceptFailure::ConnectionLost},
    {"EPERM", os_error(EPERM), AcceptFailure::ConnectionLost},  // a firewall rule
    {"ENOPROTOOPT", os_error(ENOPROTOOPT), AcceptFailure::ConnectionLost},
    {"EHOSTDOWN", os_error(EHOSTDOWN), AcceptFailure::ConnectionLost},
    {"ENONET", os_error(ENONET), AcceptFailure::ConnectionLost},
    {"EOPNOTSUPP", os_error(EOPNOTSUPP), AcceptFailure::ConnectionLost},
#endif
};

TEST(Listener, ClassifiesAcceptErrors)
{
    for (const AcceptErrorCase& c : ACCEPT_ERROR_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_accept_error(c.error), c.failure);
    }
}

TEST(Listener, RefusesASecondListenerOnTheSamePort)
{
    asio::io_context context;
    auto first = bind_listener(context.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Not inherited by child processes.
    EXPECT_FALSE(is_inheritable(first->native_handle()));

    tcp::endpoint taken(asio::ip::address_v4::loopback(), first->local_endpoint().port());
    auto second = bind_listener(context.get_executor(), taken);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), asio::error::address_in_use);
}

// Whether a new listener can take the port: only once nothing holds the old one.
bool port_is_free(const executor& ex, unsigned short port)
{
    return bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port)).has_value();
}

asio::awaitable<void> broken_listener_ends_the_loop(std::vector<executor> loops)
{
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acceptor.has_value());
    if (!acceptor) {
        co_return;
    }
    unsigned short port = acceptor->local_endpoint().port();
    StderrCapture errors;
    tcp::acceptor& listener = *acceptor;
    native_socket descriptor = listener.native_handle();
    auto break_listener = [&listener, descriptor] { break_listening_socket(listener, descriptor); };
    asio::post(ex, break_listener);
    RequestService service{UpstreamClient()};
    error_code end = co_await accept_loop(listener, loops, service);
    EXPECT_EQ(classify_accept_error(end), AcceptFailure::Fatal) << end.message();
    EXPECT_EQ(errors.text(), "");  // the caller reports it, once
    // Every loop has let go of the socket: the port is free again.
    listener.close();
    EXPECT_TRUE(port_is_free(ex, port));

    // With no loop to give connections to, nothing is accepted at all.
    auto open = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(open.has_value());
    if (open) {
        std::vector<executor> none;
        EXPECT_EQ(co_await accept_loop(*open, std::move(none), service), asio::error::invalid_argument);
    }
}

asio::awaitable<void> broken_listener_ends_the_loop_here()
{
    executor here = co_await asio::this_coro::executor;
    std::vector<executor> loops{here};
    co_await broken_listener_ends_the_loop(std::move(loops));
}

TEST(Listener, BrokenListenerEndsTheLoopWithItsError)
{
    run_bounded(broken_listener_ends_the_loop_here());
    // Several loops on descriptors of their own: all of them end.
    auto runtime = Runtime::build(3);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    run_bounded(broken_listener_ends_the_loop((*runtime)->worker_loops()));
}

// A cancelled accept loop ends once no loop holds the listening socket.
asio::awaitable<void> cancelled_loop_lets_go_of_the_socket(std::vector<executor> loops)
{
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acceptor.has_value());
    if (!acceptor) {
        co_return;
    }
    unsigned short port = acceptor->local_endpoint().port();
    auto proxy_end = std::make_shared<std::optional<error_code>>();
    auto record = [proxy_end](std::exception_ptr, error_code ec) { *proxy_end = ec; };
    asio::cancellation_signal stop;
    RequestService service{UpstreamClient()};
    asio::co_spawn(ex, accept_loop(*acceptor, loops, service), asio::bind_cancellation_slot(stop.slot(), record));
    auto client = co_await connect_to(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    co_await write_text(client, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    ReplyReader reader(client);
    EXPECT_EQ((co_await reader.next()).status, 502);
    EXPECT_FALSE(port_is_free(ex, port));  // one listening socket, and no second on its port

    stop.emit(asio::cancellation_type::terminal);
    while (!proxy_end->has_value()) {
        co_await sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(**proxy_end, asio::error::operation_aborted);
    acceptor->close();
    EXPECT_TRUE(port_is_free(ex, port));
}

TEST(Listener, CancelledLoopLetsGoOfTheSocket)
{
    auto runtime = Runtime::build(3);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    run_bounded(cancelled_loop_lets_go_of_the_socket((*runtime)->worker_loops()));
}

// The accept hands over a socket that is non-blocking and not inheritable in
// itself, and known to Asio as non-blocking: a read without a wait returns at once.
// Nagle's algorithm is off, where the listener passes that on.
asio::awaitable<void> accepted_socket_is_ready_for_the_loop()
{
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acceptor.has_value());
    if (!acceptor) {
        co_return;
    }
    tcp::socket client(ex);
    auto [connect_ec] = co_await client.async_connect(acceptor->local_endpoint(), use_nothrow);
    EXPECT_FALSE(connect_ec) << connect_ec.message();
    result<tcp::socket> accepted = make_error_code(asio::error::not_connected);
    std::optional<LoopListener> loop_listener;
    if (EVERY_LOOP_ACCEPTS) {
        auto opened = LoopListener::open(ex, acceptor->release(), tcp::v4());
        EXPECT_TRUE(opened.has_value());
        if (!opened) {
            co_return;
        }
        loop_listener.emplace(std::move(*opened));
        accepted = co_await loop_listener->accept(ex);
    } else {
        accepted = co_await accept_stream(*acceptor, tcp::v4(), ex);
    }
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) {
        co_return;
    }
    EXPECT_FALSE(is_inheritable(accepted->native_handle()));
    if (auto non_blocking = is_non_blocking(accepted->native_handle())) {
        EXPECT_TRUE(*non_blocking);
    }
    EXPECT_TRUE(accepted->non_blocking());
    if (ACCEPTED_SOCKETS_INHERIT_NO_DELAY) {
        tcp::no_delay no_delay;
        accepted->get_option(no_delay);
        EXPECT_TRUE(no_delay.value());  // from the listener
    }
    char byte = 0;
    error_code read_ec;
    (void)accepted->read_some(asio::buffer(&byte, 1), read_ec);
    EXPECT_EQ(read_ec, asio::error::would_block);
    // It still reads and writes through the loop, and closes.
    co_await write_text(client, "x");
    auto [ec, n] = co_await accepted->async_read_some(asio::buffer(&byte, 1), use_nothrow);
    EXPECT_FALSE(ec);
    EXPECT_EQ(byte, 'x');
    accepted->close();
    EXPECT_TRUE(co_await closed_within(client, std::chrono::seconds(5)));
}

TEST(Listener, AcceptedSocketIsReadyForTheLoop) { run_bounded(accepted_socket_is_ready_for_the_loop()); }

// A loop's listener takes one connection per turn of its loop: connections that
// wait together must still all be taken, each once, and a close ends a pending accept.
asio::awaitable<void> loop_listener_takes_every_waiting_connection()
{
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acceptor.has_value());
    if (!acceptor) {
        co_return;
    }
    tcp::endpoint endpoint = acceptor->local_endpoint();
    auto opened = LoopListener::open(ex, acceptor->release(), tcp::v4());
    EXPECT_TRUE(opened.has_value());
    if (!opened) {
        co_return;
    }
    LoopListener& listener = *opened;
    constexpr std::size_t WAITING = 3;
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < WAITING; ++i) {
        clients.push_back(co_await connect_to(endpoint));
        co_await write_text(clients.back(), std::string(1, static_cast<char>('a' + i)));
    }
    co_await sleep_for(std::chrono::milliseconds(20));  // all of them in the queue
    std::string seen;
    for (std::size_t i = 0; i < WAITING; ++i) {
        auto accepted = co_await listener.accept(ex);
        EXPECT_TRUE(accepted.has_value());
        if (!accepted) {
            co_return;
        }
        char byte = 0;
        auto [ec, n] = co_await accepted->async_read_some(asio::buffer(&byte, 1), use_nothrow);
        EXPECT_FALSE(ec);
        seen += byte;
    }
    EXPECT_EQ(seen, "abc");

    auto close_listener = [&listener] { listener.close(); };
    asio::post(ex, close_listener);
    auto pending = co_await listener.accept(ex);
    EXPECT_EQ(pending.error(), asio::error::operation_aborted);
}

TEST(Listener, LoopListenerTakesEveryWaitingConnection)
{
    if (!EVERY_LOOP_ACCEPTS) {
        GTEST_SKIP() << "one loop accepts and hands out on this system";
    }
    run_bounded(loop_listener_takes_every_waiting_connection());
}

constexpr std::string_view REFUSED_TARGET_REQUEST{
    "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"};

asio::awaitable<int> one_round_trip(std::shared_ptr<ProxyUnderTest> proxy)
{
    Reply reply = co_await proxy->round_trip(REFUSED_TARGET_REQUEST);
    co_return reply.status;
}

// Many clients at once, their connections spread over the four loops of a real
// runtime, while one client that never sends anything holds its connection.
asio::awaitable<void> serves_many_connections_at_once(std::vector<executor> loops)
{
    constexpr std::size_t CLIENTS = 200;
    StderrCapture errors;
    auto proxy = co_await ProxyUnderTest::start(std::move(loops));
    auto idle = co_await proxy->connect();

    auto ex = co_await asio::this_coro::executor;
    using RoundTrip = decltype(asio::co_spawn(ex, one_round_trip(proxy), asio::deferred));
    std::vector<RoundTrip> round_trips;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        round_trips.push_back(asio::co_spawn(ex, one_round_trip(proxy), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(round_trips));
    auto [order, failures, statuses] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        EXPECT_FALSE(failures[i]);
        answered += statuses[i] == 502 ? 1 : 0;
    }
    EXPECT_EQ(answered, CLIENTS);

    // The silent client was neither dropped nor in the way, and is served when it speaks.
    EXPECT_FALSE(co_await closed_within(idle, std::chrono::milliseconds(0)));
    co_await write_text(idle, REFUSED_TARGET_REQUEST);
    ReplyReader reader(idle);
    EXPECT_EQ((co_await reader.next()).status, 502);
    EXPECT_EQ(errors.text().find("accept error"), std::string::npos);
}

TEST(Listener, ServesManyConnectionsAtOnce)
{
    auto runtime = Runtime::build(4);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    run_bounded(serves_many_connections_at_once((*runtime)->worker_loops()));
}

}  // namespace
}  // namespace proxy
