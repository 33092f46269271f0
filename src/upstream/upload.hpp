#pragma once

// The rest of a request body, sent to the origin while its answer is read and
// relayed: exchanges are full duplex. It runs as a task of its own on the
// connection's loop, owned by the fetch and then by the response body, with
// backpressure both ways: a piece is read from the client only once the one before
// it has been written. It ends when the body has been sent, when a write fails (the
// origin closed or reset), when the body fails, or when it is stopped: the origin's
// answer says it closes, or nobody needs the exchange any more. The body is let go
// only after its last piece has been written.

#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async.hpp"
#include "http/request_body.hpp"
#include "http/request_framer.hpp"
#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_pool.hpp"

namespace proxy {

class Upload : public std::enable_shared_from_this<Upload> {
public:
    enum class State { Running, Done, Failed, Stopped };

    // `unsent`: bytes already framed that the first write did not take.
    Upload(std::shared_ptr<UpstreamConnection> connection, RequestBody body, RequestFramer framer,
           std::string unsent);
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    void start();
    void stop();
    // Once it is done, the connection goes back to the pool: its answer has ended and
    // allows another exchange.
    void return_when_done(std::shared_ptr<UpstreamPool> pool);
    State state() const { return state_; }
    // The client's body broke off: the exchange cannot be finished.
    bool body_failed() const { return body_failed_; }
    // Completes once the upload has ended.
    asio::awaitable<void> wait_end();

private:
    static asio::awaitable<void> run(std::shared_ptr<Upload> self);
    asio::awaitable<error_code> write(std::span<const asio::const_buffer> pieces);
    void finish(State state);

    std::shared_ptr<UpstreamConnection> connection_;
    RequestBody body_;
    RequestFramer framer_;
    std::string unsent_;
    std::shared_ptr<UpstreamPool> pool_;
    asio::cancellation_signal cancel_;
    asio::steady_timer ended_;
    State state_ = State::Running;
    bool body_failed_ = false;
};

// Stops an upload that was never handed on, when the fetch that started it ends.
struct UploadGuard {
    std::shared_ptr<Upload> upload;
    ~UploadGuard()
    {
        if (upload) {
            upload->stop();
        }
    }
};

}  // namespace proxy
