#pragma once

// A strict reading of HTTP/1.1 requests by RFC 9112, written apart from the server
// connection and Beast, so that the fuzz targets can hold the server's reading of
// the same bytes against it. It is slow and simple on purpose. Where RFC 9112 lets
// a recipient choose, it takes the server's choice: a bare LF ends a line
// (§2.2), empty lines before a request line are skipped (§2.2), obs-fold is joined
// with one space (§5.2), Transfer-Encoding overrides Content-Length (§6.3), and a
// list of equal Content-Length values is that value (RFC 9110 §8.6). One choice
// goes beyond the RFC: like the server, it skips a lone CR before a request line
// as it skips empty lines, where §2.2 would refuse the bare CR; the request that
// follows is read the same either way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::fuzz {

enum class Verdict { Complete, Incomplete, Invalid };

// Differences from the server that are known and reported: with one on, the strict
// reading follows the server there, so that a run looks past it to what lies beyond.
struct KnownDifferences {
    // The server keeps the connection after a request with both Transfer-Encoding
    // and Content-Length, where RFC 9112 §6.3 asks it to close.
    bool keeps_connection_after_length_and_coding = false;
    // In a head with a Transfer-Encoding line, the server drops every line that
    // starts with "Content-Length:", and the lines folded onto it, before anything
    // reads them: a bare CR or control byte there goes unseen, and so does a first
    // line of that form, the next line then standing as the request line.
    bool drops_length_lines_unread = false;
};

inline constexpr KnownDifferences SERVER_DIFFERENCES{};

struct StrictBody {
    Verdict verdict = Verdict::Complete;
    std::size_t end = 0;  // offset just past the body, when complete
    std::string data;     // the decoded bytes so far
};

// A chunked body read from the start of `bytes` (its first chunk-size line).
StrictBody strict_chunked_body(std::string_view bytes);

struct StrictField {
    std::string name;  // lower case
    std::string written;  // the name as written
    std::string value;    // without surrounding whitespace, folds joined
};

struct StrictRequest {
    std::size_t start = 0;     // the request line's first byte
    std::size_t head_end = 0;  // just past the empty line
    std::string method;
    std::string target;
    bool http10 = false;
    std::vector<StrictField> fields;
    bool chunked = false;
    std::optional<std::uint64_t> length;  // Content-Length framing
    // The client lets the connection carry another request after this one: HTTP/1.1
    // without "close", HTTP/1.0 with "keep-alive".
    bool persistent = true;
    bool length_and_coding = false;  // both Transfer-Encoding and Content-Length were sent
    StrictBody body;  // body.end is an offset into the whole input
};

// The head of one request, or why there is none.
struct StrictHead {
    Verdict verdict = Verdict::Complete;
    unsigned status = 0;  // Invalid: the status the server answers with (400, 414, 431)
    bool http2_preface = false;  // Invalid: the input starts with the HTTP/2 preface
    bool nothing = false;        // Incomplete: only empty lines, or nothing, remain
    // Invalid: the fields of the head, counted up to its first malformed line. Past 100,
    // which of a fault and the field limit is met first is the parser's order.
    std::size_t fields_seen = 0;
    StrictRequest request;
};

// Reads the head that starts at `at` (empty lines first are skipped).
StrictHead strict_head(std::string_view input, std::size_t at, const KnownDifferences& known = SERVER_DIFFERENCES);

// The requests of a connection's input, in order, each with its body, up to the
// first that is incomplete or invalid (`last`), to one after which the connection
// cannot go on, or to the end of the input.
struct StrictSplit {
    enum class End { Nothing, NotPersistent, HeadIncomplete, HeadInvalid, BodyIncomplete, BodyInvalid };
    std::vector<StrictRequest> requests;  // heads and bodies both complete
    End end = End::Nothing;
    StrictHead last;  // for the Head ends, that head; for the Body ends, the request whose body failed
};

StrictSplit strict_split(std::string_view input, const KnownDifferences& known = SERVER_DIFFERENCES);

}  // namespace proxy::fuzz
