/*
 * Splits a byte stream into HTTP/1.x requests under strict rules and says how the reading ended.
 * strict_split alternates between strict_head, which finds and judges one request head, and the
 * body, which strict_chunked_body decodes or a length cuts out; the end of one body is the start
 * of the next head. Offsets kept in a request count from the start of the whole input, while the
 * chunk helpers advance a shared position within the body text alone. Results are Complete,
 * Incomplete or Invalid, so that input which merely stops early is kept apart from input that more
 * bytes could not mend.
 */
#include "strict_reading.hpp"

#include <algorithm>
#include <limits>

namespace proxy::fuzz {
namespace {

// The server's limits, restated here so that a change to them shows up as a difference.
constexpr std::size_t HEAD_MAX = 417792;
// A target of exactly this many bytes still passes; one byte more gets 414.
constexpr std::size_t TARGET_MAX = 65534;
// The 100th field is stored and the next one to be stored gets 431. A Content-Length dropped in
// favour of Transfer-Encoding does not count.
constexpr std::size_t FIELDS_MAX = 100;
constexpr std::string_view HTTP2_PREFACE{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

bool is_tchar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The view built from the literal leaves out its terminating NUL, so a NUL byte in the input
    // is not taken for a token character.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!is_tchar(c)) {
            return false;
        }
    }
    return true;
}

// The cast matters where char is signed: a byte such as 0x80 would otherwise be negative and
// compare below the bound.
bool is_obs_text(char c)
{
    return static_cast<unsigned char>(c) >= 0x80;
}

// Bytes from 0x80 up fail here whether char is signed (negative, below the first bound) or
// unsigned (above the second), so callers that accept them must also ask is_obs_text.
bool is_vchar(char c)
{
    return c > 0x20 && c < 0x7f;
}

// field-value characters: VCHAR, obs-text, SP, HTAB (RFC 9110 §5.5).
bool is_value_char(char c)
{
    return is_vchar(c) || is_obs_text(c) || c == ' ' || c == '\t';
}

bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// Returns a view into the same storage, empty when the text is all spaces and tabs.
std::string_view trim_ows(std::string_view s)
{
    while (!s.empty() && is_ows(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_ows(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds ASCII letters alone and ignores the locale, so bytes outside A-Z compare exactly.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The elements of a comma-separated list (RFC 9110 §5.6.1), trimmed; empty ones kept.
std::vector<std::string_view> list_elements(std::string_view value)
{
    // "a,,b" gives "a", "" and "b", and an empty value gives one empty element, so the result is
    // never empty. Commas inside quotes split too; callers must decide what an empty element
    // means.
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t comma = value.find(',');
        out.push_back(trim_ows(value.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return out;
        }
        value.remove_prefix(comma + 1);
    }
}

// quoted-string (RFC 9110 §5.6.4) at `at`; the offset past it, or npos. `complete`
// is false when the text ends inside it.
std::size_t quoted_string_end(std::string_view s, std::size_t at, bool& complete)
{
    // With npos returned, complete tells the two failures apart: true means a byte that cannot
    // belong there, false means the text ran out before the closing quote.
    complete = true;
    if (at >= s.size() || s[at] != '"') {
        return std::string_view::npos;
    }
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            return i + 1;
        }
        if (c == '\\') {
            // The escaped byte is consumed here, so an escaped quote does not end the string. A
            // backslash as the last byte leaves the loop and counts as running out of text.
            if (++i == s.size()) {
                break;
            }
            if (!(is_vchar(s[i]) || is_obs_text(s[i]) || is_ows(s[i]))) {
                return std::string_view::npos;
            }
            continue;
        }
        bool qdtext = c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
                      (c >= 0x5d && c <= 0x7e) || is_obs_text(c);
        if (!qdtext) {
            return std::string_view::npos;
        }
    }
    complete = false;
    return std::string_view::npos;
}

// Content-Length: a list of 1*DIGIT values that are all the same (RFC 9110 §8.6).
std::optional<std::uint64_t> length_value(std::string_view value)
{
    // "5, 5" gives 5, while "5, 6", "5," and an empty value give nullopt, since an empty element
    // is a fault here rather than something to skip.
    std::optional<std::uint64_t> length;
    for (std::string_view element : list_elements(value)) {
        if (element.empty()) {
            return std::nullopt;
        }
        std::uint64_t v = 0;
        for (char c : element) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            unsigned digit = static_cast<unsigned>(c - '0');
            // Tests for overflow before multiplying. With v at 1844674407370955161, a digit 5
            // gives exactly the 64-bit maximum and passes; for a digit 6 the bound drops to
            // 1844674407370955160 and the value is refused.
            if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return std::nullopt;
            }
            v = v * 10 + digit;
        }
        if (length && *length != v) {
            return std::nullopt;
        }
        length = v;
    }
    return length;
}

