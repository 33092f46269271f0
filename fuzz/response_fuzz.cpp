// Origin responses read as the upstream client reads them: heads found in the
// connection's buffer, interim answers passed over, the final head parsed, then the
// body decoded piece by piece from what the buffer holds, until it ends, fails, or
// the input ends (which ends a body framed by the close). Whatever the cut, the
// outcome, the head, the decoded bytes and where the response ends are the same;
// the decoded bytes never outgrow the input, and every piece lies within the bytes
// the parser used. An accepted head is one the server connection can write (but
// one with both Content-Length and Transfer-Encoding, which it must refuse), for
// every kind of client, and what it writes reads back as the same status with the
// framing it sends the body in.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "fuzz_input.hpp"
#include "http/head_framing.hpp"
#include "http/http_error.hpp"
#include "http/read_buffer.hpp"
#include "intake/response_head.hpp"
#include "upstream/response_parser.hpp"

namespace proxy::fuzz {
namespace {

struct ResponseOutcome {
    enum class Kind { BadHead, HeadTooLarge, Done, Failed, Incomplete };
    Kind kind = Kind::Incomplete;
    unsigned status = 0;
    std::optional<std::string> reason;
    std::vector<std::pair<std::string, std::string>> fields;
    bool conflicting = false;
    std::string data;
    std::size_t end = 0;  // Done: the offset just past the response

