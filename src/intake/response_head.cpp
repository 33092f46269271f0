#include "intake/response_head.hpp"

#include <charconv>

#include "common/spare_list.hpp"
#include "http/framing_fields.hpp"
#include "http/status_reason.hpp"
#include "http/header_case.hpp"
#include "intake/http_date.hpp"

namespace proxy {
namespace {

// Heads of the usual sizes are kept; a rare large one is not held on to.
constexpr std::size_t HEAD_KEPT_MIN = 128;
constexpr std::size_t HEAD_KEPT_MAX = 4096;
thread_local SpareList<std::string, 32> spare_heads;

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

// The codings of all Transfer-Encoding fields as one list that ends in chunked,
// which is how the body goes out. The head passed response_fault: chunked, if
// there, is already last.
std::string chunked_codings(const HeaderMap& fields)
{
    std::string value;
    auto codings = transfer_codings(fields);
    for (std::string_view coding : *codings) {
        if (!value.empty()) {
            value.append(", ");
        }
        value.append(coding);
    }
    if (!equals_ignoring_case(codings->back(), "chunked")) {
        value.append(", chunked");
    }
    return value;
}

// The framing rules in order; the first that applies decides.
enum class FramingRule { Switch, ProtocolSwitch, NoBody, DeclaredLength, DeclaredCoding, ExactSize, Chunked, UntilClose };

FramingRule framing_rule(const ResponseHead& head, const SizeHint& hint, const ExchangeInfo& exchange,
                         HttpVersion version)
{
    if (exchange.connect_request && head.status >= 200 && head.status < 300) {
        return FramingRule::Switch;
    }
    if (head.status == 101) {
        return FramingRule::ProtocolSwitch;
    }
    if (exchange.head_request || head.status == 204 || head.status == 304) {
        return FramingRule::NoBody;
    }
    if (head.headers.contains("content-length")) {
        return FramingRule::DeclaredLength;
    }
    if (head.headers.contains("transfer-encoding") && version == HttpVersion::Http11) {
        return FramingRule::DeclaredCoding;
    }
    if (hint.exact) {
        return FramingRule::ExactSize;
    }
    return version == HttpVersion::Http11 ? FramingRule::Chunked : FramingRule::UntilClose;
}

}  // namespace

result<ResponsePlan> plan_response(ResponseHead head, const SizeHint& hint, const ExchangeInfo& exchange)
{
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
        return make_error_code(HttpError::InformationalResponse);
    }
    // The upstream client holds origin answers to the same rule, before any of one is written.
    if (response_fault(head) != ResponseFault::None) {
        return make_error_code(HttpError::UnexpectedHeader);
    }
    HeaderMap& fields = head.headers;

    HttpVersion version = exchange.client_version == HttpVersion::Http10 ? HttpVersion::Http10 : head.version;
    FramingRule rule = framing_rule(head, hint, exchange, version);

    // Persistence first, so that a Connection field goes before the framing fields.
    // A body that only the close can end, or a protocol switch, is the last message.
    ResponsePlan plan;
    plan.keep_alive = exchange.keep_alive && rule != FramingRule::UntilClose && rule != FramingRule::ProtocolSwitch &&
                      !fields.has_token("connection", "close");
    if (exchange.client_version == HttpVersion::Http10) {
        if (!fields.has_token("connection", "keep-alive")) {
            if (head.version == HttpVersion::Http10) {
                plan.keep_alive = false;
            } else if (plan.keep_alive) {
                fields.append("connection", "keep-alive");
            }
        }
    } else if (!exchange.keep_alive) {
        fields.set("connection", "close");
    }

    switch (rule) {
    case FramingRule::Switch:
        plan.switches = true;
        break;
    case FramingRule::ProtocolSwitch:
        // A switch the request asked for hands the connection over; any other ends it.
        plan.switches = exchange.upgrade_request;
        break;
    case FramingRule::NoBody:
        fields.erase("transfer-encoding");
        if (exchange.head_request && !fields.contains("content-length") && hint.exact && *hint.exact > 0) {
            fields.append("content-length", std::to_string(*hint.exact));
        }
        break;
    case FramingRule::DeclaredLength:
        plan.framing = BodyFraming::Length;
        plan.length = *content_length_value(*fields.first("content-length"));
        break;
    case FramingRule::DeclaredCoding:
        fields.set("transfer-encoding", chunked_codings(fields));
        plan.framing = BodyFraming::Chunked;
        break;
    case FramingRule::ExactSize:
        fields.erase("transfer-encoding");
        fields.append("content-length", std::to_string(*hint.exact));
        plan.framing = BodyFraming::Length;
        plan.length = *hint.exact;
        break;
    case FramingRule::Chunked:
        fields.append("transfer-encoding", "chunked");
        plan.framing = BodyFraming::Chunked;
        break;
    case FramingRule::UntilClose:
        fields.erase("transfer-encoding");
        plan.framing = BodyFraming::UntilClose;
        break;
    }

    std::string& out = plan.head_bytes;
    (void)spare_heads.take(out);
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

ResponsePlan::~ResponsePlan()
{
    if (head_bytes.capacity() >= HEAD_KEPT_MIN && head_bytes.capacity() <= HEAD_KEPT_MAX) {
        spare_heads.give(std::move(head_bytes));
    }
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
