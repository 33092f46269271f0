#pragma once

// The hand-over of a client connection after a 2xx answer to CONNECT. The server
// connection keeps an UpgradePromise and attaches the PendingUpgrade to the
// request; whoever holds the PendingUpgrade receives the UpgradedConnection, or
// "operation was canceled" when the connection ended first. The two ends may live
// on different executors: the waiter always resumes on its own.

#include <memory>
#include <string>
#include <utility>

#include "common/async.hpp"

namespace proxy {

// The client's TCP connection after the switch. Reads return the bytes the server
// connection had already read behind the CONNECT head first; writes go straight to
// the socket.
class UpgradedConnection {
public:
    UpgradedConnection(tcp::socket socket, std::string prefix);

    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    // Copies unread prefix bytes into the buffer; 0 once the prefix is used up.
    std::size_t read_prefix(asio::mutable_buffer buffer);
    bool has_prefix() const { return prefix_read_ < prefix_.size(); }
    tcp::socket& socket() { return socket_; }

private:
    tcp::socket socket_;
    std::string prefix_;
    std::size_t prefix_read_ = 0;
};

namespace detail {
struct UpgradeState;
}

class PendingUpgrade {
public:
    PendingUpgrade() = default;  // empty: resolves at once to "no upgrade available"
    explicit PendingUpgrade(std::shared_ptr<detail::UpgradeState> state);

    // Resolves exactly once; a second wait gets "no upgrade available".
    asio::awaitable<result<UpgradedConnection>> wait();
    bool empty() const { return !state_; }

private:
    std::shared_ptr<detail::UpgradeState> state_;
};

class UpgradePromise {
public:
    static std::pair<UpgradePromise, PendingUpgrade> make();

    UpgradePromise(UpgradePromise&&) noexcept = default;
    UpgradePromise& operator=(UpgradePromise&& other) noexcept;
    ~UpgradePromise();

    void resolve(UpgradedConnection connection);

private:
    explicit UpgradePromise(std::shared_ptr<detail::UpgradeState> state);
    void settle(result<UpgradedConnection> outcome);

    std::shared_ptr<detail::UpgradeState> state_;
};

}  // namespace proxy
