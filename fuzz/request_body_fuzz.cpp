// Request bodies decoded as the server connection decodes them: after a fixed head,
// the parser is given what the buffer holds, its piece taken and the bytes it used
// dropped, until the body ends. Whatever the cut, the decoded bytes, where the body
// ends and how it ends are the same; the decoded bytes never outgrow the input; and
// a chunked body agrees with the strict reading.

#include <cstdint>
#include <cstring>
#include <string>

#include <boost/beast/http/error.hpp>

#include "fuzz_input.hpp"
#include "http/read_buffer.hpp"
#include "intake/request_parser.hpp"
#include "strict_reading.hpp"

namespace proxy::fuzz {
namespace {

struct BodyOutcome {
    enum class Kind { Done, Failed, Incomplete };
    Kind kind = Kind::Incomplete;
    std::string data;
    std::size_t end = 0;  // Done: the offset into the body bytes just past the body

    bool operator==(const BodyOutcome&) const = default;
};

std::string describe(const BodyOutcome& o)
{
    const char* kind = o.kind == BodyOutcome::Kind::Done ? "done" : o.kind == BodyOutcome::Kind::Failed ? "failed" : "incomplete";
    return std::string(kind) + " with " + std::to_string(o.data.size()) + " bytes, end " + std::to_string(o.end);
}

// buffered_body_step and read_body of the server connection, with reads that take
// what the feed gives.
BodyOutcome read_body(std::string_view head, std::string_view input, PieceFeed feed)
{
    RequestParser parser;
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done() || parser.is_done()) {
        broken("the fixed head did not parse", head);
    }
    ReadBuffer buffer;
    BodyOutcome out;
    for (int steps = 0;; ++steps) {
        if (steps > 1'000'000) {
            broken("the body decoder makes no progress", input);
        }
        if (parser.is_done()) {
            out.kind = BodyOutcome::Kind::Done;
            out.end = feed.offered() - buffer.size();
            return out;
        }
        if (!buffer.empty()) {
            std::string_view held = buffer.data();
            std::size_t used = parser.put(boost::asio::buffer(held.data(), held.size()), ec);
            std::string_view piece = parser.take_body_piece();
            if (ec && ec != boost::beast::http::error::need_more) {
                out.kind = BodyOutcome::Kind::Failed;
                return out;
            }
            if (used > held.size() ||
                (!piece.empty() && (piece.data() < held.data() || piece.data() + piece.size() > held.data() + used))) {
                broken("a body piece outside the bytes the parser used", input);
            }
            out.data.append(piece);
            buffer.consume(used);
            if (!piece.empty() || used != 0 || parser.is_done()) {
                continue;
            }
        }
        if (buffer.full()) {
            out.kind = BodyOutcome::Kind::Failed;
            return out;
        }
        auto space = buffer.prepare();
        std::string_view piece = feed.next(space.size());
        if (piece.empty()) {
            return out;  // the input ended first
        }
        if (!piece.empty()) {
            std::memcpy(space.data(), piece.data(), piece.size());
        }
        buffer.commit(piece.size());
    }
}

void check_against_strict_reading(std::string_view input, const BodyOutcome& o)
{
    StrictBody strict = strict_chunked_body(input);
    bool agree = false;
    switch (o.kind) {
    case BodyOutcome::Kind::Done:
        agree = strict.verdict == Verdict::Complete && strict.end == o.end && strict.data == o.data;
        break;
    case BodyOutcome::Kind::Failed: agree = strict.verdict == Verdict::Invalid; break;
    case BodyOutcome::Kind::Incomplete:
        // The parser may wait for a line's end before judging the line.
        agree = strict.verdict != Verdict::Complete && strict.data.starts_with(o.data);
        break;
    }
    if (!agree) {
        const char* verdict = strict.verdict == Verdict::Complete ? "complete" : strict.verdict == Verdict::Invalid ? "invalid" : "incomplete";
        broken("the body differs from the strict reading: " + describe(o) + " against " + verdict + " with " +
                   std::to_string(strict.data.size()) + " bytes, end " + std::to_string(strict.end),
               input);
    }
}

}  // namespace
}  // namespace proxy::fuzz

// The first byte chooses the framing: even, chunked; odd, a Content-Length given by
// the next two bytes. The cut and the body bytes follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace proxy::fuzz;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() < 3) {
        return 0;
    }
    bool chunked = (static_cast<unsigned char>(bytes[0]) & 1u) == 0;
    std::size_t length = static_cast<unsigned char>(bytes[1]) * 256u + static_cast<unsigned char>(bytes[2]);
    bytes.remove_prefix(chunked ? 1 : 3);
    std::string head = chunked ? "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!chunked && length == 0) {
        return 0;  // no body to decode
    }
    CutInput cut = take_cuts(bytes);
    std::string_view input = cut.text;

    BodyOutcome whole = read_body(head, input, PieceFeed(input, {}));
    BodyOutcome pieces = read_body(head, input, PieceFeed(input, cut.pieces));
    BodyOutcome one_by_one = read_body(head, input, PieceFeed(input, {}, 1));
    if (!(whole == pieces) || !(whole == one_by_one)) {
        broken("the body depends on the cut: whole " + describe(whole) + "; pieces " + describe(pieces) +
                   "; bytes " + describe(one_by_one),
               input);
    }
    if (whole.data.size() > input.size() || whole.end > input.size()) {
        broken("more decoded than received: " + describe(whole), input);
    }
    if (chunked) {
        check_against_strict_reading(input, whole);
    } else {
        BodyOutcome expected;
        expected.kind = length <= input.size() ? BodyOutcome::Kind::Done : BodyOutcome::Kind::Incomplete;
        expected.data = std::string(input.substr(0, length));
        expected.end = expected.kind == BodyOutcome::Kind::Done ? length : 0;
        if (!(whole == expected)) {
            broken("a length body is not its first bytes: " + describe(whole), input);
        }
    }
    return 0;
}
