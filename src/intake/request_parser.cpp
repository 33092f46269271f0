#include "intake/request_parser.hpp"

#include <limits>

#include <boost/beast/http/error.hpp>

#include "intake/server_settings.hpp"

namespace proxy {
namespace http = boost::beast::http;

namespace {

bool names_field(std::string_view line, std::string_view lower_name)
{
    return line.size() > lower_name.size() && line[lower_name.size()] == ':' &&
           equals_ignoring_case(line.substr(0, lower_name.size()), lower_name);
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view text, std::size_t& scanned)
{
    for (std::size_t i = scanned; i < text.size(); ++i) {
        if (text[i] != '\n') {
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
            return i + 3;
        }
        if (i + 2 >= text.size()) {
            // The line end may continue into bytes not yet read: look again from here.
            scanned = i;
            return std::nullopt;
        }
    }
    scanned = text.size();
    return std::nullopt;
}

namespace {

std::optional<std::string> with_crlf_line_ends(std::string_view head)
{
    bool bare_lf = false;
    for (std::size_t i = 0; i < head.size() && !bare_lf; ++i) {
        bare_lf = head[i] == '\n' && (i == 0 || head[i - 1] != '\r');
    }
    if (!bare_lf) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(head.size() + 64);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            out.push_back('\r');
        }
        out.push_back(head[i]);
    }
    return out;
}

std::optional<std::string> without_conflicting_length(std::string_view head)
{
    bool has_length = false;
    bool has_coding = false;
    for (std::size_t start = 0; start < head.size();) {
        std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        has_length = has_length || names_field(line, "content-length");
        has_coding = has_coding || names_field(line, "transfer-encoding");
        start = end == std::string_view::npos ? head.size() : end + 1;
    }
    if (!has_length || !has_coding) {
        return std::nullopt;
    }
    std::string kept;
    kept.reserve(head.size());
    bool dropping = false;
    for (std::size_t start = 0; start < head.size();) {
        std::size_t end = head.find('\n', start);
        std::size_t stop = end == std::string_view::npos ? head.size() : end + 1;
        std::string_view line = head.substr(start, stop - start);
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        dropping = continuation ? dropping : names_field(line, "content-length");
        if (!dropping) {
            kept.append(line);
        }
        start = stop;
    }
    return kept;
}

}  // namespace

std::optional<std::string> rewritten_head(std::string_view head)
{
    auto normalized = with_crlf_line_ends(head);
    std::string_view text = normalized ? std::string_view(*normalized) : head;
    if (auto filtered = without_conflicting_length(text)) {
        return filtered;
    }
    return normalized;
}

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
        } else if (!chunked()) {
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

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&)
{
    body_piece_ = body;
    return body.size();
}

}  // namespace proxy
