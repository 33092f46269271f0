#include "upstream/response_parser.hpp"

#include <limits>
#include <optional>
#include <string>

#include "http/framing_fields.hpp"
#include "http/head_framing.hpp"
#include "http/header_map.hpp"
#include "http/status_reason.hpp"

namespace proxy {
namespace http = boost::beast::http;

namespace {

// "HTTP/1.1 299" with or without the space: Beast wants a phrase, RFC 9112 §4 lets
// it be empty. A placeholder goes in, and the phrase is then taken as absent.
bool status_line_lacks_phrase(std::string_view head)
{
    std::string_view line = head.substr(0, head.find('\r'));
    return line.size() >= 12 && line.size() <= 13 && line.starts_with("HTTP/") && line[8] == ' ' &&
           (line.size() == 12 || line[12] == ' ');
}

}  // namespace

ResponseParser::ResponseParser(bool head_request)
{
    // The connection's buffer bounds the head; Beast's own limit must never be the one that bites.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
    eager(false);
    skip(head_request);
}

bool ResponseParser::parse_head(std::string_view head_bytes)
{
    auto rewritten = rewritten_head(head_bytes);
    std::string_view text = rewritten ? std::string_view(*rewritten) : head_bytes;
    std::string with_phrase;
    if (status_line_lacks_phrase(text)) {
        std::size_t line_end = text.find('\r');
        with_phrase.reserve(text.size() + 2);
        with_phrase.append(text.substr(0, 12)).append(" -").append(text.substr(line_end));
        text = with_phrase;
        phrase_missing_ = true;
    }
    // Only a rewritten head can have lost a Content-Length: most heads are not scanned again.
    auto length = rewritten ? conflicting_length(head_bytes) : std::nullopt;
    head_end_ = text.data() + text.size();
    boost::system::error_code ec;
    put(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec || !is_header_done()) {
        return false;
    }
    if (length) {
        // The server connection ends on such a head by itself, whatever else is wrong with it.
        conflicting_framing = true;
        head.headers.append("content-length", std::move(*length));
        return true;
    }
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
        return true;  // an interim answer is passed over, never relayed
    }
    // Recipients disagree on a folded framing field, and an HTTP/1.0 answer's
    // Transfer-Encoding is faulty framing (RFC 9112 §6.1): such a body cannot be
    // framed with certainty, and a proxy answers 502 instead (§6.3).
    bool coding_in_http_1_0 = head.version == HttpVersion::Http10 && head.headers.contains("transfer-encoding");
    return !framing_folded_ && !coding_in_http_1_0 && response_fault(head) == ResponseFault::None;
}

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int version,
                                      boost::system::error_code&)
{
    head.status = static_cast<unsigned>(code);
    head.version = version == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
    std::string_view phrase(reason.data(), reason.size());
    if (!phrase_missing_ && phrase != standard_reason(head.status)) {
        head.reason.emplace(phrase);
    }
}

void ResponseParser::on_field_impl(http::field name, boost::beast::string_view name_text,
                                   boost::beast::string_view value, boost::system::error_code&)
{
    if (header_complete_) {
        return;  // trailer fields are not passed on
    }
    if (name == http::field::content_length || name == http::field::transfer_encoding) {
        // The name lies in the head's text; a line after it that starts with a space or tab continues it.
        std::string_view rest(name_text.data() + name_text.size(),
                              static_cast<std::size_t>(head_end_ - (name_text.data() + name_text.size())));
        std::size_t line_end = rest.find('\n');
        framing_folded_ = framing_folded_ || (line_end != std::string_view::npos && line_end + 1 < rest.size() &&
                                              (rest[line_end + 1] == ' ' || rest[line_end + 1] == '\t'));
    }
    head.headers.append(to_lower(name_text), std::string(value.data(), value.size()));
}

std::size_t ResponseParser::on_body_impl(boost::beast::string_view body, boost::system::error_code&)
{
    body_piece_ = body;
    return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                               boost::system::error_code&)
{
    body_piece_ = body;
    return body.size();
}

}  // namespace proxy