// Builds a refusal that also records whether the bytes at start are the HTTP/2 preface. The
// preface has no HTTP/1.x version, so it ends up as a refusal and this flag is what sets it apart.
// start must not exceed the input's size, or substr throws.
StrictHead invalid(unsigned status, std::string_view input, std::size_t start)
{
    StrictHead head;
    head.verdict = Verdict::Invalid;
    head.status = status;
    head.http2_preface = input.substr(start).starts_with(HTTP2_PREFACE);
    return head;
}

// A chunk line's extensions (RFC 9112 §7.1.1), from `at` up to its CRLF.
// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
Verdict chunk_extensions(std::string_view s, std::size_t& at)
{
    // Advances the shared position over spaces and tabs and reports whether there were any.
    auto skip_bws = [&] {
        std::size_t from = at;
        while (at < s.size() && is_ows(s[at])) {
            ++at;
        }
        return at != from;
    };
    for (;;) {
        bool space = skip_bws();
        if (at == s.size()) {
            return Verdict::Incomplete;
        }
        if (s[at] != ';') {
            // Whitespace is allowed only as the lead-in to a semicolon, so "5 \r\n" is invalid. On
            // Complete the position rests on the first byte that is not part of an extension, and
            // the caller checks that byte with crlf.
            return space ? Verdict::Invalid : Verdict::Complete;
        }
        ++at;
        skip_bws();
        std::size_t name_start = at;
        while (at < s.size() && is_tchar(s[at])) {
            ++at;
        }
        if (at == s.size()) {
            return Verdict::Incomplete;
        }
        if (at == name_start) {
            return Verdict::Invalid;
        }
        // Remembered so that whitespace after a name without a value is read again by the loop.
        // For ";a \r\n" the loop then sees a space with no semicolon after it and refuses; without
        // stepping back, the space would be swallowed and the line accepted.
        std::size_t before_bws = at;
        skip_bws();
        if (at == s.size()) {
            return Verdict::Incomplete;
        }
        if (s[at] != '=') {
            at = before_bws;  // no value; the loop meets what follows
            continue;
        }
        ++at;
        skip_bws();
        if (at == s.size()) {
            return Verdict::Incomplete;
        }
        if (s[at] == '"') {
            bool complete = true;
            std::size_t end = quoted_string_end(s, at, complete);
            if (end == std::string_view::npos) {
                return complete ? Verdict::Invalid : Verdict::Incomplete;
            }
            at = end;
        } else {
            // An unquoted value must have at least one token character. If it runs to the end of
            // the text, the next turn of the loop returns Incomplete.
            std::size_t value_start = at;
            while (at < s.size() && is_tchar(s[at])) {
                ++at;
            }
            if (at == value_start) {
                return Verdict::Invalid;
            }
        }
    }
}

// CRLF at `at`.
Verdict crlf(std::string_view s, std::size_t& at)
{
    // A lone CR at the very end may still be followed by LF, so it is Incomplete. This test also
    // keeps the read of s[at + 1] below within bounds. The position moves only on success.
    if (at == s.size() || (s[at] == '\r' && at + 1 == s.size())) {
        return Verdict::Incomplete;
    }
    if (s[at] != '\r' || s[at + 1] != '\n') {
        return Verdict::Invalid;
    }
    at += 2;
    return Verdict::Complete;
}

