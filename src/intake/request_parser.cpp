#include "intake/request_parser.hpp"

#include <limits>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "http/framing_fields.hpp"
#include "intake/server_settings.hpp"

namespace proxy {
namespace http = boost::beast::http;
namespace {

// Every Transfer-Encoding field well formed, and chunked once, as the last coding
// of all (RFC 9112 §6.1). Beast looks only for chunked at the end of a field.
bool codings_end_in_one_chunked(const HeaderMap& headers)
{
    auto codings = transfer_codings(headers);
    if (!codings || codings->empty()) {
        return false;
    }
    for (std::size_t i = 0; i < codings->size(); ++i) {
        if (equals_ignoring_case((*codings)[i], "chunked") != (i + 1 == codings->size())) {
            return false;
        }
    }
    return true;
}

}  // namespace

HttpError parse_error(const boost::system::error_code& ec)
{
    if (ec.category() == http_category()) {
        return static_cast<HttpError>(ec.value());
    }
    switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_method: return HttpError::BadMethod;
    case http::error::bad_target: return HttpError::BadUri;
    case http::error::bad_version: return HttpError::BadVersion;
    case http::error::bad_content_length:
    case http::error::multiple_content_length: return HttpError::BadContentLength;
    case http::error::bad_transfer_encoding: return HttpError::BadTransferEncoding;
    case http::error::header_limit: return HttpError::HeadTooLarge;
    default: return HttpError::BadHeader;
    }
}

RequestParser::RequestParser()
{
    // The connection's buffer bounds the head; Beast's own limit must never be the one that bites.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
    eager(false);
}

std::string_view RequestParser::take_body_piece()
{
    return std::exchange(body_piece_, {});
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_text,
                                    boost::beast::string_view target,
                                    int version, boost::system::error_code& ec)
{
    if (target.size() > MAX_TARGET_LENGTH) {
        ec = HttpError::UriTooLong;
        return;
    }
    head.method.assign(method_text.data(), method_text.size());
    head.target.assign(target.data(), target.size());
    head.version = version == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name_text,
                                  boost::beast::string_view value,
                                  boost::system::error_code& ec)
{
    if (header_complete_) {
        return;  // trailer fields are not passed on
    }
    if (head.headers.size() == MAX_HEADER_FIELDS) {
        ec = HttpError::HeadTooLarge;
        return;
    }
    name_forms.record(name_text);
    head.headers.append(to_lower(name_text), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::system::error_code& ec)
{
    header_complete_ = true;
    if (head.headers.contains("transfer-encoding")) {
        if (head.version == HttpVersion::Http10) {
            ec = HttpError::UnexpectedTransferEncoding;
        } else if (!chunked() || !codings_end_in_one_chunked(head.headers)) {
            // Without chunked last, the body's end cannot be found (RFC 9112 §6.3).
            ec = HttpError::BadTransferEncoding;
        }
    }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::system::error_code&)
{
    body_piece_ = body;
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                                         boost::system::error_code& ec)
{
    // Beast lets any byte through inside a quoted extension value, a NUL or a bare LF
    // too; RFC 9112 §7.1.1 allows no control character but HTAB anywhere in the line.
    for (char c : extensions) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            ec = http::error::bad_chunk_extension;
            return;
        }
    }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&)
{
    body_piece_ = body;
    return body.size();
}

}  // namespace proxy
