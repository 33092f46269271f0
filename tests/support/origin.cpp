/*
 * Plays an origin server whose behaviour a test supplies as a script. ScriptedOrigin accepts on a
 * port the system picks and starts the script once per connection, handing it an OriginConnection
 * to read requests from and write raw bytes to. All reading goes through one buffer per
 * connection, so bytes that arrive beyond what was asked for are kept for the next read. Requests
 * taken whole by read_request go into a log shared by the origin's connections; the piecewise
 * readers do not log.
 */
#include "support/origin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/header_map.hpp"

namespace proxy::testing {
namespace {

// The search starts with a line end, so the name matches at the start of a line and not inside a
// value. That pattern is 17 characters long; stoull then skips the space, so "Content-Length: 5"
// gives 5.
std::optional<std::size_t> content_length_of(std::string_view head)
{
    std::string lower = to_lower(head);
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
}

// "chunked" must come before the end of the field's own line; at + 2 steps over the line end that
// the match began with. If the word is absent, find gives npos, which is not less than any
// position, so the result is false.
bool is_chunked(std::string_view head)
{
    std::string lower = to_lower(head);
    std::size_t at = lower.find("\r\ntransfer-encoding:");
    return at != std::string::npos && lower.find("chunked", at) < lower.find("\r\n", at + 2);
}

}  // namespace

OriginConnection::OriginConnection(tcp::socket socket, int number,
                                   std::shared_ptr<std::vector<std::pair<int, std::string>>> log)
    : socket_(std::move(socket)), number_(number), log_(std::move(log))
{
}

// False once the peer has closed or the read failed. Bytes already in buffer_ stay available.
asio::awaitable<bool> OriginConnection::fill()
{
    char chunk[16384];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_nothrow);
    buffer_.append(chunk, n);
    co_return !ec;
}

// Returns the head with its closing empty line and leaves body bytes in buffer_. An empty string
// means the connection ended first, which cannot be mistaken for a head.
asio::awaitable<std::string> OriginConnection::read_head()
{
    for (;;) {
        std::size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = buffer_.substr(0, end + 4);
            buffer_.erase(0, end + 4);
            co_return head;
        }
        if (!co_await fill()) {
            co_return std::string();
        }
    }
}

// Returns head and body exactly as received, chunk framing included. If the connection ends
// partway the result is empty and nothing is logged, so the log holds complete requests.
asio::awaitable<std::string> OriginConnection::read_request()
{
    std::string request = co_await read_head();
    if (request.empty()) {
        co_return request;
    }
    if (is_chunked(request)) {
        // Chunks up to and including the last chunk and the empty line after it.
        std::size_t at = 0;
        // Walks the chunks by offset and erases nothing until the end, so the framing can be
        // copied in one go. For a chunk "3", "abc" and the last chunk: at 0 the size line ends at
        // 1, need is 1 + 2 + 3 + 2 = 8; at 8 it ends at 9, size is 0, need is 13, and the loop
        // stops with at = 13.
        for (;;) {
            std::size_t line_end;
            while ((line_end = buffer_.find("\r\n", at)) == std::string::npos) {
                if (!co_await fill()) {
                    co_return std::string();
                }
            }
            std::size_t size = static_cast<std::size_t>(std::stoull(buffer_.substr(at, line_end - at), nullptr, 16));
            std::size_t need = line_end + 2 + size + 2;
            while (buffer_.size() < need) {
                if (!co_await fill()) {
                    co_return std::string();
                }
            }
            at = need;
            if (size == 0) {
                break;
            }
        }
        request += buffer_.substr(0, at);
        buffer_.erase(0, at);
    } else if (auto length = content_length_of(request)) {
        while (buffer_.size() < *length) {
            if (!co_await fill()) {
                co_return std::string();
            }
        }
        request += buffer_.substr(0, *length);
        buffer_.erase(0, *length);
    }
    log_->emplace_back(number_, request);
    co_return request;
}

// Throws bytes away as they come, so a large body is never held whole. A result below n means the
// connection ended early.
asio::awaitable<std::size_t> OriginConnection::skip(std::size_t n)
{
    std::size_t skipped = 0;
    while (skipped < n) {
        if (buffer_.empty() && !co_await fill()) {
            break;
        }
        std::size_t take = std::min(n - skipped, buffer_.size());
        buffer_.erase(0, take);
        skipped += take;
    }
    co_return skipped;
}

// Hands over what is buffered before touching the socket, such as body bytes that came with the
// head. Empty means the connection ended.
asio::awaitable<std::string> OriginConnection::read_some()
{
    if (buffer_.empty()) {
        bool open = co_await fill();
        if (!open && buffer_.empty()) {
            co_return std::string();
        }
    }
    co_return std::exchange(buffer_, std::string());
}