// The trailer section and the final CRLF (RFC 9112 §7.1.2): field lines ended by
// CRLF, obs-fold joined. Fields that frame a message cannot come this late (RFC
// 9110 §6.5.1): like the server, it refuses a Content-Length or Transfer-Encoding
// trailer, and a Connection trailer that is not a list of tokens.
Verdict trailer_section(std::string_view s, std::size_t& at)
{
    // Names are stored in lower case for the exact comparisons after the loop, and values are
    // owned strings because folded lines are appended to them.
    std::vector<std::pair<std::string, std::string>> fields;
    for (;;) {
        if (at + 1 < s.size() && s[at] == '\r' && s[at + 1] == '\n') {
            at += 2;
            break;
        }
        std::size_t line_end = s.find("\r\n", at);
        std::string_view line = s.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
        // The line was cut at the first CRLF, so an LF inside it has no CR before it. Unlike the
        // head, the trailer section does not accept that as a line end.
        if (line.find('\n') != std::string_view::npos) {
            return Verdict::Invalid;
        }
        if (line_end == std::string_view::npos) {
            // Only a CR at the very end may still become a line end.
            std::size_t cr = line.find('\r');
            return cr != std::string_view::npos && cr + 1 < line.size() ? Verdict::Invalid : Verdict::Incomplete;
        }
        if (line.find('\r') != std::string_view::npos) {
            return Verdict::Invalid;
        }
        for (char c : line) {
            if (!is_value_char(c)) {
                return Verdict::Invalid;
            }
        }
        // line[0] exists because an empty line would have been a CRLF at the current position,
        // which already ended the loop.
        if (is_ows(line[0])) {
            if (fields.empty()) {
                return Verdict::Invalid;
            }
            // A continuation line is joined to the value before it with one space; a continuation
            // of nothing but whitespace adds nothing.
            std::string_view piece = trim_ows(line);
            if (!piece.empty()) {
                std::string& value = fields.back().second;
                value += value.empty() ? "" : " ";
                value += piece;
            }
        } else {
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
                return Verdict::Invalid;
            }
            fields.emplace_back(lowered(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
        }
        at = line_end + 2;
    }
    // Names are judged once the whole section has arrived, so a Content-Length trailer in a
    // section that is cut short gives Incomplete, not Invalid.
    for (const auto& [name, value] : fields) {
        if (name == "content-length" || name == "transfer-encoding") {
            return Verdict::Invalid;
        }
        if (name == "connection" || name == "proxy-connection") {
            for (std::string_view element : list_elements(value)) {
                if (!element.empty() && !is_token(element)) {
                    return Verdict::Invalid;
                }
            }
        }
    }
    return Verdict::Complete;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The name is a view into the input and must not outlive it; the value is owned because folded
// lines are joined into it.
struct LogicalField {
    std::string_view name;
    std::string value;
};

}  // namespace

// Decodes chunks into body.data until the zero-size chunk and its trailers.
// "4\r\nwxyz\r\n0\r\n\r\n" yields "wxyz": the data starts at 3, the next size line at 9, and end
// becomes 14. end is assigned only on Complete, while data keeps what was decoded before any other
// outcome.
StrictBody strict_chunked_body(std::string_view s)
{
    StrictBody body;
    std::size_t at = 0;
    auto stop = [&](Verdict v) {
        body.verdict = v;
        return body;
    };
    for (;;) {
        std::uint64_t size = 0;
        std::size_t digits_start = at;
        while (at < s.size() && hex_digit(s[at]) >= 0) {
            // Another hex digit shifts size left by four bits, so anything above
            // 0x0fffffffffffffff would lose its top bits. Leading zeros are not limited, since
            // they leave size at 0.
            if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                return stop(Verdict::Invalid);
            }
            size = size * 16 + static_cast<unsigned>(hex_digit(s[at]));
            ++at;
        }
        // Tested before the check for missing digits: at the end of the text more digits could
        // still come, so both "" and "5" are Incomplete rather than Invalid.
        if (at == s.size()) {
            return stop(Verdict::Incomplete);
        }
        if (at == digits_start) {
            return stop(Verdict::Invalid);
        }
        if (Verdict v = chunk_extensions(s, at); v != Verdict::Complete) {
            return stop(v);
        }
        if (Verdict v = crlf(s, at); v != Verdict::Complete) {
            return stop(v);
        }
        if (size == 0) {
            if (Verdict v = trailer_section(s, at); v != Verdict::Complete) {
                return stop(v);
            }
            body.end = at;
            return stop(Verdict::Complete);
        }
        std::size_t available = s.size() - at;
        // The partial data is kept, so a truncated body still shows what had arrived. Past this
        // point size is at most the bytes left, so narrowing it to size_t loses nothing.
        if (size > available) {
            body.data.append(s.substr(at));
            return stop(Verdict::Incomplete);
        }
        body.data.append(s.substr(at, static_cast<std::size_t>(size)));
        at += static_cast<std::size_t>(size);
        if (Verdict v = crlf(s, at); v != Verdict::Complete) {
            return stop(v);
        }
    }
}

