#include "handler/handle_request.hpp"

namespace proxy {

asio::awaitable<Response> handle_request(UpstreamClient client, Request request)
{
    (void)client;
    (void)request;
    co_return proxy_response(502, ProxyBody::text("proxy error"));
}

}  // namespace proxy
