#pragma once

// The fixed descriptions with which an HTTP/1.1 server connection, its request
// bodies and its upgrades end. The texts are the ones the console shows.

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace proxy {

enum class HttpError {
    BadMethod = 1,
    BadUri,
    BadVersion,
    BadHeader,
    BadContentLength,
    BadTransferEncoding,
    UnexpectedTransferEncoding,
    UriTooLong,
    HeadTooLarge,
    Http2Preface,
    IncompleteMessage,
    Connection,
    BodyStream,
    InformationalResponse,
    BodyWrite,
    Shutdown,
    UnexpectedHeader,
    BodyRead,
    Canceled,
    NoUpgrade,
    Service,
};

const boost::system::error_category& http_category();
boost::system::error_code make_error_code(HttpError e);

// The status of the automatic answer to a malformed head; 0 for errors that get none.
unsigned automatic_status(HttpError e);

}  // namespace proxy

template <>
struct boost::system::is_error_code_enum<proxy::HttpError> : std::true_type {};