// Call repeatedly with the same head until it returns an empty string, which marks the end of the
// body or an early close. The head is examined on the first call; progress is kept in the members
// between calls. For a chunked body, body_left_ is unset before the first size line, above zero
// inside a chunk and zero when its data is used up.
asio::awaitable<std::string> OriginConnection::read_body_piece(std::string_view head)
{
    if (!body_started_) {
        body_started_ = true;
        body_chunked_ = is_chunked(head);
        // A request with neither chunking nor a length has 0 left, so the first call already
        // reports the end.
        body_left_ = body_chunked_ ? std::optional<std::uint64_t>() : content_length_of(head).value_or(0);
    }
    for (;;) {
        if (body_left_ && *body_left_ > 0) {
            if (buffer_.empty() && !co_await fill()) {
                co_return std::string();
            }
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*body_left_, buffer_.size()));
            std::string piece = buffer_.substr(0, take);
            buffer_.erase(0, take);
            *body_left_ -= take;
            co_return piece;
        }
        if (!body_chunked_) {
            // Makes the next call start a new body, so that a further request on this connection
            // can be read the same way.
            body_started_ = false;
            co_return std::string();
        }
        // Between chunks: the line end of the one before, then the next size line.
        if (body_left_) {
            while (buffer_.size() < 2) {
                if (!co_await fill()) {
                    co_return std::string();
                }
            }
            buffer_.erase(0, 2);
        }
        std::size_t line_end;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
            if (!co_await fill()) {
                co_return std::string();
            }
        }
        std::uint64_t size = std::stoull(buffer_.substr(0, line_end), nullptr, 16);
        buffer_.erase(0, line_end + 2);
        if (size == 0) {
            // Waits until the empty line after the last chunk is there, so it is not left in front
            // of the next request.
            while (buffer_.find("\r\n") != 0) {  // no trailer fields are sent here
                if (!co_await fill()) {
                    co_return std::string();
                }
            }
            buffer_.erase(0, 2);
            body_started_ = false;
            co_return std::string();
        }
        body_left_ = size;
    }
}

asio::awaitable<void> OriginConnection::write(std::string_view bytes)
{
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    (void)ec;  // a proxy that went away is the test's to judge
}

namespace {

// Numbers connections from one shared counter, in the order they are accepted. Each script runs
// detached, so a slow one does not hold up later accepts.
asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> acceptor, OriginScript script,
                                 std::shared_ptr<int> accepts,
                                 std::shared_ptr<std::vector<std::pair<int, std::string>>> log)
{
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
        if (ec) {
            co_return;
        }
        auto connection = std::make_shared<OriginConnection>(std::move(socket), ++*accepts, log);
        asio::co_spawn(acceptor->get_executor(), script(connection), asio::detached);
    }
}

// The placeholder is filled in once, before the loop, as the number stays fixed for the
// connection; its first occurrence alone is replaced. Replies then show which connection carried
// them, and so whether it was reused. The loop ends when read_request returns empty.
asio::awaitable<void> answer_each_request(std::string response, std::shared_ptr<OriginConnection> connection)
{
    std::string text = response;
    std::size_t at = text.find("{conn}");
    if (at != std::string::npos) {
        text.replace(at, 6, std::to_string(connection->number()));
    }
    for (;;) {
        std::string request = co_await connection->read_request();
        if (request.empty()) {
            co_return;
        }
        co_await connection->write(text);
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<ScriptedOrigin>> ScriptedOrigin::start(OriginScript script, asio::ip::address address)
{
    auto origin = std::make_shared<ScriptedOrigin>();
    auto executor = co_await asio::this_coro::executor;
    origin->acceptor_ = std::make_shared<tcp::acceptor>(executor, tcp::endpoint(address, 0));
    // Port 0 asked the system for a free port; the real one is read back here for authority().
    origin->endpoint_ = origin->acceptor_->local_endpoint();
    asio::co_spawn(executor, accept_all(origin->acceptor_, std::move(script), origin->accepts_, origin->log_),
                   asio::detached);
    co_return origin;
}

// Closing fails the pending accept and so ends accept_all. Scripts already running keep their
// connections.
ScriptedOrigin::~ScriptedOrigin()
{
    error_code ignored;
    acceptor_->close(ignored);
}

std::string ScriptedOrigin::authority() const
{
    std::string host = endpoint_.address().to_string();
    if (endpoint_.address().is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(endpoint_.port());
}

// The lambda is not itself a coroutine: it passes the response by value to one, whose frame then
// owns a copy. A connection can therefore go on answering after the accept loop and its script
// object are gone.
OriginScript answer_each(std::string response)
{
    return [response](std::shared_ptr<OriginConnection> connection) {
        return answer_each_request(response, std::move(connection));
    };
}

}  // namespace proxy::testing
