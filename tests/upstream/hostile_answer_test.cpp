/*
 * Table-driven tests that put one origin answer per row through a real proxy and then send a
 * second request to learn which upstream connection carried it. For each row,
 * answer_whatever_the_cut repeats answer_reaches_the_client with the bytes sent whole, singly and
 * split at successive positions, starting a new origin and proxy each time. On the origin's side,
 * serve writes the row's answer and acts out its `then`; later requests are answered with the
 * connection's number. The shared `sent` flag orders the two sides: the second request waits until
 * the origin has written everything.
 */
#include "upstream/upstream_client.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "handler/handle_request.hpp"
#include "http/header_map.hpp"
#include "intake/http_wire.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"
#include "support/test_platform.hpp"

// Hostile origin answers, each served by a scripted origin through the forwarding
// proxy: what the client gets, and whether the upstream connection carries the next
// request. An answer is either relayed whole, framed as the proxy read it, or not at
// all; an upstream connection is used again only after an answer whose end was
// certain, with nothing behind it.

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::string_view_literals;

// Selects the checks in answer_reaches_the_client. Relayed and CutShort lead to the comparison of
// status, body and `shows`, while for ProxyError and Nothing those fields are not read. Only
// ProxyError expects output on stderr, and only Relayed and ProxyError can leave the client
// connection open for the second request.
enum class Gets {
    Relayed,     // the answer, framed anew
    ProxyError,  // 502 "proxy error", and the failed fetch's one line
    Nothing,     // not a byte: the server connection refuses the head and ends
    CutShort,    // the head and what came of the body, then the client connection ends
};

// Acted out by serve once the answer is written. After Closes and Resets the script for that
// connection returns, so a row with either of them must leave `reused` false. Waits has no branch
// of its own: it falls through to setting `sent` and reading the next request.
enum class Then {
    Waits,   // for the next request on the connection
    Closes,  // the origin closes after the answer
    Later,   // sends `later` a moment after the answer, then waits
    Resets,  // the origin resets the connection right behind the answer
};

