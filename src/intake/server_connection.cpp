#include "intake/server_connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "common/drained_read.hpp"
#include "http/body_step.hpp"
#include "http/chunk_line.hpp"
#include "intake/request_parser.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view HTTP2_PREFACE{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"};
constexpr std::string_view CONTINUE_RESPONSE{"HTTP/1.1 100 Continue\r\n\r\n"};

bool persistent(const RequestHead& head)
{
    if (head.version == HttpVersion::Http10) {
        return head.headers.has_token("connection", "keep-alive");
    }
    return !head.headers.has_token("connection", "close");
}

bool expects_continue(const RequestHead& head)
{
    auto expect = head.headers.first("expect");
    return head.version == HttpVersion::Http11 && expect && equals_ignoring_case(*expect, "100-continue");
}

}  // namespace

ServerConnection::ServerConnection(tcp::socket socket, Service service)
    : socket_(std::move(socket)), service_(std::move(service))
{
    // Reads made without waiting (an unread body's rest) must not block the loop.
    // A socket from the accept loop already is non-blocking.
    if (!socket_.non_blocking()) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }
}

void ServerConnection::arrived_while_idle(std::size_t n)
{
    auto space = buffer_.prepare();
    std::memcpy(space.data(), idle_bytes_.data(), std::min(n, space.size()));
    buffer_.commit(std::min(n, space.size()));
}

ServerConnection::~ServerConnection()
{
    if (body_channel_) {
        body_channel_->reader = nullptr;
    }
}

asio::awaitable<result<ConnectionEnd>> ServerConnection::run()
{
    bool input_ready = false;
    for (;;) {
        auto end = co_await run_until_idle(input_ready);
        if (!end || *end != ConnectionEnd::Idle) {
            co_return end;
        }
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_nothrow);
        (void)ec;  // the next read meets it
        input_ready = true;
    }
}

asio::awaitable<result<ConnectionEnd>> ServerConnection::run_until_idle(bool input_ready)
{
    bool return_when_idle = !input_ready;
    for (;;) {
        auto parser = co_await read_head(return_when_idle);
        return_when_idle = true;
        if (!parser) {
            HttpError error = static_cast<HttpError>(parser.error().value());
            if (unsigned status = automatic_status(error); status != 0) {
                co_await answer_and_close(status);
            }
            co_return parser.error();
        }
        if (!*parser) {
            if (idle_) {
                idle_ = false;
                co_return ConnectionEnd::Idle;
            }
            co_return close();
        }
        auto next = co_await serve_exchange(std::move(*parser));
        if (!next) {
            co_return next.error();
        }
        if (*next == Next::Switch) {
            co_return ConnectionEnd::Switched;
        }
        if (*next == Next::Close) {
            co_return close();
        }
    }
}

asio::awaitable<result<std::unique_ptr<RequestParser>>> ServerConnection::read_head(bool return_when_idle)
{
    std::size_t scanned = 0;
    for (;;) {
        // RFC 9112 §2.2: empty lines before a request line are ignored.
        while (scanned == 0 && !buffer_.empty() && (buffer_.data()[0] == '\r' || buffer_.data()[0] == '\n')) {
            buffer_.consume(1);
        }
        if (!buffer_.empty()) {
            if (auto end = find_head_end(buffer_.data(), scanned)) {
                auto parser = std::make_unique<RequestParser>();
                std::string_view head = buffer_.data().substr(0, *end);
                auto rewritten = rewritten_head(head);
                std::string_view text = rewritten ? std::string_view(*rewritten) : head;
                // Only a rewritten head can have lost a Content-Length: most heads are not scanned again.
                parser->length_beside_coding = rewritten && conflicting_length(head).has_value();
                error_code ec;
                parser->put(asio::buffer(text.data(), text.size()), ec);
                if (!ec && !parser->is_header_done()) {
                    ec = HttpError::BadHeader;
                }
                if (ec) {
                    bool preface = co_await read_more_for_preface(false);
                    co_return make_error_code(preface ? HttpError::Http2Preface : parse_error(ec));
                }
                buffer_.consume(*end);
                co_return parser;
            }
            if (buffer_.full()) {
                co_return make_error_code(HttpError::HeadTooLarge);
            }
        }
        if (buffer_.empty()) {
            // An idle connection holds no buffer while it waits.
            buffer_.release();
            if (return_when_idle && scanned == 0) {
                idle_ = true;
                co_return std::unique_ptr<RequestParser>();
            }
            // Otherwise the socket was just reported readable: the read below finds its bytes.
        }
        auto [ec, n] = co_await socket_.async_read_some(until_drained(socket_, buffer_.prepare()), use_nothrow);
        // Before the first byte of a head, a reset (what TCP health checks send) is the
        // same orderly end as an end of stream: no request was under way.
        if (ec && buffer_.empty()) {
            co_return std::unique_ptr<RequestParser>();
        }
        if (ec == asio::error::eof) {
            bool preface = co_await read_more_for_preface(true);
            co_return make_error_code(preface ? HttpError::Http2Preface : HttpError::IncompleteMessage);
        }
        if (ec) {
            co_return make_error_code(HttpError::Connection);
        }
        buffer_.commit(n);
    }
}

