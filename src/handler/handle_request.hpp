#pragma once

// The one request handler. It never fails: every path ends in a response.

#include "common/async.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy {

asio::awaitable<Response> handle_request(UpstreamClient client, Request request);

}  // namespace proxy
