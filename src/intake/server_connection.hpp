#pragma once

// The HTTP/1.1 server side of one client connection: reads request heads and
// bodies, calls the service once per request, writes each response, keeps the
// connection for the next request when persistence allows, answers malformed heads
// itself, and after a 2xx answer to CONNECT hands the raw connection over through
// the request's PendingUpgrade. Runs inside its connection's task, on one strand;
// it logs nothing: its result says how it ended.

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "common/async.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/read_buffer.hpp"
#include "http/request_body.hpp"
#include "intake/response_head.hpp"
#include "intake/server_settings.hpp"

namespace proxy {

class RequestParser;

using Service = std::function<asio::awaitable<Response>(Request)>;

// The most of an unread request body that is dropped to keep the connection.
inline constexpr std::size_t UNREAD_BODY_DISCARD_MAX{64 * 1024};

// Idle: between requests with nothing buffered; call run_until_idle again once the
// socket is readable.
enum class ConnectionEnd { Closed, Switched, Idle };

class ServerConnection final : private BodyReader {
public:
    ServerConnection(tcp::socket socket, Service service);
    ~ServerConnection() override;
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Serves until the connection ends; never returns Idle.
    asio::awaitable<result<ConnectionEnd>> run();
    // Serves until the connection ends or goes idle, so that the caller can wait for
    // the next request with none of the connection's own frames alive. `input_ready`:
    // the socket was just reported readable.
    asio::awaitable<result<ConnectionEnd>> run_until_idle(bool input_ready);
    tcp::socket& socket() { return socket_; }
    // While idle the connection holds no read buffer: the next request's first bytes
    // are read into this small one, and handed over once they are there.
    asio::mutable_buffer idle_buffer() { return asio::buffer(idle_bytes_); }
    void arrived_while_idle(std::size_t n);

private:
    enum class Next { NextRequest, Close, Switch };

    // Null when the client closed while idle (an orderly end), or, with
    // `return_when_idle`, when nothing is buffered or readable yet.
    asio::awaitable<result<std::unique_ptr<RequestParser>>> read_head(bool return_when_idle);
    asio::awaitable<result<Next>> serve_exchange(std::unique_ptr<RequestParser> parser);
    asio::awaitable<result<Next>> respond(Request request, ExchangeInfo exchange);
    // `response` stays with the caller, who outlives the write.
    asio::awaitable<result<Next>> write_response(Response& response, const ExchangeInfo& exchange);
    asio::awaitable<error_code> watch_input();
    asio::awaitable<bool> read_more_for_preface(bool input_ended);
    asio::awaitable<void> answer_and_close(unsigned status);
    result<ConnectionEnd> close();
    // Ends the sending direction, drops what has arrived unread, closes; the error is
    // the shutdown's.
    error_code shut_down_and_close();

    asio::awaitable<result<asio::const_buffer>> read_body() override;
    asio::awaitable<result<asio::const_buffer>> read_body_piece();
    asio::awaitable<void> end_body_reads();
    std::optional<result<asio::const_buffer>> read_body_ready() override;
    asio::awaitable<void> wait_body_ready() override;
    std::optional<result<asio::const_buffer>> buffered_body_step();
    // Drops the rest of a body the service left unread, from what is buffered or
    // readable at once; false when it is not all there.
    bool discard_unread_body();
    bool body_finished() const override { return body_finished_; }
    void release_body() override;
    void drop_body() override;
    // Wakes whatever waits for a change of the body's state: the input watcher, and
    // a response waiting for an upload to end.
    void wake();
    // The input buffer may take new bytes: the body is done with and no piece of it is lent.
    bool input_free() const { return body_finished_ && !body_lent_; }
    void fail(HttpError error);

    tcp::socket socket_;
    Service service_;
    ReadBuffer buffer_;
    std::array<char, IDLE_READ_SIZE> idle_bytes_;

    // The exchange in progress.
    std::unique_ptr<RequestParser> parser_;
    std::shared_ptr<BodyChannel> body_channel_;
    asio::steady_timer* wake_watcher_ = nullptr;
    std::optional<HttpError> failure_;
    bool body_finished_ = true;
    // A piece of the body points into the buffer: nothing may be read into it.
    bool body_lent_ = false;
    // Someone still holds the body and may read it, such as an upload that goes on
    // while its answer is written.
    bool body_held_ = false;
    bool continue_in_flight_ = false;
    int body_reads_ = 0;
    bool body_usable_ = true;
    bool expects_continue_ = false;
    bool response_started_ = false;
    bool idle_ = false;
};

}  // namespace proxy
