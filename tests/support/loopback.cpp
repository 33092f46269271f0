#include "support/loopback.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/console.hpp"
#include "common/platform.hpp"
#include "handler/handle_request.hpp"
#include "http/header_map.hpp"
#include "intake/listener.hpp"

namespace proxy::testing {

// The calling thread counts as one of the `threads`, so 1 starts no helper and 4 starts three. The
// completion handler and the helpers refer to locals of this function, which is why all helpers
// are joined before it returns.
void run_bounded(asio::awaitable<void> body, std::chrono::milliseconds limit, std::size_t threads)
{
    asio::io_context context(static_cast<int>(threads));
    bool finished = false;
    std::exception_ptr failure;
    // Stopping the context here ends the run as soon as the body is done. Accept loops it left
    // waiting would otherwise keep run_for busy until the limit.
    asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        context.stop();
    });
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
        helpers.emplace_back([&context, limit] { context.run_for(limit); });
    }
    context.run_for(limit);
    // After a timeout nothing has stopped the context yet, and helpers began their own limit
    // slightly later; this makes them return promptly for the joins.
    context.stop();
    for (auto& helper : helpers) {
        helper.join();
    }
    if (!finished) {
        ADD_FAILURE() << "the test did not finish within " << limit.count() << " ms";
    }
    // Rethrown after the joins: leaving the function with a joinable std::thread would terminate
    // the process. The exception then reaches the test as if the body had been called directly.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// One coroutine can connect first and accept afterwards because the kernel completes the handshake
// for a listening socket and queues the connection. `near` is the connecting end, `far` the
// accepted one; the acceptor closes on return, which leaves both ends connected.
asio::awaitable<SocketPair> loopback_pair()
{
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // As the proxy's listener does: the accepted end reads with the kernel's hints.
    allow_read_hints(acceptor.native_handle());
    tcp::socket near(ex);
    auto [connect_ec] = co_await near.async_connect(acceptor.local_endpoint(), use_nothrow);
    EXPECT_FALSE(connect_ec) << connect_ec.message();
    auto [accept_ec, far] = co_await acceptor.async_accept(use_nothrow);
    EXPECT_FALSE(accept_ec) << accept_ec.message();
    co_return SocketPair{std::move(near), std::move(far)};
}

asio::awaitable<tcp::socket> connect_to(tcp::endpoint endpoint)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
    co_return socket;
}

asio::awaitable<void> write_text(tcp::socket& socket, std::string_view text)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), use_nothrow);
    EXPECT_FALSE(ec) << ec.message();
}

asio::awaitable<std::string> read_to_end(tcp::socket& socket)
{
    std::string out;
    char chunk[16384];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_nothrow);
        // Appended before the error is looked at; a failed read reports n as 0, so this adds
        // nothing then.
        out.append(chunk, n);
        if (ec) {
            co_return out;
        }
    }
}

// If the peer closes early the result is shorter than n, cut to the bytes that arrived, so the
// caller can tell by its size.
asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t n)
{
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), use_nothrow);
    out.resize(got);
    co_return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(use_nothrow);
}

// Ten bytes with a piece of 4 go out as 4, 4 and 2, since substr shortens the last part. `piece`
// must be above zero, or start would not advance.
asio::awaitable<error_code> write_in_pieces(tcp::socket& socket, std::string_view text, std::size_t piece)
{
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    for (std::size_t start = 0; start < text.size(); start += piece) {
        std::string_view part = text.substr(start, piece);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(part.data(), part.size()), use_nothrow);
        if (ec) {
            co_return ec;
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(200));
        (void)co_await pause.async_wait(use_nothrow);
    }
    co_return error_code{};
}

// Polls with non-blocking reads of one byte, sleeping 5 ms between them so that other coroutines
// on the loop can run. The read comes before the deadline check, so even a zero wait looks once. A
// byte that does arrive is consumed, and the socket is set back to blocking mode on both ways out.
asio::awaitable<bool> closed_within(tcp::socket& socket, std::chrono::milliseconds wait)
{
    using namespace std::chrono;
    auto deadline = steady_clock::now() + wait;
    socket.non_blocking(true);
    char byte;
    for (;;) {
        error_code ec;
        std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
        if (ec == asio::error::would_block) {
            if (steady_clock::now() >= deadline) {
                socket.non_blocking(false);
                co_return false;
            }
            co_await sleep_for(milliseconds(5));
            continue;
        }
        socket.non_blocking(false);
        // End of file or a reset gives an error with n 0, hence true; a received byte gives no
        // error, hence false.
        co_return ec && n == 0;
    }
}

