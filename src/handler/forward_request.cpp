#include "handler/forward_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/console.hpp"
#include "tunnel/tunnel_task.hpp"

namespace proxy {
namespace {

constexpr std::string_view PROXY_ERROR{"proxy error"};

asio::awaitable<bool> abandoned()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// After a switch, client and origin are joined by the tunnel relay once the
// client's side has been handed over behind the 101.
asio::awaitable<void> join_switched(PendingUpgrade client, UpgradedConnection origin)
{
    auto upgraded = co_await client.wait();
    if (!upgraded) {
        co_return;  // the client went first; the origin's connection closes with this frame
    }
    co_await run_tunnel(std::move(*upgraded), std::move(origin));
}

}  // namespace

asio::awaitable<Response> forward_request(UpstreamClient client, Request request)
{
    PendingUpgrade upgrade = std::move(request.upgrade);
    auto outcome = co_await client.fetch(std::move(request));
    if (outcome) {
        if (outcome->upgraded) {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, join_switched(std::move(upgrade), std::move(*outcome->upgraded)),
                           asio::detached);
            outcome->upgraded.reset();
        }
        co_return std::move(*outcome);
    }
    // A handler abandoned by its connection leaves no trace.
    if (!co_await abandoned()) {
        write_error_line("proxy error: " + outcome.error().text());
    }
    co_return proxy_response(502, ProxyBody::text(PROXY_ERROR));
}

}  // namespace proxy