// One row of the table. The views own nothing, so the bytes behind them must outlive the whole
// run; literals do, and a row over a built string needs that string kept alive beside it.
// Designated initialisers must follow the declaration order, so moving a field here means
// reordering it in the rows that name it.
struct HostileAnswer {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string_view name;
    // An answer with a NUL inside needs the sv suffix: a plain literal is measured up to its first
    // NUL, so "a\0b" would become one byte instead of three. The same goes for `body`.
    std::string_view answer;  // the origin's bytes for the first request on its first connection
    Gets gets;
    int status = 0;              // Relayed, CutShort
    // Left empty in a CutShort row, it says that no body byte was decoded before the failure. Such
    // a row also passes when the client gets no head at all; a row with a non-empty body does not.
    std::string_view body = {};  // Relayed, CutShort: as the client decodes it
    // Turns into the body expected from the second request: "conn 1" when true, "conn 2" when
    // false. The default is therefore a real expectation, that a new connection is opened, and not
    // an unchecked field.
    bool reused = false;         // the next GET goes on the same upstream connection
    // Compared byte for byte as a complete line, case and inner spaces included. Empty means no
    // check.
    std::string_view shows = {};  // a field line of the relayed head
    std::string_view method = "GET";
    Then then = Then::Waits;
    std::string_view later = {};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as a dump of its raw bytes.
void PrintTo(const HostileAnswer& row, std::ostream* out)
{
    *out << row.name;
}

// Forty bytes in all, with a body length that is certain. It serves as the plain case, as the
// answer that later bytes follow, and as the final answer behind the long interim stream.
constexpr std::string_view OK2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Several rows sit on either side of a limit. 18446744073709551615 is 2^64 - 1, the largest 64-bit
// length: it is accepted, and the body then ends short after three bytes. One more,
// 18446744073709551616, is refused with the head. The chunk size 10000000000000000 is hexadecimal
// for the same 2^64, but by then the head has been accepted, so the row is CutShort and not
// ProxyError. The size 00A is ten, matching "0123456789". In control_in_status_line the literal is
// split after \x01, because a hex escape would otherwise swallow the digits of 200.
const HostileAnswer HOSTILE_ANSWERS[] = {
    // Content-Length
    {.name = "length", .answer = OK2, .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "length_leading_zeros", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 002\r\n\r\nok",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true, .shows = "Content-Length: 002"},
    {.name = "length_repeated", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "length_repeated_differing",
     .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk", .gets = Gets::ProxyError},
    {.name = "length_list", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "length_list_without_space", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2,2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "length_list_differing", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nokk",
     .gets = Gets::ProxyError},
    {.name = "length_plus_sign", .answer = "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "length_minus_sign", .answer = "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "length_hex", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 0x2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "length_overflow", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "length_empty", .answer = "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "length_two_numbers", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 1 1\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "length_folded", .answer = "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "length_largest", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
     .gets = Gets::CutShort, .status = 200, .body = "abc", .then = Then::Closes},
    {.name = "length_cut_short", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .gets = Gets::CutShort,
     .status = 200, .body = "abc", .then = Then::Closes},
    // A reset that arrives together with the last bytes raises no event of its own after them.
    {.name = "head_cut_by_a_reset", .answer = "HTTP/1.1 200 OK\r\nContent-Le", .gets = Gets::ProxyError,
     .then = Then::Resets},
    {.name = "length_cut_by_a_reset", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     .gets = Gets::CutShort, .status = 200, .body = "abc", .then = Then::Resets},
    {.name = "chunked_cut_by_a_reset", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
     .gets = Gets::CutShort, .status = 200, .body = "abc", .then = Then::Resets},
    {.name = "until_close_cut_by_a_reset", .answer = "HTTP/1.1 200 OK\r\n\r\nabc", .gets = Gets::CutShort,
     .status = 200, .body = "abc", .then = Then::Resets},

    // Transfer-Encoding
    {.name = "chunked", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "chunked_in_capitals", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true, .shows = "Transfer-Encoding: CHUNKED"},
    {.name = "codings_listed",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", .gets = Gets::Relayed,
     .status = 200, .body = "ok", .reused = true, .shows = "Transfer-Encoding: gzip, chunked"},
    {.name = "codings_in_two_fields",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true, .shows = "Transfer-Encoding: gzip, chunked"},
    {.name = "codings_with_empty_elements",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,gzip,, chunked,\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true, .shows = "Transfer-Encoding: gzip, chunked"},
    {.name = "coding_without_chunked", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
     .gets = Gets::Relayed, .status = 200, .body = "abc", .shows = "Transfer-Encoding: gzip, chunked",
     .then = Then::Closes},
    {.name = "chunked_not_last", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
     .gets = Gets::ProxyError, .then = Then::Closes},
    {.name = "chunked_twice_listed",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "chunked_in_two_fields",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "coding_empty", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\nabc", .gets = Gets::ProxyError,
     .then = Then::Closes},
    {.name = "coding_with_parameter",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n2\r\nok\r\n0\r\n\r\n", .gets = Gets::ProxyError},
    {.name = "coding_quoted", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: \"chunked\"\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "coding_folded", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "coding_list_folded",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "coding_folded_into_one_word",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\tchunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "coding_in_http_1_0", .answer = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "coding_space_before_colon",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", .gets = Gets::ProxyError},

    // Content-Length beside Transfer-Encoding: the server connection ends without a word.
    {.name = "length_then_coding",
     .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Nothing},
    {.name = "coding_then_length",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Nothing},
    {.name = "length_beside_gzip", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\nok",
     .gets = Gets::Nothing},
    {.name = "length_list_beside_coding",
     .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Nothing},
    {.name = "length_beside_folded_coding",
     .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Nothing},
    {.name = "length_beside_coding_in_http_1_0",
     .answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::Nothing},

    // Chunk sizes, extensions and trailers
    {.name = "chunk_extensions",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a=b;c\r\nok\r\n0;d=\"e f\"\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "chunk_size_in_capitals_with_zeros",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00A\r\n0123456789\r\n000\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "0123456789", .reused = true},
    {.name = "chunk_size_overflow",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nok\r\n0\r\n\r\n",
     .gets = Gets::CutShort, .status = 200},
    {.name = "chunk_size_hex_prefix", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::CutShort, .status = 200},
    {.name = "chunk_size_signed", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-2\r\nok\r\n0\r\n\r\n",
     .gets = Gets::CutShort, .status = 200},
    {.name = "chunk_size_space_before_line_end",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 \r\nok\r\n0\r\n\r\n", .gets = Gets::CutShort,
     .status = 200},
    {.name = "chunk_longer_than_its_size",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", .gets = Gets::CutShort,
     .status = 200, .body = "ok"},
    {.name = "chunk_lines_bare_lf", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\n0\n\n",
     .gets = Gets::CutShort, .status = 200, .then = Then::Closes},
    {.name = "last_chunk_missing", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
     .gets = Gets::CutShort, .status = 200, .body = "ok", .then = Then::Closes},
    {.name = "trailer_fields",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\nX-Two: a\r\n b\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "trailer_malformed",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nno colon\r\n\r\n",
     .gets = Gets::CutShort, .status = 200, .body = "ok"},
    {.name = "trailer_nul",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: a\0b\r\n\r\n"sv,
     .gets = Gets::CutShort, .status = 200, .body = "ok"},

    // Line ends
    {.name = "bare_lf_line_ends", .answer = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", .gets = Gets::Relayed,
     .status = 200, .body = "ok", .reused = true},
    {.name = "mixed_line_ends", .answer = "HTTP/1.1 200 OK\r\nX-A: 1\nContent-Length: 2\n\r\nok", .gets = Gets::Relayed,
     .status = 200, .body = "ok", .reused = true, .shows = "X-A: 1"},
    {.name = "bare_cr_line_end", .answer = "HTTP/1.1 200 OK\rContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "bare_cr_in_value", .answer = "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "cr_before_crlf", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\r\n\r\nok", .gets = Gets::ProxyError},

    // Folded fields other than the framing ones are unfolded (RFC 9112 §5.2).
    {.name = "fold", .answer = "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::Relayed,
     .status = 200, .body = "ok", .reused = true, .shows = "X-A: a b"},
    {.name = "fold_with_tab_after_empty_line",
     .answer = "HTTP/1.1 200 OK\r\nX-A:\r\n\tb\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::Relayed, .status = 200,
     .body = "ok", .reused = true, .shows = "X-A: b"},
    {.name = "fold_that_looks_like_a_length",
     .answer = "HTTP/1.1 200 OK\r\nX-A: a\r\n Content-Length: 5\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::Relayed,
     .status = 200, .body = "ok", .reused = true, .shows = "X-A: a Content-Length: 5"},

    // NUL and control bytes
    {.name = "nul_in_value", .answer = "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok"sv,
     .gets = Gets::ProxyError},
    {.name = "nul_in_name", .answer = "HTTP/1.1 200 OK\r\nX\0A: a\r\nContent-Length: 2\r\n\r\nok"sv,
     .gets = Gets::ProxyError},
    {.name = "control_in_value", .answer = "HTTP/1.1 200 OK\r\nX-A: a\x01\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "del_in_value", .answer = "HTTP/1.1 200 OK\r\nX-A: a\x7f\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "nul_in_reason", .answer = "HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok"sv, .gets = Gets::ProxyError},
    {.name = "control_in_status_line", .answer = "HTTP/1.1\x01" "200 OK\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "tab_and_high_bytes_in_value",
     .answer = "HTTP/1.1 200 OK\r\nX-A: a\tb \xe9t\xe9\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::Relayed,
     .status = 200, .body = "ok", .reused = true, .shows = "X-A: a\tb \xe9t\xe9"},
    {.name = "nul_in_body", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na\0b"sv, .gets = Gets::Relayed,
     .status = 200, .body = "a\0b"sv, .reused = true},

    // Status lines: a three-digit code from 100 to 999.
    {.name = "status_000", .answer = "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "status_042", .answer = "HTTP/1.1 042 X\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "status_099", .answer = "HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "status_two_digits", .answer = "HTTP/1.1 42 X\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "status_four_digits", .answer = "HTTP/1.1 2000 X\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "status_signed", .answer = "HTTP/1.1 +20 X\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "status_letters", .answer = "HTTP/1.1 2x0 X\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "status_999", .answer = "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::Relayed,
     .status = 999, .body = "ok", .reused = true},
    {.name = "status_without_phrase", .answer = "HTTP/1.1 299\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::Relayed,
     .status = 299, .body = "ok", .reused = true},
    {.name = "version_1_2", .answer = "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "version_2", .answer = "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},
    {.name = "version_in_lower_case", .answer = "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "two_spaces_before_status", .answer = "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::ProxyError},
    {.name = "no_status_line", .answer = "Content-Length: 2\r\n\r\nok", .gets = Gets::ProxyError},

    // Interim answers are passed over.
    {.name = "interim_answers",
     .answer = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 199 Odd\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "interim_with_framing_fields",
     .answer = "HTTP/1.1 100 Continue\r\nContent-Length: 2, 2\r\nTransfer-Encoding: chunked\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "interim_malformed", .answer = "HTTP/1.1 100 Continue\r\nno colon\r\n\r\n" "HTTP/1.1 200 OK\r\n\r\n",
     .gets = Gets::ProxyError},
    {.name = "interim_only", .answer = "HTTP/1.1 100 Continue\r\n\r\n", .gets = Gets::ProxyError,
     .then = Then::Closes},

    // Bodiless answers: the connection is used again, unless bytes came behind them.
    {.name = "head_answer_with_length", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", .gets = Gets::Relayed,
     .status = 200, .reused = true, .shows = "Content-Length: 5", .method = "HEAD"},
    {.name = "head_answer_chunked", .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
     .gets = Gets::Relayed, .status = 200, .reused = true, .method = "HEAD"},
    {.name = "head_answer_with_a_body", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     .gets = Gets::Relayed, .status = 200, .method = "HEAD"},
    {.name = "no_content_with_length", .answer = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
     .gets = Gets::Relayed, .status = 204, .reused = true},
    {.name = "no_content_with_a_body", .answer = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
     .gets = Gets::Relayed, .status = 204},
    {.name = "no_content_with_a_chunked_body",
     .answer = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", .gets = Gets::Relayed,
     .status = 204},
    {.name = "not_modified_with_length", .answer = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
     .gets = Gets::Relayed, .status = 304, .reused = true},
    {.name = "not_modified_chunked", .answer = "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
     .gets = Gets::Relayed, .status = 304, .reused = true},
    {.name = "not_modified_with_a_body", .answer = "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
     .gets = Gets::Relayed, .status = 304},

    // Bytes behind the answer, and two answers to one request
    {.name = "surplus_behind_length", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
     .gets = Gets::Relayed, .status = 200, .body = "ok"},
    {.name = "surplus_behind_chunked",
     .answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nEXTRA", .gets = Gets::Relayed,
     .status = 200, .body = "ok"},
    {.name = "two_answers", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"
                                      "Content-Length: 6\r\n\r\nsecond",
     .gets = Gets::Relayed, .status = 200, .body = "ok"},
    {.name = "surplus_later", .answer = OK2, .gets = Gets::Relayed, .status = 200, .body = "ok", .then = Then::Later,
     .later = "EXTRA"},
    {.name = "second_answer_later", .answer = OK2, .gets = Gets::Relayed, .status = 200, .body = "ok",
     .then = Then::Later, .later = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"},

    // Bodies that end with the connection, and the origin's word on persistence
    {.name = "until_close", .answer = "HTTP/1.1 200 OK\r\n\r\nabc", .gets = Gets::Relayed, .status = 200,
     .body = "abc", .then = Then::Closes},
    {.name = "until_close_http_1_0", .answer = "HTTP/1.0 200 OK\r\n\r\nabc", .gets = Gets::Relayed, .status = 200,
     .body = "abc", .then = Then::Closes},
    {.name = "http_1_0_keep_alive", .answer = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::Relayed, .status = 200, .body = "ok", .reused = true},
    {.name = "http_1_0_without_keep_alive", .answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::Relayed, .status = 200, .body = "ok"},
    {.name = "connection_close", .answer = "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok",
     .gets = Gets::Relayed, .status = 200, .body = "ok"},
};

// Each request the proxy was asked, by its first line, with the status of its answer
// once it has one.
using AskedLog = std::shared_ptr<std::vector<std::string>>;

// Wraps the handler so that a failure message can tell what it was asked. The parameters are taken
// by value because this is a coroutine: its frame then owns them across the wait, whatever becomes
// of the caller's copies. An entry left without " -> " belongs to a request whose handler threw or
// has not finished.
asio::awaitable<Response> answer_recorded(RequestService service, AskedLog asked, Request request)
{
    // An index and not a reference to the entry: another request may append to the log during the
    // wait below, and the vector may then move its strings.
    std::size_t at = asked->size();
    // Must come before the call to the service, which moves the request away.
    asked->push_back(request.head.method + " " + request.head.target);
    Response response = co_await service(std::move(request));
    (*asked)[at] += " -> " + std::to_string(response.head.status);
    co_return response;
}

// An origin and the forwarding proxy in front of it, with the real handler.
struct Forwarding {
    // Kept here for the length of a run, since the test asks both objects for their records after
    // the exchange: the requests the origin read and the ends of the proxy's connections.
    std::shared_ptr<ScriptedOrigin> origin;
    std::shared_ptr<ServerUnderTest> proxy;
    UpstreamClient client;
    // Shared with the service given to the proxy, so entries added while it handles requests are
    // visible here.
    AskedLog asked = std::make_shared<std::vector<std::string>>();

    std::string request(std::string_view method, std::string_view path) const
    {
        return std::string(method) + " http://" + origin->authority() + std::string(path) + " HTTP/1.1\r\n\r\n";
    }
};

// Starts the origin and then the proxy, and returns both with the client and the log. The script
// is moved into the origin, so whatever it captures by pointer has to outlive the origin's
// connections.
asio::awaitable<Forwarding> start_forwarding(OriginScript script)
{
    // Built step by step: g++ 12 mishandles an aggregate initialised around a co_await.
    Forwarding setup;
    setup.client = UpstreamClient(ClientSettings());
    setup.origin = co_await ScriptedOrigin::start(std::move(script));
    // A plain lambda that returns the awaitable of answer_recorded, not a coroutine itself. The
    // handler and the log are passed on by value, so the running coroutine does not depend on this
    // lambda's captures staying alive.
    Service service = [handler = RequestService{setup.client}, asked = setup.asked](Request request) {
        return answer_recorded(handler, asked, std::move(request));
    };
    setup.proxy = co_await ServerUnderTest::start(std::move(service));
    co_return setup;
}

// How the origin sends its answer: whole, a byte at a time, or in two pieces cut at a byte.
struct Delivery {
    // The default means no cut: substr(0, npos) yields the whole answer, and the test for a second
    // piece is then false.
    std::size_t cut = std::string::npos;  // the first piece's size
    // Takes precedence in serve, where `cut` is not looked at when this is set.
    bool byte_by_byte = false;
};

// The first request on the first connection gets the hostile answer; every other
// request says which connection carried it.
// `sent` is set once the answer, and what comes after it, is all written: on
// loopback it has then reached the proxy's socket, so that bytes behind an answer
// are there before the next request is.
asio::awaitable<void> serve(const HostileAnswer* row, Delivery delivery, std::shared_ptr<bool> sent,
                            std::shared_ptr<OriginConnection> c)
{
    // `first` is true only for the first request on connection 1. On any other connection it
    // starts out false, so the row's answer is sent at most once in a run.
    for (bool first = c->number() == 1;; first = false) {
        std::string request = co_await c->read_request();
        // An empty request means there is nothing more to answer on this connection, and the
        // script for it ends.
        if (request.empty()) {
            co_return;
        }
        if (!first) {
            // The fixed length of 6 fits "conn " and a single digit. A scenario that opened ten
            // connections would need the length worked out.
            co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn " + std::to_string(c->number()));
            continue;
        }
        std::string_view answer = row->answer;
        // A reset goes in one step with the last byte, so that the proxy meets both in
        // one readiness report.
        std::string_view last = row->then == Then::Resets ? answer.substr(answer.size() - 1) : std::string_view{};
        // Shortens only the view, so `last` still points at the final byte of the row. Without a
        // reset `last` is empty and nothing is removed. A Resets row needs a non-empty answer,
        // because size() - 1 would otherwise wrap around and substr would throw.
        answer.remove_suffix(last.size());
        // The results of these writes are dropped on purpose: the proxy may give up on a malformed
        // answer before its last byte arrives, and the script must still go on to set `sent`, or
        // the test would wait for it in vain.
        if (delivery.byte_by_byte) {
            (void)co_await write_in_pieces(c->socket(), answer, 1);
        } else {
            (void)co_await write_in_pieces(c->socket(), answer.substr(0, delivery.cut), std::string::npos);
            // With a reset, `answer` is already one byte shorter. For the 22 bytes of
            // until_close_cut_by_a_reset it holds 21, so a cut at 21 leaves no second piece and
            // comes to the same as the whole delivery.
            if (delivery.cut < answer.size()) {
                (void)co_await write_in_pieces(c->socket(), answer.substr(delivery.cut), std::string::npos);
            }
        }
        // Only the sending side is shut down, so the proxy reads all the bytes and then an orderly
        // end of stream. `sent` is set before the wait for the proxy to close its side, because
        // the test must be able to go on in the meantime.
        if (row->then == Then::Closes) {
            error_code ignored;
            c->socket().shutdown(tcp::socket::shutdown_send, ignored);
            *sent = true;
            (void)co_await read_to_end(c->socket());
            co_return;
        }
        if (row->then == Then::Resets) {
            error_code ignored;
            // A blocking write, with no suspension between it and the close below. An awaited
            // write would let the proxy read the last byte before the reset was there.
            asio::write(c->socket(), asio::buffer(last), ignored);
            // With a linger time of zero, close drops the connection with a reset instead of the
            // usual end of stream. It has to be set before the close.
            c->socket().set_option(asio::socket_base::linger(true, 0), ignored);
            c->socket().close(ignored);
            *sent = true;
            co_return;
        }
        if (row->then == Then::Later) {
            // The pause separates the extra bytes from the answer, so that they come as a later
            // arrival and not in the same read. `sent` is set only after them, which holds back
            // the second request until they are written.
            co_await sleep_for(std::chrono::milliseconds(20));
            co_await c->write(row->later);
        }
        *sent = true;
    }
}

// Each request the origin read, by its first line and its connection's number.
std::string request_lines(const ScriptedOrigin& origin)
{
    // The text goes into the message of the last check in answer_reaches_the_client, where the
    // connection numbers show whether a request was repeated or moved to another connection.
    std::string lines;
    for (const auto& [connection, request] : origin.requests()) {
        // A request without a carriage return is taken whole, since find then returns npos.
        lines += "[" + std::to_string(connection) + "] " + request.substr(0, request.find('\r')) + "; ";
    }
    return lines;
}

// What the proxy was asked and how its server connections ended, for a failure's message.
std::string proxy_record(const Forwarding& setup)
{
    // Both lists are in the order of recording. Comparing them with the origin's requests tells
    // whether a failure arose before the proxy's handler, inside it, or on the way upstream.
    std::string record = "the proxy was asked: ";
    for (const std::string& line : *setup.asked) {
        record += line + "; ";
    }
    record += "its connections ended: ";
    for (const auto& end : setup.proxy->ends()) {
        record += end_text(end) + "; ";
    }
    return record;
}

// Runs one row with one delivery against a new origin and proxy: sends the row's request, checks
// what the client gets, waits for the origin to finish, then sends GET /next and reads the
// connection number from its body. `row` is a reference held across suspensions, so the caller
// must keep it alive until the coroutine is done.
asio::awaitable<void> answer_reaches_the_client(const HostileAnswer& row, Delivery delivery)
{
    // Set up before the proxy starts, so that whatever is written to stderr during the run is
    // captured. The text is compared as a whole at the end, and a single unexpected line fails the
    // row.
    StderrCapture errors;
    const HostileAnswer* at = &row;
    // Shared between this coroutine and the origin's script, which may still be running when this
    // one ends.
    auto sent = std::make_shared<bool>(false);
    OriginScript script = [at, delivery, sent](std::shared_ptr<OriginConnection> c) {
        return serve(at, delivery, sent, c);
    };
    auto setup = co_await start_forwarding(std::move(script));
    auto client = co_await setup.proxy->connect();
    // Tells the reader that no body follows the head. In head_answer_with_length the head
    // announces 5 bytes that do not come, and a reader going by the length would wait for them.
    bool head_request = row.method == "HEAD";
    co_await write_text(client, setup.request(row.method, "/hostile"));
    // Held by pointer so that a new reader can replace it when the client has to connect again. On
    // a kept connection the same reader goes on to the second reply.
    auto reader = std::make_unique<ReplyReader>(client);
    bool client_kept = false;
    if (row.gets == Gets::Nothing) {
        EXPECT_EQ(co_await read_to_end(client), "");
        // The connection's end is recorded by the proxy on its own time, so the entry must be
        // awaited before it is indexed. Only one client connection exists so far, which makes it
        // entry 0.
        co_await setup.proxy->wait_for_ends(1);
        EXPECT_EQ(end_text(setup.proxy->ends()[0]), "user sent unexpected header");
    } else {
        Reply reply = co_await reader->next(head_request);
        if (row.gets == Gets::ProxyError) {
            EXPECT_EQ(reply.status, 502);
            EXPECT_EQ(reply.body, "proxy error");
            // The error is a complete answer, so the client connection must survive it. The second
            // request goes out on that same connection and proves it.
            client_kept = true;
        } else if (row.gets == Gets::CutShort && reply.status == 0) {
            // The body failed before its first byte, while the head still waited to go
            // out with it: nothing was written.
            EXPECT_EQ(row.body, "");
        } else {
            EXPECT_EQ(reply.status, row.status);
            EXPECT_EQ(reply.body, row.body);
            // The line ends on both sides make this a match of a full line: "X-A: a b" is not
            // found in "X-A: a b c", nor in the tail of a longer field name.
            if (!row.shows.empty()) {
                EXPECT_NE(reply.head.find("\r\n" + std::string(row.shows) + "\r\n"), std::string::npos) << reply.head;
            }
            // Open for another request only if the answer was complete and its head does not
            // announce a close. Otherwise the second request would be written to a connection that
            // is about to end, and the row would fail for a reason unrelated to the upstream side.
            client_kept = row.gets == Gets::Relayed && reply.version == "HTTP/1.1" &&
                          to_lower(reply.field("connection").value_or("")).find("close") == std::string::npos;
        }
        // Applies whether or not the head got out. The closing of the connection is what tells the
        // client that the body is incomplete, so an open but silent connection counts as a
        // failure.
        if (row.gets == Gets::CutShort) {
            EXPECT_TRUE(co_await closed_within(client, std::chrono::seconds(2)));
            co_await setup.proxy->wait_for_ends(1);
            EXPECT_EQ(end_text(setup.proxy->ends()[0]), "error from user's Body stream");
        }
    }
    // Without this wait the second request could overtake the bytes behind the answer, and the
    // choice of upstream connection would depend on timing. The short sleep lets the origin's
    // coroutine proceed; the limit on the time spent here is the one set by run_bounded.
    while (!*sent) {
        co_await sleep_for(std::chrono::milliseconds(1));
    }
    // The next request, on the same client connection when it is still open.
    if (!client_kept) {
        // The new connection must be in place before the reader is built on it. The proxy and its
        // upstream client stay the same, so an upstream connection kept from the first request is
        // still there to be used.
        client = co_await setup.proxy->connect();
        reader = std::make_unique<ReplyReader>(client);
    }
    // A GET even after a HEAD row, because the connection number is carried in the body.
    co_await write_text(client, setup.request("GET", "/next"));
    Reply next = co_await reader->next();
    EXPECT_EQ(next.status, 200);
    // Also catches bytes taken for the wrong answer: in two_answers, a proxy that kept the
    // connection and read on would return "second" here instead of "conn 2".
    EXPECT_EQ(next.body, row.reused ? "conn 1" : "conn 2");
    // Rows that end as CutShort or Nothing must leave stderr empty too; those failures show only
    // in how the connection ended.
    EXPECT_EQ(errors.text(), row.gets == Gets::ProxyError ? "proxy error: client error (SendRequest)\n" : "")
        << "the origin read: " << request_lines(*setup.origin) << proxy_record(setup);
}

// Tries the row in every delivery, since a parser may judge the same bytes differently when they
// arrive in parts. The 40 bytes of OK2 make 41 runs: one whole, one byte by byte, and 39 with cuts
// after bytes 1 to 39.
asio::awaitable<void> answer_whatever_the_cut(const HostileAnswer* row)
{
    // Each delivery named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    {
        // Adds the delivery to the message of any check that fails within this block.
        SCOPED_TRACE("whole");
        Delivery whole;
        co_await answer_reaches_the_client(*row, whole);
    }
    {
        SCOPED_TRACE("byte by byte");
        Delivery byte_by_byte{.byte_by_byte = true};
        co_await answer_reaches_the_client(*row, byte_by_byte);
    }
    // Starts at 1 and stops before the full size, as either end would repeat the whole delivery.
    // It also stops at the first failure, so that a broken row reports one cut and not the same
    // fault for each one after it.
    for (std::size_t cut = 1; cut < row->answer.size() && !::testing::Test::HasFailure(); ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        Delivery pieces{.cut = cut};
        co_await answer_reaches_the_client(*row, pieces);
    }
}

// Has no state of its own; it only makes the row available through GetParam.
class HostileAnswers : public ::testing::TestWithParam<HostileAnswer> {};

TEST_P(HostileAnswers, ReachTheClientWholeOrNotAtAll)
{
    // The Resets rows expect a reset to be seen as an error. Where platform_gap gives a reason why
    // that does not hold, the row is skipped with that reason.
    if (GetParam().then == Then::Resets) {
        if (auto reason = platform_gap(Gap::ResetReadsAsError)) {
            GTEST_SKIP() << *reason;
        }
    }
    // The time limit covers all deliveries of a row together. A Later row over the 40 bytes of OK2
    // sleeps at least 41 times 20 ms, about 0.8 s, before any other work is counted, so longer
    // answers or pauses eat into it.
    run_bounded(answer_whatever_the_cut(&GetParam()), std::chrono::seconds(50));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileAnswers, ::testing::ValuesIn(HOSTILE_ANSWERS),
                         [](const ::testing::TestParamInfo<HostileAnswer>& info) {
                             // Gives names such as
                             // Rows/HostileAnswers.ReachTheClientWholeOrNotAtAll/length_hex, so
                             // one row can be run with a filter; without this the rows would only
                             // be numbered.
                             return std::string(info.param.name);
                         });

// An origin that sends interim answers without end: they are passed over as they
// come, so far more of them than the read buffer holds still lead to the answer.
TEST(HostileAnswer, InterimAnswersWithoutEndAreFollowedInFlatMemory)
{
    // Must outlive both runs below, because the row only views it.
    std::string stream;
    // Each round adds 86 bytes, 25 for the first answer and 61 for the second. The loop passes
    // 2097152 bytes after 24386 rounds, which makes 48772 interim answers before the real one.
    while (stream.size() < 2 * 1024 * 1024) {
        stream += "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    }
    // The last change to the string: it has to come before the row is made, since appending may
    // move the bytes the row points at.
    stream += OK2;
    HostileAnswer row{.name = "interim_stream", .answer = stream, .gets = Gets::Relayed, .status = 200, .body = "ok",
                      .reused = true};
    // Two chosen deliveries instead of answer_whatever_the_cut, which would start a new proxy for
    // each of some two million cuts.
    run_bounded(answer_reaches_the_client(row, Delivery{}));
    // The cut falls inside an interim answer: 300001 is 3488 rounds of 86 bytes plus 33, which is
    // 8 bytes into the second answer of a round, right behind its "HTTP/1.1". The proxy must
    // resume in the middle of a status line.
    run_bounded(answer_reaches_the_client(row, Delivery{.cut = 300'001}));
}

}  // namespace
}  // namespace proxy
