#include "handler/forward_request.hpp"

#include "common/console.hpp"

namespace proxy {
namespace {

constexpr std::string_view PROXY_ERROR{"proxy error"};

asio::awaitable<bool> abandoned()
{
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Response> forward_request(UpstreamClient client, Request request)
{
    auto outcome = co_await client.fetch(std::move(request));
    if (outcome) {
        co_return std::move(*outcome);
    }
    // A handler abandoned by its connection leaves no trace.
    if (!co_await abandoned()) {
        write_error_line("proxy error: " + outcome.error().text());
    }
    co_return proxy_response(502, ProxyBody::text(PROXY_ERROR));
}

}  // namespace proxy
