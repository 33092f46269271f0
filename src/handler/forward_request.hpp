#pragma once

// Every request that is not CONNECT goes to the shared upstream client.

#include "common/async.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy {

asio::awaitable<Response> forward_request(UpstreamClient client, Request request);

}  // namespace proxy
