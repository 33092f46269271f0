#pragma once

// The error of a fetch: what went wrong, in one of a fixed set of kinds. The text
// names the kind only; the cause is kept for whoever looks closer, never shown.

#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "http/connection_info.hpp"

namespace proxy {

enum class UpstreamErrorKind {
    Canceled,
    ChannelClosed,
    Connect,
    UserUnsupportedRequestMethod,
    UserUnsupportedVersion,
    UserAbsoluteUriRequired,
    SendRequest,
};

std::string_view kind_name(UpstreamErrorKind kind);

struct UpstreamError {
    UpstreamErrorKind kind = UpstreamErrorKind::SendRequest;
    error_code cause;
    std::optional<ConnectionInfo> connection;

    // "client error (Connect)"
    std::string text() const;
};

}  // namespace proxy