// True when the input starts with the HTTP/2 connection preface, reading on while
// what has arrived is still a beginning of it. Never reads past an end of input:
// Asio then waits for a readiness edge that does not come again.
asio::awaitable<bool> ServerConnection::read_more_for_preface(bool input_ended)
{
    while (!input_ended && buffer_.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(buffer_.data())) {
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(), use_nothrow);
        if (ec) {
            co_return false;
        }
        buffer_.commit(n);
    }
    co_return buffer_.data().starts_with(HTTP2_PREFACE);
}

asio::awaitable<void> ServerConnection::answer_and_close(unsigned status)
{
    std::string answer = automatic_response(status);
    (void)co_await asio::async_write(socket_, asio::buffer(answer), use_nothrow);
    (void)shut_down_and_close();
}

error_code ServerConnection::shut_down_and_close()
{
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // Input left unread would turn the close into a reset, which may destroy the
    // answer before the client has read it: what has arrived is read and dropped.
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; drained < READ_BUFFER_MAX;) {
        error_code read_ec;
        std::size_t n = socket_.read_some(asio::buffer(sink), read_ec);
        if (read_ec) {
            break;
        }
        drained += n;
    }
    error_code ignored;
    socket_.close(ignored);
    return ec;
}

result<ConnectionEnd> ServerConnection::close()
{
    error_code ec = shut_down_and_close();
    // A peer that has gone already makes shutdown fail with "not connected"; that is still an orderly end.
    if (ec && ec != asio::error::not_connected) {
        return make_error_code(HttpError::Shutdown);
    }
    return ConnectionEnd::Closed;
}

asio::awaitable<result<ServerConnection::Next>> ServerConnection::serve_exchange(
    std::unique_ptr<RequestParser> parser)
{
    Request request;
    request.head = std::move(parser->head);
    request.name_forms = std::move(parser->name_forms);

    ExchangeInfo exchange;
    exchange.client_version = request.head.version;
    // RFC 9112 §6.1: after a request with both Content-Length and Transfer-Encoding the
    // connection closes, so that what one reader took for a body is never read as a request.
    exchange.keep_alive = persistent(request.head) && !parser->length_beside_coding;
    exchange.head_request = request.head.method == "HEAD";
    exchange.connect_request = request.head.method == "CONNECT";
    exchange.upgrade_request = !exchange.connect_request && request.head.headers.contains("upgrade");

    parser_ = std::move(parser);
    failure_.reset();
    response_started_ = false;
    body_usable_ = true;
    body_lent_ = false;
    body_finished_ = parser_->is_done();
    body_held_ = !body_finished_;
    expects_continue_ = !body_finished_ && expects_continue(request.head);
    if (!body_finished_) {
        body_channel_ = std::make_shared<BodyChannel>();
        body_channel_->reader = this;
        std::optional<std::uint64_t> length;
        if (auto declared = parser_->content_length()) {
            length = *declared;
        }
        request.body = RequestBody(body_channel_, length);
    }

    std::optional<UpgradePromise> upgrade;
    if (exchange.connect_request || exchange.upgrade_request) {
        auto [promise, pending] = UpgradePromise::make();
        upgrade.emplace(std::move(promise));
        request.upgrade = std::move(pending);
    }

    asio::steady_timer wake(socket_.get_executor(), asio::steady_timer::time_point::max());
    wake_watcher_ = &wake;
    auto outcome = co_await (respond(std::move(request), exchange) || watch_input());
    co_await end_body_reads();
    wake_watcher_ = nullptr;
    if (body_channel_) {
        body_channel_->reader = nullptr;
        body_channel_.reset();
    }
    body_held_ = false;
    body_lent_ = false;
    bool body_read = parser_->is_done() && body_usable_;
    parser_.reset();

    if (outcome.index() == 1) {
        co_return std::get<1>(outcome);
    }
    auto next = std::get<0>(std::move(outcome));
    if (!next) {
        co_return next;
    }
    if (*next == Next::Switch) {
        if (!body_read) {
            // Bytes of the body would be taken for the new protocol's.
            co_return Next::Close;
        }
        upgrade->resolve(UpgradedConnection(std::move(socket_), buffer_.take_all()));
        co_return Next::Switch;
    }
    if (*next == Next::NextRequest && !body_read) {
        co_return Next::Close;
    }
    co_return next;
}

