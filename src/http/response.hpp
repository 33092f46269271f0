#pragma once

#include <memory>
#include <optional>

#include "http/connection_info.hpp"
#include "http/message.hpp"
#include "http/proxy_body.hpp"
#include "http/upgrade.hpp"

namespace proxy {

struct Response {
    ResponseHead head;
    ProxyBody body;
    std::optional<ConnectionInfo> connection;  // set on responses from an origin
    // After a 101 that the request asked for: the origin's connection, with the bytes
    // it sent behind its head first. Whoever answers the client joins the two. Held
    // apart, as it is rare: every coroutine that passes a response on holds one.
    std::unique_ptr<UpgradedConnection> upgraded;
};

// A response the proxy makes itself: the status, HTTP/1.1, no header field.
inline Response proxy_response(unsigned status, ProxyBody body)
{
    Response response;
    response.head.status = status;
    response.body = std::move(body);
    return response;
}

}  // namespace proxy
