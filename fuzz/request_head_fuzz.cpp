// Request heads fed as the server connection feeds them: the end of the head found
// across reads, the head rewritten for the parser, the parser given the whole head.
// Whatever the cut, the outcome and where the head ends are the same; a parsed head
// written out again parses to the same head; and the strict reading agrees.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "fuzz_input.hpp"
#include "http/head_framing.hpp"
#include "http/read_buffer.hpp"
#include "intake/request_parser.hpp"
#include "strict_reading.hpp"

namespace proxy::fuzz {
namespace {

// The blank line after the first 18 bytes already closes what reads as a request head, so a head
// can be found and judged while the last 6 bytes are still unread. starts_with_preface reads on
// for that reason.
constexpr std::string_view HTTP2_PREFACE{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

struct FieldSeen {
    std::string name;     // lower case
    std::string written;  // as received
    std::string value;
    bool operator==(const FieldSeen&) const = default;
};

// Equality compares every field, so a run that ends or fails has to return before the fields below
// error are filled. Otherwise two runs with the same refusal could differ in leftovers.
struct HeadOutcome {
    enum class Kind { Parsed, Failed, Ended };
    Kind kind = Kind::Ended;
    HttpError error{};
    std::size_t end = 0;  // Parsed: the input offset just past the head
    std::string method;
    std::string target;
    HttpVersion version{};
    std::vector<FieldSeen> fields;
    bool body_done = false;
    bool chunked = false;
    // Empty when the parser reports no content length, which is distinct from a length of 0. The
    // comparison with the strict reading ignores it when chunked is set.
    std::optional<std::uint64_t> length;

    bool operator==(const HeadOutcome&) const = default;
};

// Leaves out body_done, chunked and length, so two outcomes that print alike can still be unequal.
std::string describe(const HeadOutcome& o)
{
    switch (o.kind) {
    case HeadOutcome::Kind::Ended: return "ended";
    case HeadOutcome::Kind::Failed: return "failed: " + make_error_code(o.error).message();
    case HeadOutcome::Kind::Parsed: break;
    }
    std::string text = "parsed " + o.method + " " + o.target + (o.version == HttpVersion::Http10 ? " 1.0" : " 1.1") +
                       " end " + std::to_string(o.end) + " fields";
    for (const FieldSeen& f : o.fields) {
        text += " [" + f.written + ": " + f.value + "]";
    }
    return text;
}

// read_head of the server connection, with reads that take what the feed gives.
HeadOutcome read_head(std::string_view input, PieceFeed feed)
{
    ReadBuffer buffer;
    // Takes one piece, no larger than the space the buffer offers, and returns false once the feed
    // has nothing left. Callers take false as the end of input, so the buffer must have room when
    // this is called.
    auto receive = [&] {
        auto space = buffer.prepare();
        std::string_view piece = feed.next(space.size());
        if (!piece.empty()) {
            std::memcpy(space.data(), piece.data(), piece.size());
        }
        buffer.commit(piece.size());
        return !piece.empty();
    };
    // Reads on only while what is held is a proper prefix of the preface, and stops at the first
    // byte that differs. With a cut after byte 18 it fetches the other 6, so the answer is the
    // same as for an uncut input. Pass true once the input is over, and it judges what is held
    // without reading.
    auto starts_with_preface = [&](bool ended) {
        while (!ended && buffer.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(buffer.data())) {
            if (!receive()) {
                break;
            }
        }
        return buffer.data().starts_with(HTTP2_PREFACE);
    };
    HeadOutcome out;
    // Carries the search position of find_head_end from one read to the next. While it is zero,
    // line breaks at the front of the buffer may still be dropped.
    std::size_t scanned = 0;
    std::size_t skipped = 0;
    for (;;) {
        // Blank lines before the request line are dropped, but only before the search has begun,
        // since consuming later would shift the bytes that scanned refers to. Input made only of
        // line breaks leaves the buffer empty and comes out as Ended.
        while (scanned == 0 && !buffer.empty() && (buffer.data()[0] == '\r' || buffer.data()[0] == '\n')) {
            buffer.consume(1);
            ++skipped;
        }
        if (!buffer.empty()) {
            if (auto end = find_head_end(buffer.data(), scanned)) {
                RequestParser parser;
                std::string_view head = buffer.data().substr(0, *end);
                // The parser gets the rewritten text when there is one, and rewritten must outlive
                // the view of it. The end offset still counts the bytes as received, so it may
                // differ from text.size().
                auto rewritten = rewritten_head(head);
                std::string_view text = rewritten ? std::string_view(*rewritten) : head;
                boost::system::error_code ec;
                std::size_t used = parser.put(boost::asio::buffer(text.data(), text.size()), ec);
                // The parser was given the whole head, so one it still finds unfinished is an
                // error and not a reason to wait.
                if (!ec && !parser.is_header_done()) {
                    ec = HttpError::BadHeader;
                }
                if (ec) {
                    out.kind = HeadOutcome::Kind::Failed;
                    // The preface is looked for only after the parser has refused the head. This
                    // may read more into the buffer, so head and text are not used after it.
                    out.error = starts_with_preface(false) ? HttpError::Http2Preface : parse_error(ec);
                    return out;
                }
                if (used != text.size()) {
                    broken("the parser stopped inside the head", input);
                }
                out.kind = HeadOutcome::Kind::Parsed;
                // The offset counts from the start of the input, dropped line breaks included: a
                // blank line of 2 bytes before an 18-byte head gives 20.
                out.end = skipped + *end;
                out.method = parser.head.method;
                out.target = parser.head.target;
                out.version = parser.head.version;
                std::vector<std::pair<std::string, std::size_t>> seen;
                for (const HeaderField& field : parser.head.headers) {
                    // Numbers the repeats of a name so that each field is matched with its own
                    // spelling. The first occurrence is stored with count 0, the second raises it
                    // to 1, the third to 2; nth stays 0 only for a name not met before.
                    std::size_t nth = 0;
                    for (auto& [name, count] : seen) {
                        if (name == field.name) {
                            nth = ++count;
                        }
                    }
                    if (nth == 0) {
                        seen.emplace_back(field.name, 0);
                    }
                    auto form = parser.name_forms.form_of(field.name, nth);
                    if (!form) {
                        broken("a field without its written name", input);
                    }
                    out.fields.push_back({field.name, std::string(*form), field.value});
                }
                // Each field has found a form by now, so equal counts mean that no form is left
                // over.
                if (parser.name_forms.size() != out.fields.size()) {
                    broken("more name forms than fields", input);
                }
                out.body_done = parser.is_done();
                out.chunked = parser.chunked();
                if (auto length = parser.content_length()) {
                    out.length = *length;
                }
                return out;
            }
            // Must come before the next read: a full buffer offers no space, and the empty piece
            // that follows would pass for the end of input.
            if (buffer.full()) {
                out.kind = HeadOutcome::Kind::Failed;
                out.error = HttpError::HeadTooLarge;
                return out;
            }
        }
        if (buffer.empty()) {
            buffer.release();
        }
        if (!receive()) {
            // Nothing held means that no request was begun, which is a normal end. Any bytes left
            // over are the start of an unfinished head or a preface.
            if (buffer.empty()) {
                return out;
            }
            out.kind = HeadOutcome::Kind::Failed;
            out.error = starts_with_preface(true) ? HttpError::Http2Preface : HttpError::IncompleteMessage;
            return out;
        }
    }
}

// The head as parsed, written out again: request line, then each field in its written form.
std::string written_again(const HeadOutcome& o)
{
    // The spacing is normalised to one space after the colon, so the text may differ in length
    // from the input while its parsed fields must not.
    std::string text = o.method + " " + o.target + (o.version == HttpVersion::Http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    for (const FieldSeen& f : o.fields) {
        text += f.written + ": " + f.value + "\r\n";
    }
    return text + "\r\n";
}

// The strict reading of the same bytes must come to the same head, or the same kind of refusal.
void check_against_strict_reading(std::string_view input, const HeadOutcome& o)
{
    StrictHead strict = strict_head(input, 0);
    switch (o.kind) {
    case HeadOutcome::Kind::Ended:
        // Incomplete covers both an empty input and a head broken off; the nothing flag separates
        // them. Ended needs it set, IncompleteMessage needs it clear.
        if (strict.verdict != Verdict::Incomplete || !strict.nothing) {
            broken("the server saw no request where the strict reading does", input);
        }
        return;
    case HeadOutcome::Kind::Failed:
        if (o.error == HttpError::IncompleteMessage) {
            if (strict.verdict != Verdict::Incomplete || strict.nothing) {
                broken("the server waits for more of a head the strict reading has judged", input);
            }
            return;
        }
        if (strict.verdict != Verdict::Invalid) {
            broken("the server refuses a head the strict reading accepts: " + describe(o), input);
        }
        // A preface is matched by its flag alone and returns before the statuses are compared.
        if (o.error == HttpError::Http2Preface) {
            if (!strict.http2_preface) {
                broken("an HTTP/2 preface the strict reading does not see", input);
            }
            return;
        }
        // With more than 100 fields, which limit or fault is met first is the parser's order.
        if (automatic_status(o.error) != strict.status && strict.fields_seen <= 100) {
            broken("the refusal differs from the strict reading's: " + describe(o) + " against " +
                       std::to_string(strict.status),
                   input);
        }
        return;
    case HeadOutcome::Kind::Parsed: break;
    }
    if (strict.verdict != Verdict::Complete) {
        broken("the server accepts a head the strict reading refuses: " + describe(o), input);
    }
    const StrictRequest& r = strict.request;
    // Lengths are compared only for a head that is not chunked. The field counts are compared here
    // too, which keeps the indexing in the loop below within both lists.
    bool same = r.head_end == o.end && r.method == o.method && r.target == o.target &&
                r.http10 == (o.version == HttpVersion::Http10) && r.fields.size() == o.fields.size() &&
                r.chunked == o.chunked && (o.chunked || r.length == o.length);
    for (std::size_t i = 0; same && i < r.fields.size(); ++i) {
        same = r.fields[i].name == o.fields[i].name && r.fields[i].written == o.fields[i].written &&
               r.fields[i].value == o.fields[i].value;
    }
    if (!same) {
        broken("the server's head differs from the strict reading's: " + describe(o), input);
    }
}

}  // namespace
}  // namespace proxy::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace proxy;
    using namespace proxy::fuzz;
    CutInput cut = take_cuts(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string_view input = cut.text;

    // The same bytes are read in one piece, in the fuzzer's pieces and one byte at a time. The
    // last puts a cut at every position, including inside line ends and the preface.
    HeadOutcome whole = read_head(input, PieceFeed(input, {}));
    HeadOutcome pieces = read_head(input, PieceFeed(input, cut.pieces));
    HeadOutcome bytes = read_head(input, PieceFeed(input, {}, 1));
    if (!(whole == pieces) || !(whole == bytes)) {
        broken("the outcome depends on the cut: whole " + describe(whole) + "; pieces " + describe(pieces) +
                   "; bytes " + describe(bytes),
               input);
    }
    check_against_strict_reading(input, whole);

    if (whole.kind == HeadOutcome::Kind::Parsed) {
        std::string again = written_again(whole);
        HeadOutcome reparsed = read_head(again, PieceFeed(again, {}));
        // The end is copied over because it may rightly differ: dropped blank lines and normalised
        // spacing change the length of the text. Everything else must be equal.
        reparsed.end = whole.end;
        if (!(reparsed == whole)) {
            broken("the head written again parses differently: " + describe(whole) + "; again " + describe(reparsed),
                   input);
        }
    }
    return 0;
}