std::optional<std::string> Reply::field(std::string_view name) const
{
    for (const auto& [field_name, value] : fields) {
        if (equals_ignoring_case(field_name, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Adds one read's worth to buffer_. False means the connection ended or failed with nothing more
// read, so the loops calling this stop there.
asio::awaitable<bool> ReplyReader::fill()
{
    char chunk[16384];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_nothrow);
    buffer_.append(chunk, n);
    co_return !ec || n > 0;
}

// Takes one reply off the front of buffer_ and leaves what follows for the next call, so replies
// sent back to back come out one by one. If the connection ends within the head, the reply keeps
// status 0 and the partial bytes stay in buffer_. If it ends within the body, the reply carries
// its head and what was gathered of the body.
asio::awaitable<Reply> ReplyReader::next(bool head_request)
{
    Reply reply;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!co_await fill()) {
            co_return reply;
        }
    }
    reply.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);

    // This view and those cut from it point into reply.head, which must not change while the
    // fields are parsed.
    std::string_view head = reply.head;
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the version is characters 0 to 7, the status 9 to 11 and the reason
    // starts at 13. Without a reason the line is no longer than 13 and reason stays empty.
    reply.version = std::string(status_line.substr(0, 8));
    reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    if (status_line.size() > 13) {
        reply.reason = std::string(status_line.substr(13));
    }
    // The bound leaves out the empty line that closes the head. With "HTTP/1.1 200 OK" and one
    // field "A: b" the head has 25 bytes; the field starts at 17, pos moves on to 23, and 23 < 23
    // ends the loop.
    for (std::size_t pos = line_end + 2; pos < head.size() - 2;) {
        std::size_t next_end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, next_end - pos);
        std::size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        reply.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        pos = next_end + 2;
    }

    // These have no body whatever their fields say; waiting for a Content-Length here would hang.
    // After a 1xx reply the final one is read by another call to next.
    if (head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) {
        co_return reply;
    }
    if (auto length = reply.field("content-length")) {
        std::size_t n = static_cast<std::size_t>(std::stoull(*length));
        while (buffer_.size() < n) {
            if (!co_await fill()) {
                break;
            }
        }
        // When the connection ended early fewer than n bytes are there, and the body is simply
        // short; a test sees that by comparing sizes.
        reply.body = buffer_.substr(0, n);
        buffer_.erase(0, std::min(n, buffer_.size()));
        co_return reply;
    }
    if (auto coding = reply.field("transfer-encoding"); coding && to_lower(*coding).find("chunked") != std::string::npos) {
        reply.chunked = true;
        for (;;) {
            std::size_t size_end;
            while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
                if (!co_await fill()) {
                    co_return reply;
                }
            }
            // Parsed as hexadecimal, and stoull stops at the first other character, so a chunk
            // extension after ";" is ignored.
            std::size_t size = static_cast<std::size_t>(std::stoull(buffer_.substr(0, size_end), nullptr, 16));
            // The size line, its line end, the data and the data's line end must all be buffered.
            // For "5", "hello" that is 1 + 2 + 5 + 2 = 10 bytes, with the data at offset 3. For
            // the last chunk, size 0, the final two bytes are the empty line that ends the body.
            while (buffer_.size() < size_end + 2 + size + 2) {
                if (!co_await fill()) {
                    co_return reply;
                }
            }
            reply.body.append(buffer_, size_end + 2, size);
            buffer_.erase(0, size_end + 2 + size + 2);
            if (size == 0) {
                co_return reply;
            }
        }
    }
    // With neither length nor chunking the body runs until the connection closes, so such a reply
    // is the last on its connection.
    while (co_await fill()) {
    }
    reply.body = std::move(buffer_);
    // A moved-from string has an unspecified value; clearing it makes a further call to next start
    // from nothing.
    buffer_.clear();
    co_return reply;
}

// State shared by the server object, its accept loop and its connections. Each coroutine holds a
// shared_ptr to it, so a connection that ends after the server object is gone still has somewhere
// to record its end.
struct ServerUnderTest::Impl {
    explicit Impl(executor ex) : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), wake(ex)
    {
        allow_read_hints(acceptor.native_handle());
    }

    tcp::acceptor acceptor;
    Service service;
    std::vector<result<ConnectionEnd>> ends;
    // Serves as a signal, not a clock: wait_for_ends arms it for the far future and serve_one
    // cancels it.
    asio::steady_timer wake;
};

