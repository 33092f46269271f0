#pragma once

#include "http/proxy_body.hpp"
#include "http/message.hpp"

namespace proxy {

struct Response {
    ResponseHead head;
    ProxyBody body;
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
