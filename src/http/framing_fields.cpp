/*
 * Reads the two framing fields out of a HeaderMap and turns them into a verdict on a response
 * head. append_codings splits the lists for transfer_codings, and response_fault reaches both
 * readers through valid_length and valid_coding, each only when its field is present. The codings
 * are views into the header values, so the map must stay alive and unchanged while they are used.
 */
#include "http/framing_fields.hpp"

#include <charconv>

namespace proxy {
namespace {

bool is_tchar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool append_codings(std::string_view value, std::vector<std::string_view>& codings)
{
    // "gzip, , chunked" gives gzip and chunked. With no comma left, substr(0, npos) takes the
    // whole rest, so the final element is checked before the loop ends.
    for (;;) {
        std::size_t comma = value.find(',');
        std::string_view coding = trim_whitespace(value.substr(0, comma));
        if (!coding.empty()) {
            for (char c : coding) {
                if (!is_tchar(c)) {
                    return false;
                }
            }
            codings.push_back(coding);
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        value.remove_prefix(comma + 1);
    }
}

bool valid_length(const HeaderMap& headers)
{
    int count = 0;
    for (const HeaderField& field : headers) {
        // The count is tested first, so a second field fails even if it repeats the same value.
        if (field.name == "content-length" && (++count > 1 || !content_length_value(field.value))) {
            return false;
        }
    }
    return true;
}

bool valid_coding(const HeaderMap& headers)
{
    auto codings = transfer_codings(headers);
    if (!codings || codings->empty()) {
        return false;
    }
    // The last coding is left out of the check: "gzip, chunked" passes, "chunked, gzip" does not.
    for (std::size_t i = 0; i + 1 < codings->size(); ++i) {
        if (equals_ignoring_case((*codings)[i], "chunked")) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string_view>> transfer_codings(const HeaderMap& headers)
{
    std::vector<std::string_view> codings;
    for (const HeaderField& field : headers) {
        if (field.name == "transfer-encoding" && !append_codings(field.value, codings)) {
            return std::nullopt;
        }
    }
    return codings;
}

std::optional<std::uint64_t> content_length_value(std::string_view value)
{
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // from_chars stops at the first non-digit, so "12, 12" leaves end short of the value's end; a
    // number beyond 64 bits shows up in ec.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return length;
}

ResponseFault response_fault(const ResponseHead& head)
{
    bool length = head.headers.contains("content-length");
    bool coding = head.headers.contains("transfer-encoding");
    if (length && coding) {
        return ResponseFault::LengthBesideCoding;
    }
    if (head.status < 100 || head.status > 999) {
        return ResponseFault::Status;
    }
    if (length && !valid_length(head.headers)) {
        return ResponseFault::Length;
    }
    if (coding && !valid_coding(head.headers)) {
        return ResponseFault::Coding;
    }
    return ResponseFault::None;
}

}  // namespace proxy
