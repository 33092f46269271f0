#pragma once

// What the tests share: a bounded runner for test coroutines, connected socket
// pairs and servers on 127.0.0.1 with ephemeral ports, a reader of HTTP replies,
// and a capture of standard error.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "intake/server_connection.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy::testing {

// Runs the coroutine on a fresh io_context with `threads` threads. A test that
// does not finish within the limit fails instead of hanging the run.
void run_bounded(asio::awaitable<void> body, std::chrono::milliseconds limit = std::chrono::seconds(20),
                 std::size_t threads = 1);

struct SocketPair {
    tcp::socket near;
    tcp::socket far;
};
asio::awaitable<SocketPair> loopback_pair();

// A new connection to the endpoint; a failed connect fails the test.
asio::awaitable<tcp::socket> connect_to(tcp::endpoint endpoint);
asio::awaitable<void> write_text(tcp::socket& socket, std::string_view text);
// Reads until the peer closes; a reset also ends it.
asio::awaitable<std::string> read_to_end(tcp::socket& socket);
asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t n);
// True when the peer closed (or reset) without sending anything more within the wait.
asio::awaitable<bool> closed_within(tcp::socket& socket, std::chrono::milliseconds wait);
asio::awaitable<void> sleep_for(std::chrono::milliseconds wait);
// Writes the text in pieces of at most `piece` bytes, one write each, with Nagle's
// algorithm off and a short pause after each piece, so that the peer reads every
// piece by itself. Returns the first write error: a peer that closes early is an
// outcome for the caller to judge.
asio::awaitable<error_code> write_in_pieces(tcp::socket& socket, std::string_view text, std::size_t piece);

// One response as it came off the wire.
struct Reply {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;  // names as written
    std::string body;
    std::string head;  // the raw head, for exact checks
    bool chunked = false;

    // The value of the first field of that name, compared without case; nullopt if absent.
    std::optional<std::string> field(std::string_view name) const;
};

// Reads responses one after another from a socket, framing bodies by the usual
// rules (no body for HEAD, 1xx, 204, 304; Content-Length; chunked; else until close).
class ReplyReader {
public:
    explicit ReplyReader(tcp::socket& socket) : socket_(socket) {}
    // status 0 when the connection ended before a head.
    asio::awaitable<Reply> next(bool head_request = false);
    std::string& leftover() { return buffer_; }

private:
    asio::awaitable<bool> fill();

    tcp::socket& socket_;
    std::string buffer_;
};

// A server connection per accepted socket, with the given service; each connection's
// end is recorded in order of ending.
class ServerUnderTest {
public:
    static asio::awaitable<std::shared_ptr<ServerUnderTest>> start(Service service);
    ~ServerUnderTest();

    tcp::endpoint endpoint() const { return endpoint_; }
    asio::awaitable<tcp::socket> connect();
    // Waits until `count` connections have ended (bounded by the test's own limit).
    asio::awaitable<void> wait_for_ends(std::size_t count);
    const std::vector<result<ConnectionEnd>>& ends() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    tcp::endpoint endpoint_;
};

// The proxy's accept loop on 127.0.0.1 with an ephemeral port, serving with the real
// handler. The connections go to the given loops in turn (a Runtime's, which must
// outlive the proxy), or with none given to the test's own single-threaded loop.
// It forwards with the given client, or with one of its own.
class ProxyUnderTest {
public:
    static asio::awaitable<std::shared_ptr<ProxyUnderTest>> start(std::vector<executor> loops = {},
                                                                  std::optional<UpstreamClient> client = {});
    tcp::endpoint endpoint() const { return endpoint_; }
    asio::awaitable<tcp::socket> connect();
    // Sends the text on a new connection and reads one reply.
    asio::awaitable<Reply> round_trip(std::string_view request);

private:
    std::shared_ptr<tcp::acceptor> acceptor_;
    tcp::endpoint endpoint_;
};

// Redirects standard error into a file while alive; text() reads what was written.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string text() const;
    // Polls, without blocking the io_context, until the text holds the needle or the wait ends.
    asio::awaitable<bool> wait_for(std::string_view needle,
                                   std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    std::filesystem::path path_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace proxy::testing
