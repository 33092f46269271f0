#include "intake/response_head.hpp"

#include <charconv>

#include "http/status_reason.hpp"
#include "intake/header_case.hpp"
#include "intake/http_date.hpp"

namespace proxy {
namespace {

std::string_view version_text(HttpVersion version)
{
    return version == HttpVersion::Http10 ? "HTTP/1.0" : "HTTP/1.1";
}

void append_status_line(std::string& out, HttpVersion version, unsigned status, std::string_view reason)
{
    out.append(version_text(version));
    out.push_back(' ');
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
    out.append(digits, end);
    out.push_back(' ');
    out.append(reason);
    out.append("\r\n");
}

bool last_coding_is_chunked(std::string_view value)
{
    std::size_t comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) {
        last.remove_prefix(1);
    }
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) {
        last.remove_suffix(1);
    }
    return equals_ignoring_case(last, "chunked");
}

std::optional<std::uint64_t> parse_length(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

result<ResponsePlan> plan_response(ResponseHead head, const SizeHint& hint, const ExchangeInfo& exchange)
{
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
        return make_error_code(HttpError::InformationalResponse);
    }
    HeaderMap& fields = head.headers;
    bool has_length = fields.contains("content-length");
    bool has_coding = fields.contains("transfer-encoding");
    if (has_length && has_coding) {
        return make_error_code(HttpError::UnexpectedHeader);
    }

    ResponsePlan plan;
    plan.keep_alive = exchange.keep_alive;
    HttpVersion version = head.version;
    if (exchange.client_version == HttpVersion::Http10) {
        if (!fields.has_token("connection", "keep-alive")) {
            if (version == HttpVersion::Http10) {
                plan.keep_alive = false;
            } else if (plan.keep_alive) {
                fields.append("connection", "keep-alive");
            }
        }
        version = HttpVersion::Http10;
    } else if (!plan.keep_alive) {
        fields.set("connection", "close");
    }
    if (fields.has_token("connection", "close")) {
        plan.keep_alive = false;
    }

    bool success = head.status >= 200 && head.status < 300;
    if (exchange.connect_request && success) {
        plan.switches = true;
    } else if (head.status == 101) {
        // A protocol switch ends HTTP on this connection; nothing here takes it over.
        plan.keep_alive = false;
    } else if (exchange.head_request || head.status == 204 || head.status == 304) {
        fields.erase("transfer-encoding");
        if (exchange.head_request && !has_length && hint.exact && *hint.exact > 0) {
            fields.append("content-length", std::to_string(*hint.exact));
        }
    } else if (has_length) {
        auto length = parse_length(*fields.first("content-length"));
        if (!length) {
            return make_error_code(HttpError::UnexpectedHeader);
        }
        plan.framing = BodyFraming::Length;
        plan.length = *length;
    } else if (has_coding && version == HttpVersion::Http11) {
        std::string value(*fields.first("transfer-encoding"));
        if (!last_coding_is_chunked(value)) {
            value.append(", chunked");
        }
        fields.set("transfer-encoding", std::move(value));
        plan.framing = BodyFraming::Chunked;
    } else {
        fields.erase("transfer-encoding");
        if (hint.exact) {
            fields.append("content-length", std::to_string(*hint.exact));
            plan.framing = BodyFraming::Length;
            plan.length = *hint.exact;
        } else if (version == HttpVersion::Http11) {
            fields.append("transfer-encoding", "chunked");
            plan.framing = BodyFraming::Chunked;
        } else {
            plan.framing = BodyFraming::UntilClose;
            plan.keep_alive = false;
        }
    }

    std::string& out = plan.head_bytes;
    out.reserve(128 + fields.size() * 48);
    append_status_line(out, version, head.status, head.reason ? *head.reason : standard_reason(head.status));
    for (const HeaderField& field : fields) {
        append_title_case(out, field.name);
        out.append(": ");
        out.append(field.value);
        out.append("\r\n");
    }
    if (!fields.contains("date")) {
        out.append("Date: ");
        out.append(http_date_now());
        out.append("\r\n");
    }
    out.append("\r\n");
    return plan;
}

std::string automatic_response(unsigned status)
{
    std::string out;
    out.reserve(96);
    append_status_line(out, HttpVersion::Http11, status, standard_reason(status));
    out.append("Content-Length: 0\r\nDate: ");
    out.append(http_date_now());
    out.append("\r\n\r\n");
    return out;
}

}  // namespace proxy
