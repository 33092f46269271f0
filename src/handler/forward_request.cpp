#include "handler/forward_request.hpp"

namespace proxy {

// Until the upstream client exists, every forwarded request is answered as a failed fetch.
asio::awaitable<Response> forward_request(UpstreamClient client, Request request)
{
    (void)client;
    (void)request;
    co_return proxy_response(502, ProxyBody::text("proxy error"));
}

}  // namespace proxy