asio::awaitable<result<ServerConnection::Next>> ServerConnection::respond(Request request, ExchangeInfo exchange)
{
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<Response> response;
    try {
        // The request moves into the service before the wait, so that this frame holds
        // no second copy of it.
        auto answer = service_(std::move(request));
        response.emplace(co_await std::move(answer));
    } catch (const std::exception&) {
        co_return make_error_code(HttpError::Service);
    }
    // The connection failed or the watcher ended the exchange while the service worked
    // (it may not have run yet): the answer is dropped unwritten.
    if (failure_) {
        co_return make_error_code(*failure_);
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return make_error_code(asio::error::operation_aborted);
    }
    if (!body_finished_ && !body_held_ && !discard_unread_body()) {
        // The rest of the body would be taken for the next request: this is the last.
        exchange.keep_alive = false;
    }
    auto next = co_await write_response(*response, exchange);
    // An upload may go on after its answer; the exchange ends with it.
    while (next && body_held_ && !failure_) {
        auto [ec] = co_await wake_watcher_->async_wait(use_nothrow);
        if (ec && ec != asio::error::operation_aborted) {
            co_return ec;
        }
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return make_error_code(asio::error::operation_aborted);
        }
    }
    if (failure_) {
        co_return make_error_code(*failure_);
    }
    if (next && *next == Next::NextRequest && !body_finished_ && !discard_unread_body()) {
        co_return Next::Close;
    }
    co_return next;
}

// Watches the client while the exchange runs: end of input ends the connection,
// and bytes that arrive stay buffered for the next request (or the tunnel). It
// reads only once the request body is finished, so it never competes with it.
asio::awaitable<error_code> ServerConnection::watch_input()
{
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        if (failure_) {
            co_return make_error_code(*failure_);
        }
        // The exchange may have ended while a completed wait or read was still queued
        // here; a new wait would then never be cancelled, and the connection would stall.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return asio::error::operation_aborted;
        }
        if (!input_free() || !body_usable_ || buffer_.full()) {
            auto [ec] = co_await wake_watcher_->async_wait(use_nothrow);
            if (ec && ec != asio::error::operation_aborted) {
                co_return ec;
            }
            continue;
        }
        // A read rather than a readiness wait: Asio re-arms the socket in epoll for every
        // wait, while a read after one that drained the socket costs no system call.
        auto [ec, n] = co_await socket_.async_read_some(until_drained(socket_, buffer_.prepare()), use_nothrow);
        if (ec == asio::error::eof) {
            co_return make_error_code(HttpError::IncompleteMessage);
        }
        if (ec == asio::error::operation_aborted) {
            co_return ec;
        }
        if (ec) {
            co_return make_error_code(HttpError::Connection);
        }
        buffer_.commit(n);
    }
}

bool ServerConnection::discard_unread_body()
{
    // Nobody reads the body any more: an interim answer would invite the rest.
    expects_continue_ = false;
    std::size_t discarded = 0;
    for (;;) {
        std::size_t before = buffer_.size();
        auto step = buffered_body_step();
        discarded += before - buffer_.size();
        if (discarded > UNREAD_BODY_DISCARD_MAX) {
            return false;
        }
        if (step) {
            if (!*step) {
                return false;
            }
            if ((*step)->size() == 0) {
                return true;
            }
            continue;
        }
        auto space = buffer_.prepare();
        if (space.size() == 0) {
            return false;
        }
        error_code ec;
        std::size_t n = socket_.read_some(space, ec);
        if (ec) {
            // Nothing more at once, or the input ended: the watcher meets an end on its own.
            return false;
        }
        buffer_.commit(n);
    }
}