// Reads one head starting at or after `at`. Checks run in a fixed order, and the first to fail
// decides the status, so moving one changes what is reported for a head with several faults.
StrictHead strict_head(std::string_view input, std::size_t at, const KnownDifferences& known)
{
    // Empty lines before the request line (RFC 9112 §2.2), and with them any lone CR.
    while (at < input.size() && (input[at] == '\r' || input[at] == '\n')) {
        ++at;
    }
    StrictHead out;
    if (at == input.size()) {
        out.verdict = Verdict::Incomplete;
        // Sets apart an input that ends between requests from one that ends inside a head; both
        // are Incomplete.
        out.nothing = true;
        out.request.start = input.size();
        return out;
    }
    const std::size_t start = at;
    out.request.start = start;
    std::size_t fields_seen = 0;
    // Starts from a fresh StrictHead, so anything already parsed into out is discarded.
    // fields_seen is captured by reference and stays 0 for refusals made before the field lines
    // are read.
    auto refuse = [&](unsigned status) {
        StrictHead head = invalid(status, input, start);
        head.fields_seen = fields_seen;
        return head;
    };

    // The head is every line up to the first empty one; lines end in LF, a CR before it dropped.
    std::vector<std::string_view> lines;
    std::size_t head_end = std::string_view::npos;
    for (std::size_t p = start;;) {
        std::size_t lf = input.find('\n', p);
        if (lf == std::string_view::npos) {
            break;
        }
        std::string_view line = input.substr(p, lf - p);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        p = lf + 1;
        // The first line cannot be empty, because start is neither CR nor LF, and later empty
        // lines end the head. Every stored line therefore has at least one byte, which the uses of
        // line[0] below rely on.
        if (line.empty() && !lines.empty()) {
            head_end = p;
            break;
        }
        lines.push_back(line);
    }
    if (head_end == std::string_view::npos) {
        // A head of exactly HEAD_MAX bytes is accepted when complete. An unfinished one that
        // already has that many needs at least one more byte, so it can be refused without
        // waiting.
        if (input.size() - start >= HEAD_MAX) {
            return refuse(431);
        }
        out.verdict = Verdict::Incomplete;
        return out;
    }
    if (head_end - start > HEAD_MAX) {
        return refuse(431);
    }
    out.request.head_end = head_end;
    // The colon must follow the name directly: "Content-Length : 5" does not match here and is
    // left for the field checks to refuse.
    auto starts_with_name = [](std::string_view line, std::string_view name) {
        return line.size() > name.size() && line[name.size()] == ':' && same_ignoring_case(line.substr(0, name.size()), name);
    };
    // When this difference is known, Content-Length lines vanish before anything judges them, so a
    // malformed one causes no refusal. The Transfer-Encoding line that triggers this is itself
    // kept, so lines does not become empty.
    if (known.drops_length_lines_unread &&
        std::any_of(lines.begin(), lines.end(), [&](std::string_view l) { return starts_with_name(l, "transfer-encoding"); })) {
        std::vector<std::string_view> kept;
        bool dropping = false;
        for (std::string_view line : lines) {
            // A folded line shares the fate of the line it continues; otherwise the rest of a
            // dropped length would be joined to some other field.
            dropping = is_ows(line[0]) ? dropping : starts_with_name(line, "content-length");
            if (!dropping) {
                kept.push_back(line);
            }
            out.request.length_and_coding = out.request.length_and_coding || dropping;
        }
        lines = std::move(kept);
    }
    if (lines[0].find('\r') != std::string_view::npos) {
        return refuse(400);  // a bare CR (RFC 9112 §2.2)
    }

    // request-line = method SP request-target SP HTTP-version (RFC 9112 §3). The target
    // is judged as a URI later, by the handler: here it is one word of visible bytes.
    std::string_view request_line = lines[0];
    // Splits at the first two spaces and leaves the rest to the version. "GET /a b HTTP/1.1" gives
    // the version "b HTTP/1.1", which fails the exact comparison below.
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return refuse(400);
    }
    std::string_view method = request_line.substr(0, sp1);
    std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) {
        return refuse(400);
    }
    for (char c : target) {
        if (!is_vchar(c) && !is_obs_text(c)) {
            return refuse(400);
        }
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return refuse(400);
    }
    // Comes after the syntax checks, so an overlong target in an otherwise malformed request line
    // gets 400, not 414.
    if (target.size() > TARGET_MAX) {
        return refuse(414);
    }
    StrictRequest& request = out.request;
    request.method = method;
    request.target = target;
    request.http10 = version == "HTTP/1.0";

    // Field lines, with obs-fold joined to the line before (RFC 9112 §5.2). Fields
    // are judged one by one, so that a fault and the field limit are met in the order
    // the server meets them: a malformed line stops the reading at its field.
    std::vector<LogicalField> fields;
    // Index of the field the first malformed line belongs to. The fault is held back until the
    // judging loop reaches that index, so a fault or an exceeded limit in an earlier field is
    // reported first.
    std::optional<std::size_t> malformed_at;
    for (std::size_t i = 1; i < lines.size() && !malformed_at; ++i) {
        std::string_view line = lines[i];
        bool folded = is_ows(line[0]);
        // A folded line belongs to the field before it, so a fault there is blamed on that field;
        // any other line would become the next index.
        std::size_t field = folded && !fields.empty() ? fields.size() - 1 : fields.size();
        bool valid = line.find('\r') == std::string_view::npos;  // a bare CR (RFC 9112 §2.2)
        for (char c : line) {
            valid = valid && is_value_char(c);
        }
        std::size_t colon = line.find(':');
        if (!folded && (colon == std::string_view::npos || !is_token(line.substr(0, colon)))) {
            valid = false;
        }
        if (!valid || (folded && fields.empty())) {
            malformed_at = field;  // whitespace before the first field is malformed too
            break;
        }
        if (folded) {
            std::string_view piece = trim_ows(line);
            if (!piece.empty()) {
                std::string& value = fields.back().value;
                value += value.empty() ? "" : " ";
                value += piece;
            }
            continue;
        }
        fields.push_back({line.substr(0, colon), std::string(trim_ows(line.substr(colon + 1)))});
    }

    // Counts fields after folding, up to but not including a malformed new line, and from here on
    // refusals carry it.
    fields_seen = fields.size();
    // Settled before the judging loop because a Transfer-Encoding may come after the
    // Content-Length it overrides.
    bool has_coding = false;
    for (const LogicalField& f : fields) {
        has_coding = has_coding || same_ignoring_case(f.name, "transfer-encoding");
    }
    std::vector<std::string_view> codings;
    // Runs one step past the last field, since a malformed line that would have started a new
    // field has index fields.size(). With 100 stored fields and a malformed line next, that step
    // gives 400; with 101 good fields before it, the limit gives 431 first.
    for (std::size_t i = 0; i <= fields.size(); ++i) {
        if (malformed_at == i) {
            return refuse(400);
        }
        if (i == fields.size()) {
            break;
        }
        const LogicalField& f = fields[i];
        std::string name = lowered(f.name);
        // Skipped before its value is looked at, so even an unreadable length passes here. It is
        // not stored among the request's fields, but the flag lets strict_split decide about the
        // connection.
        if (name == "content-length" && has_coding) {
            request.length_and_coding = true;
            continue;  // Transfer-Encoding frames the body; the length is dropped (RFC 9112 §6.3)
        }
        if (name == "connection" || name == "proxy-connection") {
            for (std::string_view element : list_elements(f.value)) {
                if (!element.empty() && !is_token(element)) {
                    return refuse(400);
                }
            }
        }
        if (name == "content-length") {
            auto length = length_value(f.value);
            // Separate Content-Length fields must agree, just as the elements within one field
            // must.
            if (!length || (request.length && *request.length != *length)) {
                return refuse(400);
            }
            request.length = length;
        }
        if (name == "transfer-encoding") {
            // Like the server, no Transfer-Encoding field may follow one that ends in
            // chunked, not even an empty one that leaves chunked last.
            if (!codings.empty() && same_ignoring_case(codings.back(), "chunked")) {
                return refuse(400);
            }
            for (std::string_view element : list_elements(f.value)) {
                if (!element.empty()) {
                    codings.push_back(element);
                }
            }
        }
        // Checked after the field's own faults, so a bad field beyond the limit gets 400 rather
        // than 431.
        if (request.fields.size() == FIELDS_MAX) {
            return refuse(431);
        }
        request.fields.push_back({name, std::string(f.name), f.value});
    }

    if (has_coding) {
        if (request.http10) {
            return refuse(400);
        }
        // chunked must be the last coding, and only once (RFC 9112 §6.1, §6.3).
        // transfer-parameters (RFC 9110 §10.1.4) are refused: the server takes none,
        // and no coding it passes on has any.
        for (std::size_t i = 0; i < codings.size(); ++i) {
            // True equality of "is chunked" and "is last" covers both rules: "gzip, chunked"
            // passes, while "gzip", "chunked, gzip" and "chunked, chunked" are refused.
            bool chunked = same_ignoring_case(codings[i], "chunked");
            if (!is_token(codings[i]) || chunked != (i + 1 == codings.size())) {
                return refuse(400);
            }
        }
        // Reached when the Transfer-Encoding fields held nothing but empty elements; the loop
        // above has nothing to check then.
        if (codings.empty()) {
            return refuse(400);
        }
        request.chunked = true;
        request.length.reset();
    }

    bool close = false, keep_alive = false;
    for (const StrictField& f : request.fields) {
        if (f.name != "connection") {
            continue;
        }
        for (std::string_view element : list_elements(f.value)) {
            close = close || same_ignoring_case(element, "close");
            keep_alive = keep_alive || same_ignoring_case(element, "keep-alive");
        }
    }
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 stays open only when asked to.
    // Proxy-Connection is checked for syntax above but has no say here.
    request.persistent = request.http10 ? keep_alive : !close;
    return out;
}

