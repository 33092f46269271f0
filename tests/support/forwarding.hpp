#pragma once

// An origin and the forwarding proxy in front of it, each request of the proxy's
// clients handled by the real handler with one shared client.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "handler/handle_request.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy::testing {

// An origin and the forwarding proxy in front of it, each request of the proxy's
// clients handled by the real handler with one shared client.
struct Forwarding {
    std::shared_ptr<ScriptedOrigin> origin;
    std::shared_ptr<ServerUnderTest> proxy;
    UpstreamClient client;

    // The text with "{o}" replaced by the origin's authority.
    std::string fill(std::string_view text) const
    {
        std::string out(text);
        for (std::size_t at; (at = out.find("{o}")) != std::string::npos;) {
            out.replace(at, 3, origin->authority());
        }
        return out;
    }
};

inline asio::awaitable<Forwarding> start_forwarding(OriginScript script,
                                                    std::chrono::seconds idle_timeout = POOL_IDLE_TIMEOUT,
                                                    ResolveHost resolve = ResolveHost(),
                                                    std::function<void(tcp::socket&)> before_first_write = {})
{
    ClientSettings settings;
    settings.idle_timeout = idle_timeout;
    settings.resolve = std::move(resolve);
    settings.before_first_write = std::move(before_first_write);
    // Built step by step: g++ 12 mishandles an aggregate initialised around a co_await.
    Forwarding setup;
    setup.client = UpstreamClient(std::move(settings));
    setup.origin = co_await ScriptedOrigin::start(std::move(script));
    RequestService service{setup.client};
    setup.proxy = co_await ServerUnderTest::start(service);
    co_return setup;
}

// One request on a new connection to the proxy, and its one reply.
inline asio::awaitable<Reply> round_trip(const Forwarding& setup, std::string_view request)
{
    auto client = co_await setup.proxy->connect();
    co_await write_text(client, setup.fill(request));
    ReplyReader reader(client);
    co_return co_await reader.next(request.starts_with("HEAD"));
}

}  // namespace proxy::testing
