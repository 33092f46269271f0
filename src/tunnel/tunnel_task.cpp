#include "tunnel/tunnel_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/console.hpp"
#include "tunnel/copy_stream.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Tunnel {
    UpgradedConnection client;
    UpgradedConnection upstream;

    // Nothing more can be delivered either way: the pending operations of the
    // other direction end with this.
    void close_both()
    {
        error_code ignored;
        client.socket().close(ignored);
        upstream.socket().close(ignored);
    }
};

asio::awaitable<void> relay_direction(Tunnel& tunnel, RelaySource from, tcp::socket& to, RelayOptions options)
{
    auto copied = co_await copy_stream(from, to, options);
    if (!copied) {
        tunnel.close_both();
        co_return;
    }
    // The peer may be gone already; a failed shutdown changes nothing here.
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> run_tunnel(UpgradedConnection client, UpgradedConnection upstream, RelayOptions options)
{
    Tunnel tunnel{std::move(client), std::move(upstream)};
    RelaySource from_client(tunnel.client);
    RelaySource from_upstream(tunnel.upstream);
    co_await (relay_direction(tunnel, from_client, tunnel.upstream.socket(), options) &&
              relay_direction(tunnel, from_upstream, tunnel.client.socket(), options));
}

// Not coroutines themselves: a frame alive for a tunnel's whole life costs every
// idle tunnel its size, so no frame holds what the relay no longer needs.
asio::awaitable<void> run_tunnel(UpgradedConnection client, tcp::socket upstream, RelayOptions options)
{
    return run_tunnel(std::move(client), UpgradedConnection(std::move(upstream), std::string()), options);
}

namespace {

asio::awaitable<void> relay_after_switch(PendingUpgrade upgrade, tcp::socket upstream)
{
    auto upgraded = co_await upgrade.wait();
    if (!upgraded) {
        write_error_line("upgrade error: " + upgraded.error().message());
        co_return;
    }
    co_await run_tunnel(std::move(*upgraded), std::move(upstream));
}

}  // namespace

asio::awaitable<void> tunnel_task(Request request, tcp::socket upstream)
{
    // Only the upgrade handle is needed; the head and any body go now.
    return relay_after_switch(std::move(request.upgrade), std::move(upstream));
}

}  // namespace proxy
