/*
 * Makes HttpError usable as a Boost error code and maps some of its values to a response status.
 * make_error_code pairs the enum's number with the one category object, and that category's
 * message turns the number back into text. automatic_status works on the enum directly and does
 * not involve the category.
 */
#include "http/http_error.hpp"

#include <string>

namespace proxy {
namespace {

class HttpCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http"; }

    std::string message(int value) const override
    {
        // There is no default case, so a compiler that checks switches over enums can report an
        // enumerator without a text. A number outside the enum falls through to the generic text
        // after the switch.
        switch (static_cast<HttpError>(value)) {
        case HttpError::BadMethod: return "invalid HTTP method parsed";
        case HttpError::BadUri: return "invalid URI";
        case HttpError::BadVersion: return "invalid HTTP version parsed";
        case HttpError::BadHeader: return "invalid HTTP header parsed";
        case HttpError::BadContentLength: return "invalid content-length parsed";
        case HttpError::BadTransferEncoding: return "invalid transfer-encoding parsed";
        case HttpError::UnexpectedTransferEncoding: return "unexpected transfer-encoding parsed";
        case HttpError::UriTooLong: return "URI too long";
        case HttpError::HeadTooLarge: return "message head is too large";
        case HttpError::Http2Preface: return "invalid HTTP version parsed (found HTTP2 preface)";
        case HttpError::IncompleteMessage: return "connection closed before message completed";
        case HttpError::Connection: return "connection error";
        case HttpError::BodyStream: return "error from user's Body stream";
        case HttpError::InformationalResponse: return "response has 1xx status code, not supported by server";
        case HttpError::BodyWrite: return "error writing a body to connection";
        case HttpError::Shutdown: return "error shutting down connection";
        case HttpError::UnexpectedHeader: return "user sent unexpected header";
        case HttpError::BodyRead: return "error reading a body from connection";
        case HttpError::Canceled: return "operation was canceled";
        case HttpError::NoUpgrade: return "no upgrade available";
        case HttpError::Service: return "error from user's Service";
        }
        return "http error";
    }
};

}  // namespace

const boost::system::error_category& http_category()
{
    // Boost compares categories without an id by address, so every code must refer to this one
    // object. As a function-local static it is built on first use, and that is thread-safe.
    static const HttpCategory category;
    return category;
}

// Boost finds this function by argument-dependent lookup once is_error_code_enum is specialized
// for HttpError, so it must stay in the enum's namespace. The enum starts at 1 because the value 0
// means success in an error_code.
boost::system::error_code make_error_code(HttpError e)
{
    return {static_cast<int>(e), http_category()};
}

unsigned automatic_status(HttpError e)
{
    switch (e) {
    case HttpError::BadMethod:
    case HttpError::BadUri:
    case HttpError::BadVersion:
    case HttpError::BadHeader:
    case HttpError::BadContentLength:
    case HttpError::BadTransferEncoding:
    case HttpError::UnexpectedTransferEncoding: return 400;
    case HttpError::UriTooLong: return 414;
    case HttpError::HeadTooLarge: return 431;
    // A new enumerator lands here and gets no answer unless it is listed above. Http2Preface and
    // IncompleteMessage, for example, give 0.
    default: return 0;
    }
}

}  // namespace proxy