    bool operator==(const ResponseOutcome&) const = default;
};

std::string describe(const ResponseOutcome& o)
{
    static const char* const KINDS[] = {"bad head", "head too large", "done", "failed", "incomplete"};
    return std::string(KINDS[static_cast<int>(o.kind)]) + ", status " + std::to_string(o.status) + ", " +
           std::to_string(o.fields.size()) + " fields, " + std::to_string(o.data.size()) + " bytes, end " +
           std::to_string(o.end);
}

bool fill(ReadBuffer& buffer, PieceFeed& feed)
{
    auto space = buffer.prepare();
    std::string_view piece = feed.next(space.size());
    if (piece.empty()) {
        return false;
    }
    std::memcpy(space.data(), piece.data(), piece.size());
    buffer.commit(piece.size());
    return true;
}

// The head as the server connection writes it to each kind of client, read back.
void check_written(bool head_request, const ResponseParser& parser, std::string_view input)
{
    SizeHint hint;
    if (auto length = parser.content_length()) {
        hint = {*length, *length};
    }
    for (int client = 0; client < 3; ++client) {
        ExchangeInfo exchange;
        exchange.head_request = head_request;
        exchange.client_version = client == 2 ? HttpVersion::Http10 : HttpVersion::Http11;
        exchange.keep_alive = client == 0;
        auto plan = plan_response(parser.head, hint, exchange);
        if (parser.conflicting_framing) {
            if (plan || plan.error() != HttpError::UnexpectedHeader) {
                broken("a head with both Content-Length and Transfer-Encoding was written", input);
            }
            continue;
        }
        if (!plan) {
            broken("an accepted head the server connection refuses: " + plan.error().message(), input);
        }
        if (parser.head.status == 101) {
            continue;  // HTTP ends with a switch: its fields frame nothing
        }
        std::string shown = std::string(input) + "\n--- written:\n" + plan->head_bytes;
        std::size_t scanned = 0;
        auto end = find_head_end(plan->head_bytes, scanned);
        ResponseParser again(head_request);
        if (!end || *end != plan->head_bytes.size() || !again.parse_head(plan->head_bytes)) {
            broken("the written head does not read back", shown);
        }
        if (again.head.status != parser.head.status) {
            broken("the written head has another status", shown);
        }
        bool framed_as_sent = false;
        switch (plan->framing) {
        case BodyFraming::None: framed_as_sent = again.is_done(); break;
        case BodyFraming::Length:
            framed_as_sent = again.content_length() == plan->length && parser.content_length() == plan->length;
            break;
        case BodyFraming::Chunked: framed_as_sent = again.chunked(); break;
        case BodyFraming::UntilClose: framed_as_sent = again.need_eof() && !plan->keep_alive; break;
        }
        if (!framed_as_sent) {
            broken("the written head frames the body otherwise than it is sent", shown);
        }
    }
}

ResponseOutcome read_response(bool head_request, std::string_view input, PieceFeed feed)
{
    ReadBuffer buffer;
    ResponseOutcome out;
    std::unique_ptr<ResponseParser> parser;
    std::size_t scanned = 0;
    // UpstreamConnection::read_head
    for (int steps = 0; !parser; ++steps) {
        if (steps > 1'000'000) {
            broken("the head reader makes no progress", input);
        }
        if (auto end = find_head_end(buffer.data(), scanned)) {
            auto candidate = std::make_unique<ResponseParser>(head_request);
            if (!candidate->parse_head(buffer.data().substr(0, *end))) {
                out.kind = ResponseOutcome::Kind::BadHead;
                return out;
            }
            buffer.consume(*end);
            scanned = 0;
            unsigned status = candidate->head.status;
            if (status >= 100 && status < 200 && status != 101) {
                continue;
            }
            parser = std::move(candidate);
            break;
        }
        if (buffer.full()) {
            out.kind = ResponseOutcome::Kind::HeadTooLarge;
            return out;
        }
        if (!fill(buffer, feed)) {
            return out;
        }
    }
    out.status = parser->head.status;
    out.reason = parser->head.reason;
    for (const HeaderField& field : parser->head.headers) {
        out.fields.emplace_back(field.name, field.value);
    }
    out.conflicting = parser->conflicting_framing;
    check_written(head_request, *parser, input);
    // UpstreamBody::step and next_frame
    for (int steps = 0;; ++steps) {
        if (steps > 1'000'000) {
            broken("the body decoder makes no progress", input);
        }
        if (parser->is_done()) {
            out.kind = ResponseOutcome::Kind::Done;
            out.end = feed.offered() - buffer.size();
            return out;
        }
        if (!buffer.empty()) {
            std::string_view held = buffer.data();
            boost::system::error_code ec;
            std::size_t used = parser->put(boost::asio::buffer(held.data(), held.size()), ec);
            std::string_view piece = parser->take_body_piece();
            if (ec && ec != boost::beast::http::error::need_more) {
                out.kind = ResponseOutcome::Kind::Failed;
                return out;
            }
            if (used > held.size() ||
                (!piece.empty() && (piece.data() < held.data() || piece.data() + piece.size() > held.data() + used))) {
                broken("a body piece outside the bytes the parser used", input);
            }
            out.data.append(piece);
            buffer.consume(used);
            if (!piece.empty() || used != 0 || parser->is_done()) {
                continue;
            }
        }
        if (!fill(buffer, feed)) {
            if (parser->need_eof()) {
                boost::system::error_code ec;
                parser->put_eof(ec);
                out.kind = ResponseOutcome::Kind::Done;
                out.end = feed.offered();
                return out;
            }
            return out;  // the input ended first
        }
    }
}

}  // namespace
}  // namespace proxy::fuzz

// The first byte's low bit says whether the request was HEAD; the cut and the
// response bytes follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace proxy::fuzz;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() < 2) {
        return 0;
    }
    bool head_request = (static_cast<unsigned char>(bytes[0]) & 1u) != 0;
    bytes.remove_prefix(1);
    CutInput cut = take_cuts(bytes);
    std::string_view input = cut.text;

    ResponseOutcome whole = read_response(head_request, input, PieceFeed(input, {}));
    ResponseOutcome pieces = read_response(head_request, input, PieceFeed(input, cut.pieces));
    ResponseOutcome one_by_one = read_response(head_request, input, PieceFeed(input, {}, 1));
    if (!(whole == pieces) || !(whole == one_by_one)) {
        broken("the response depends on the cut: whole " + describe(whole) + "; pieces " + describe(pieces) +
                   "; byte by byte " + describe(one_by_one),
               input);
    }
    if (whole.data.size() > input.size()) {
        broken("more body bytes than input", input);
    }
    return 0;
}