namespace {

asio::awaitable<void> serve_one(std::shared_ptr<ServerUnderTest::Impl> impl, tcp::socket socket)
{
    ServerConnection connection(std::move(socket), impl->service);
    auto end = co_await connection.run();
    // Recorded before the cancel, so that a woken waiter counts this end too.
    impl->ends.push_back(end);
    impl->wake.cancel();
}

asio::awaitable<void> accept_all(std::shared_ptr<ServerUnderTest::Impl> impl)
{
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(use_nothrow);
        // Closing the acceptor in the destructor fails the pending accept, which is how this loop
        // ends.
        if (ec) {
            co_return;
        }
        asio::co_spawn(impl->acceptor.get_executor(), serve_one(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<ServerUnderTest>> ServerUnderTest::start(Service service)
{
    auto server = std::make_shared<ServerUnderTest>();
    server->impl_ = std::make_shared<Impl>(co_await asio::this_coro::executor);
    // Set before the accept loop is spawned, because each connection is built with it.
    server->impl_->service = std::move(service);
    server->endpoint_ = server->impl_->acceptor.local_endpoint();
    asio::co_spawn(server->impl_->acceptor.get_executor(), accept_all(server->impl_), asio::detached);
    co_return server;
}

// Stops new connections; those already accepted run on to their own end. impl_ is null for an
// object that start did not set up.
ServerUnderTest::~ServerUnderTest()
{
    if (impl_) {
        error_code ignored;
        impl_->acceptor.close(ignored);
    }
}

const std::vector<result<ConnectionEnd>>& ServerUnderTest::ends() const
{
    return impl_->ends;
}

asio::awaitable<tcp::socket> ServerUnderTest::connect()
{
    co_return co_await connect_to(endpoint_);
}

// The count is checked again after each wake-up, since one cancel may stand for one of several
// awaited ends. Ends recorded before the call count as well, so a late caller does not wait for
// them.
asio::awaitable<void> ServerUnderTest::wait_for_ends(std::size_t count)
{
    while (impl_->ends.size() < count) {
        impl_->wake.expires_at(asio::steady_timer::time_point::max());
        (void)co_await impl_->wake.async_wait(use_nothrow);
    }
}

namespace {

// Takes its arguments by value, so the coroutine owns them while detached. Its shared_ptr keeps
// the acceptor open even when the ProxyUnderTest is gone.
asio::awaitable<void> run_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::vector<executor> loops,
                                      UpstreamClient client)
{
    // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    RequestService service{std::move(client)};
    // As evenly as taking turns: the tests place connections on loops by their order.
    (void)co_await accept_loop(*acceptor, std::move(loops), std::move(service), 0);
}

}  // namespace

asio::awaitable<std::shared_ptr<ProxyUnderTest>> ProxyUnderTest::start(std::vector<executor> loops,
                                                                       std::optional<UpstreamClient> client)
{
    auto proxy = std::make_shared<ProxyUnderTest>();
    auto ex = co_await asio::this_coro::executor;
    // accept_loop gets at least one loop to place connections on: the caller's own when none was
    // given.
    if (loops.empty()) {
        loops.push_back(ex);
    }
    auto acceptor = bind_listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acceptor.has_value());
    proxy->acceptor_ = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    proxy->endpoint_ = proxy->acceptor_->local_endpoint();
    UpstreamClient forwarding = client ? std::move(*client) : UpstreamClient();
    asio::co_spawn(ex, run_accept_loop(proxy->acceptor_, std::move(loops), std::move(forwarding)), asio::detached);
    co_return proxy;
}

asio::awaitable<tcp::socket> ProxyUnderTest::connect()
{
    co_return co_await connect_to(endpoint_);
}

// Reads the reply as one to a request other than HEAD. A HEAD reply with a Content-Length would
// leave it waiting for a body that does not come.
asio::awaitable<Reply> ProxyUnderTest::round_trip(std::string_view request)
{
    auto socket = co_await connect();
    co_await write_text(socket, request);
    ReplyReader reader(socket);
    co_return co_await reader.next();
}

// Standard error's lines are written by a thread of their own: each capture sees
// exactly the lines said while it was in place.
StderrCapture::StderrCapture()
{
    // Lines still queued from before belong to the earlier standard error, so they are written out
    // before the descriptor is switched.
    flush_error_lines();
    // A named file, read afresh for each look: the standard error stream keeps its own
    // position in it. Test processes run side by side: the name is this process's own.
    static std::atomic<std::uint64_t> captures{0};
    path_ = std::filesystem::temp_directory_path() /
            ("proxy-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++captures));
    std::fflush(stderr);
    file_ = std::fopen(path_.string().c_str(), "wb");
    // A second descriptor for the earlier standard error, kept so the destructor can put it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
}

// Both flushes come before the descriptor is restored, so lines said during the capture land in
// the file. Nested captures must end in reverse order, as each restores what it found.
StderrCapture::~StderrCapture()
{
    flush_error_lines();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string StderrCapture::text() const
{
    flush_error_lines();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Searches the whole capture, so text from before the call matches too. It looks before checking
// the deadline, so a zero wait still tests once.
asio::awaitable<bool> StderrCapture::wait_for(std::string_view needle, std::chrono::milliseconds wait) const
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    co_return true;
}

}  // namespace proxy::testing