void ServerConnection::fail(HttpError error)
{
    if (!failure_) {
        failure_ = error;
    }
    wake();
}

void ServerConnection::wake()
{
    if (wake_watcher_ != nullptr) {
        wake_watcher_->cancel();
    }
}

void ServerConnection::release_body()
{
    if (std::exchange(body_lent_, false) && body_finished_) {
        wake();
    }
}

void ServerConnection::drop_body()
{
    body_lent_ = false;
    body_held_ = false;
    wake();
}

std::optional<result<asio::const_buffer>> ServerConnection::buffered_body_step()
{
    if (!body_usable_ || failure_) {
        return make_error_code(HttpError::BodyRead);
    }
    BodyStep step = parser_ ? body_step(*parser_, buffer_) : BodyStep{BodyStep::Kind::End, {}};
    switch (step.kind) {
    case BodyStep::Kind::Piece:
        body_lent_ = true;
        return asio::const_buffer(step.piece.data(), step.piece.size());
    case BodyStep::Kind::End:
        if (!body_finished_) {
            body_finished_ = true;
            if (!body_lent_) {
                // The last piece has been used: the watcher may take the buffer now.
                wake();
            }
        }
        return asio::const_buffer{};
    case BodyStep::Kind::Broken:
        // A broken body framing: this request cannot be finished, nor another parsed.
        body_usable_ = false;
        return make_error_code(HttpError::BodyRead);
    case BodyStep::Kind::NeedMore:
        break;
    }
    return std::nullopt;
}

std::optional<result<asio::const_buffer>> ServerConnection::read_body_ready()
{
    // The interim answer is written by a real read only.
    if (expects_continue_) {
        return std::nullopt;
    }
    return buffered_body_step();
}

asio::awaitable<void> ServerConnection::wait_body_ready()
{
    // With bytes buffered, a framing to report, or an interim answer to send, a read
    // gets on at once; otherwise it waits for the client.
    if (!buffer_.empty() || expects_continue_ || !body_usable_ || failure_ || !parser_ || parser_->is_done()) {
        co_return;
    }
    // A readiness edge may have passed unseen while nothing waited: ask the socket first.
    error_code available_ec;
    if (socket_.available(available_ec) > 0 || available_ec) {
        co_return;
    }
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_nothrow);
    (void)ec;  // the read meets it
}

asio::awaitable<result<asio::const_buffer>> ServerConnection::read_body()
{
    // The exchange does not end while a read is under way, so this frame never
    // outlives the connection; see end_body_reads().
    ++body_reads_;
    auto piece = co_await read_body_piece();
    --body_reads_;
    wake();
    co_return piece;
}

asio::awaitable<result<asio::const_buffer>> ServerConnection::read_body_piece()
{
    // The reader is done with what it was lent: the buffer may move from here on.
    body_lent_ = false;
    if (expects_continue_ && body_usable_ && !failure_) {
        expects_continue_ = false;
        if (!response_started_) {
            // The answer's head waits for this write: the two must not interleave.
            continue_in_flight_ = true;
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(CONTINUE_RESPONSE), use_nothrow);
            continue_in_flight_ = false;
            if (ec) {
                // Abandoned by its reader, or the connection failed.
                if (ec != asio::error::operation_aborted) {
                    fail(HttpError::Connection);
                }
                co_return make_error_code(HttpError::BodyRead);
            }
        }
    }
    for (;;) {
        if (auto step = buffered_body_step()) {
            co_return *step;
        }
        if (buffer_.full()) {
            body_usable_ = false;
            co_return make_error_code(HttpError::BodyRead);
        }
        auto space = buffer_.prepare();
        auto [ec, n] = co_await socket_.async_read_some(until_drained(socket_, space), use_nothrow);
        if (ec == asio::error::operation_aborted) {
            // The reader gave up; the connection itself is fine.
            co_return make_error_code(HttpError::BodyRead);
        }
        if (ec) {
            fail(ec == asio::error::eof ? HttpError::IncompleteMessage : HttpError::Connection);
            co_return make_error_code(HttpError::BodyRead);
        }
        buffer_.commit(n);
        if (n == space.size() && buffer_.capacity() < BODY_READ_SIZE) {
            // The body keeps the buffer full: read it in larger steps from here on.
            (void)buffer_.prepare_at_least(BODY_READ_SIZE);
        }
    }
}