// Collects complete requests until one ends the connection or a head or body cannot be completed.
// The unfinished or refused one goes to split.last and not to split.requests. Each turn moves past
// at least a whole head, so the loop ends.
StrictSplit strict_split(std::string_view input, const KnownDifferences& known)
{
    StrictSplit split;
    std::size_t at = 0;
    for (;;) {
        StrictHead head = strict_head(input, at, known);
        if (head.verdict != Verdict::Complete) {
            // nothing is tested first because its verdict is Incomplete as well and would
            // otherwise be reported as a truncated head.
            split.end = head.nothing                         ? StrictSplit::End::Nothing
                        : head.verdict == Verdict::Incomplete ? StrictSplit::End::HeadIncomplete
                                                              : StrictSplit::End::HeadInvalid;
            split.last = std::move(head);
            return split;
        }
        StrictRequest& request = head.request;
        std::string_view rest = input.substr(request.head_end);
        if (request.chunked) {
            request.body = strict_chunked_body(rest);
        } else {
            // Without chunked coding or a length the body is empty. A length beyond the input
            // takes the bytes that are there and marks the body Incomplete.
            std::uint64_t length = request.length.value_or(0);
            request.body.verdict = length <= rest.size() ? Verdict::Complete : Verdict::Incomplete;
            std::size_t taken = length <= rest.size() ? static_cast<std::size_t>(length) : rest.size();
            request.body.data = std::string(rest.substr(0, taken));
            request.body.end = taken;
        }
        // Both branches count from the end of the head; this turns the result into an offset in
        // the whole input, where the next head is looked for.
        request.body.end += request.head_end;
        if (request.body.verdict != Verdict::Complete) {
            split.end = request.body.verdict == Verdict::Incomplete ? StrictSplit::End::BodyIncomplete
                                                                    : StrictSplit::End::BodyInvalid;
            split.last = std::move(head);
            return split;
        }
        at = request.body.end;
        // Worked out before the request is moved away below. A request with both a length and a
        // coding ends the reading unless the known differences say the connection is kept; bytes
        // after it are then left unread.
        bool persistent =
            request.persistent && !(request.length_and_coding && !known.keeps_connection_after_length_and_coding);
        split.requests.push_back(std::move(request));
        if (!persistent) {
            split.end = StrictSplit::End::NotPersistent;
            return split;
        }
    }
}

}  // namespace proxy::fuzz
