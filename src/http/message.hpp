#pragma once

// Message heads as the proxy moves them between its parts.

#include <optional>
#include <string>

#include "http/header_map.hpp"

namespace proxy {

enum class HttpVersion { Http10, Http11 };

struct RequestHead {
    std::string method;  // as received; compared with letter case
    std::string target;  // as received: origin, absolute, authority or asterisk form
    HttpVersion version = HttpVersion::Http11;
    HeaderMap headers;
};

struct ResponseHead {
    unsigned status = 200;
    std::optional<std::string> reason;  // the peer's own phrase, when it gave one
    HttpVersion version = HttpVersion::Http11;
    HeaderMap headers;
};

}  // namespace proxy