// A body read may be under way in a task that outlives the exchange (an upload
// abandoned with its answer): it is cancelled and awaited before the exchange ends.
asio::awaitable<void> ServerConnection::end_body_reads()
{
    while (body_reads_ > 0) {
        error_code ignored;
        socket_.cancel(ignored);
        auto [ec] = co_await wake_watcher_->async_wait(use_nothrow);
        (void)ec;
    }
}

asio::awaitable<result<ServerConnection::Next>> ServerConnection::write_response(Response& response,
                                                                              const ExchangeInfo& exchange)
{
    response_started_ = true;
    while (continue_in_flight_) {
        auto [ec] = co_await wake_watcher_->async_wait(use_nothrow);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return make_error_code(asio::error::operation_aborted);
        }
        (void)ec;
    }
    auto plan = plan_response(std::move(response.head), response.body.size_hint(), exchange);
    if (!plan) {
        if (plan.error() == HttpError::InformationalResponse) {
            std::string answer = automatic_response(500);
            (void)co_await asio::async_write(socket_, asio::buffer(answer), use_nothrow);
            // As after any answer that ends the connection: unread input must not reset it away.
            (void)shut_down_and_close();
        }
        co_return plan.error();
    }
    Next after = plan->switches ? Next::Switch : plan->keep_alive ? Next::NextRequest : Next::Close;

    if (plan->framing == BodyFraming::None) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(plan->head_bytes), use_nothrow);
        if (ec) {
            co_return make_error_code(HttpError::Connection);
        }
        co_return after;
    }

    // The head goes out with the first piece of the body when that piece is ready.
    bool head_pending = true;
    std::uint64_t remaining = plan->length;
    ProxyBody& body = response.body;
    for (;;) {
        std::optional<BodyFrame> ready = body.ready_frame();
        if (!ready && head_pending) {
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(plan->head_bytes), use_nothrow);
            if (ec) {
                co_return make_error_code(HttpError::Connection);
            }
            head_pending = false;
        }
        BodyFrame frame;
        if (ready) {
            frame = *ready;
        } else {
            frame = co_await body.next_frame();
        }
        if (frame.kind == BodyFrame::Kind::Failed) {
            co_return make_error_code(HttpError::BodyStream);
        }
        bool last = frame.kind == BodyFrame::Kind::End;
        asio::const_buffer data = frame.data;
        if (plan->framing == BodyFraming::Length) {
            if (data.size() > remaining) {
                data = asio::buffer(data, static_cast<std::size_t>(remaining));
            }
            remaining -= data.size();
            last = last || remaining == 0;
            if (frame.kind == BodyFrame::Kind::End && remaining > 0) {
                // The body ended short of its declared length: the client cannot be told otherwise.
                co_return make_error_code(HttpError::BodyStream);
            }
        } else if (!last && body.is_end_stream()) {
            last = true;
        }

        std::array<asio::const_buffer, 5> pieces;
        std::size_t count = 0;
        if (head_pending) {
            pieces[count++] = asio::buffer(plan->head_bytes);
            head_pending = false;
        }
        std::optional<ChunkLine> chunk_line;
        if (plan->framing == BodyFraming::Chunked && data.size() > 0) {
            chunk_line.emplace(data.size());
            pieces[count++] = chunk_line->buffer();
            pieces[count++] = data;
            pieces[count++] = asio::buffer(CRLF);
        } else if (data.size() > 0) {
            pieces[count++] = data;
        }
        if (plan->framing == BodyFraming::Chunked && last) {
            pieces[count++] = asio::buffer(LAST_CHUNK);
        }
        if (count > 0) {
            auto [ec, n] = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(pieces.data(), count),
                                                 use_nothrow);
            if (ec) {
                co_return make_error_code(HttpError::BodyWrite);
            }
        }
        if (last) {
            co_return after;
        }
    }
}

}  // namespace proxy
