/*
 * Renders a fetch error as text by mapping its kind to a fixed name and wrapping that in a
 * constant frame.
 */
#include "upstream/upstream_error.hpp"

namespace proxy {

// The views returned point at string literals, so they never dangle.
std::string_view kind_name(UpstreamErrorKind kind)
{
    switch (kind) {
    case UpstreamErrorKind::Canceled: return "Canceled";
    case UpstreamErrorKind::ChannelClosed: return "ChannelClosed";
    case UpstreamErrorKind::Connect: return "Connect";
    case UpstreamErrorKind::UserUnsupportedRequestMethod: return "UserUnsupportedRequestMethod";
    case UpstreamErrorKind::UserUnsupportedVersion: return "UserUnsupportedVersion";
    case UpstreamErrorKind::UserAbsoluteUriRequired: return "UserAbsoluteUriRequired";
    case UpstreamErrorKind::SendRequest: return "SendRequest";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "SendRequest";
}

std::string UpstreamError::text() const
{
    std::string out = "client error (";
    out.append(kind_name(kind));
    out.push_back(')');
    return out;
}

}  // namespace proxy
