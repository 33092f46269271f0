/*
 * Finds the end of a head in buffered text and prepares that head for the parser in two passes.
 * rewritten_head first repairs the line ends, then filters the repaired text if conflicting_length
 * finds a Transfer-Encoding beside a Content-Length. Each pass returns nullopt when it does not
 * apply, so an ordinary head is never copied.
 */
#include "http/head_framing.hpp"

#include "http/header_map.hpp"

namespace proxy {
namespace {

bool names_field(std::string_view line, std::string_view lower_name)
{
    // The colon must follow the name directly, so "Content-Length : 5" is no match. The strict
    // size test keeps the colon's index in range.
    return line.size() > lower_name.size() && line[lower_name.size()] == ':' &&
           equals_ignoring_case(line.substr(0, lower_name.size()), lower_name);
}

// A field's lines (with any folded onto it) that the field grammar allows: no control
// byte but HTAB, no CR but before LF. Only such a Content-Length may be dropped
// unread; anything else stays for the parser to refuse.
bool well_formed_field(std::string_view lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail
        // the control byte test below.
        auto c = static_cast<unsigned char>(lines[i]);
        if (c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n') {
            continue;
        }
        if (c == '\n' || c == '\t') {
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Where the field lines start: after the start line, which is never a field.
std::size_t fields_start(std::string_view head)
{
    std::size_t end = head.find('\n');
    return end == std::string_view::npos ? head.size() : end + 1;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view text, std::size_t& scanned)
{
    // In "A\r\n\r\n" the LF at index 2 is followed by CR LF, so the length is 5. `scanned` is an
    // index into the text, so the text must keep the same start from call to call.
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
        // "a\nb\r\n" becomes "a\r\nb\r\n": only an LF with no CR before it gains one.
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            out.push_back('\r');
        }
        out.push_back(head[i]);
    }
    return out;
}

std::optional<std::string> without_conflicting_length(std::string_view head)
{
    if (!conflicting_length(head)) {
        return std::nullopt;
    }
    std::string kept;
    kept.reserve(head.size());
    std::size_t first = fields_start(head);
    kept.append(head.substr(0, first));
    for (std::size_t start = first; start < head.size();) {
        // One field: its line and the lines folded onto it.
        std::size_t stop = start;
        // Folded lines go with their field: dropping the first line alone would leave the others
        // folded onto the field before it.
        do {
            std::size_t end = head.find('\n', stop);
            stop = end == std::string_view::npos ? head.size() : end + 1;
        } while (stop < head.size() && (head[stop] == ' ' || head[stop] == '\t'));
        std::string_view field = head.substr(start, stop - start);
        if (!(names_field(field, "content-length") && well_formed_field(field))) {
            kept.append(field);
        }
        start = stop;
    }
    return kept;
}

}  // namespace

std::optional<std::string> conflicting_length(std::string_view head)
{
    std::optional<std::string> length;
    bool has_coding = false;
    for (std::size_t start = fields_start(head); start < head.size();) {
        std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        // The value is noted before it is known whether a coding is present, since the two fields
        // may come in either order.
        if (!length && names_field(line, "content-length")) {
            std::string_view value = trim_whitespace(line.substr(std::string_view("content-length:").size()));
            // The line was cut at its LF, so the CR is still there. "5 \r" needs the second trim
            // to become "5".
            if (value.ends_with('\r')) {
                value = trim_whitespace(value.substr(0, value.size() - 1));
            }
            length.emplace(value);
        }
        has_coding = has_coding || names_field(line, "transfer-encoding");
        start = end == std::string_view::npos ? head.size() : end + 1;
    }
    return has_coding ? length : std::nullopt;
}

std::optional<std::string> rewritten_head(std::string_view head)
{
    auto normalized = with_crlf_line_ends(head);
    // The view may point into `normalized`, so the filter works on repaired line ends and its
    // result carries both changes.
    std::string_view text = normalized ? std::string_view(*normalized) : head;
    if (auto filtered = without_conflicting_length(text)) {
        return filtered;
    }
    return normalized;
}

}  // namespace proxy
