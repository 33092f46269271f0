#pragma once

// The handle on the one shared upstream client: pooled keep-alive HTTP/1
// connections to origins. Copies are cheap and share one pool and one connector;
// the state lives as long as any handle does. Fetches may run on any event loop.
// Nothing here logs: failures are returned.

#include <chrono>
#include <functional>
#include <memory>

#include "common/async.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "upstream/upstream_connector.hpp"
#include "upstream/upstream_error.hpp"
#include "upstream/upstream_pool.hpp"

namespace proxy {

struct ClientSettings {
    std::chrono::seconds idle_timeout = POOL_IDLE_TIMEOUT;
    ResolveHost resolve;  // empty: the system resolver on the blocking pool
    bool cross_loops = SOCKETS_MOVE_BETWEEN_LOOPS;  // an idle connection may serve another loop
    // For tests: runs just before a request's first write on the connection's socket,
    // so that a test can make the connection stale there, or its buffers small.
    std::function<void(tcp::socket&)> before_first_write;
};

class UpstreamClient {
public:
    UpstreamClient();
    explicit UpstreamClient(ClientSettings settings);

    // Sends the request to the origin its absolute URI names and yields the
    // response head with the body streaming from the origin connection, or the error.
    asio::awaitable<result<Response, UpstreamError>> fetch(Request request) const;

    // How many handles share the state; for tests of ownership.
    long use_count() const { return state_.use_count(); }
    UpstreamPool& pool() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace proxy
