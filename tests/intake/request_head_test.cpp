/*
 * Sends raw request heads to a running server and checks the exact bytes that come back, how the
 * server records the end of the connection, and whether the service was called. Tables of cases
 * pair a request with its expected wire text and end, and check_cases runs a table against one
 * server, either whole or cut into small pieces, so that the result cannot depend on where reads
 * fall. HeadSummary answers the accepted heads with a short summary of what was parsed. The
 * remaining tests cover a head that never finishes, the resumable search for a head's end, and the
 * stored names and values.
 */
#include "intake/request_parser.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intake/http_wire.hpp"
#include "intake/scripted_body.hpp"
#include "intake/server_settings.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

// Answers each request with "<method> <target length> <field count>" and counts the calls.
struct HeadSummary {
    // Held by pointer so that copies of the service count into the same int, and so that the const
    // call operator can still increment it.
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    asio::awaitable<Response> operator()(Request request) const
    {
        ++*calls;
        // Reports the target's length rather than its text, which keeps the answer short for
        // targets at the limit. Repeated fields count separately: "GET /x" with Host and
        // Connection gives "GET 2 2".
        co_return text_response(200, request.head.method + " " + std::to_string(request.head.target.size()) + " " +
                                         std::to_string(request.head.headers.size()));
    }
};

// The server's own reply to a head it refuses: an empty body and no word from the service. The
// status line is passed without its line end, which is added here.
std::string automatic_answer(std::string_view status_line)
{
    return std::string(status_line) + "\r\nContent-Length: 0\r\nDate: *\r\n\r\n";
}

// The full reply to a request that asked for Connection: close. Tests compare it as one string, so
// field order and spelling matter; "GET 1 1" gives Content-Length: 7.
std::string served(std::string_view summary)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(summary.size()) +
           "\r\nDate: *\r\n\r\n" + std::string(summary);
}

// Each request either fails or asks for Connection: close, so every exchange ends with the server's close.
struct HeadCase {
    std::string name;
    std::string request;
    std::string wire;  // all the server writes before it closes, Date masked
    // The server's text for how the connection ended. "closed" is the normal end, and check_cases
    // also takes it to mean that the service must have been called once.
    std::string end;
};

constexpr std::string_view BAD_REQUEST{"HTTP/1.1 400 Bad Request"};

std::vector<HeadCase> malformed_cases()
{
    // These cases share the same 400 on the wire, so only the end text tells which check refused
    // the head.
    auto bad = [](std::string name, std::string request, std::string end) {
        return HeadCase{std::move(name), std::move(request), automatic_answer(BAD_REQUEST), std::move(end)};
    };
    const std::string method = "invalid HTTP method parsed";
    const std::string uri = "invalid URI";
    const std::string version = "invalid HTTP version parsed";
    const std::string header = "invalid HTTP header parsed";
    const std::string length = "invalid content-length parsed";
    const std::string coding = "invalid transfer-encoding parsed";
    // In the strings below, \x01 is followed by a letter that is not a hex digit, because the
    // escape would swallow one. The preface with settings gives its length, 24 + 9 = 33 bytes,
    // since the string would otherwise stop at the first NUL. Both preface cases expect nothing on
    // the wire, while a single changed byte (SX for SM) brings back the ordinary 400.
    return {
        bad("bad_method", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", method),
        bad("control_in_target", "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n", uri),
        bad("empty_target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", uri),
        bad("version_2_0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", version),
        bad("version_garbage", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n", version),
        bad("space_in_field_name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", header),
        bad("field_without_colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", header),
        bad("control_in_field_value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", header),
        bad("bare_cr", "GET / HTTP/1.1\r\nX-A: a\rX-B: b\r\n\r\n", header),
        bad("length_not_a_number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", length),
        bad("length_negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", length),
        bad("lengths_differ", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", length),
        bad("length_list_differs", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", length),
        bad("coding_in_http_1_0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "unexpected transfer-encoding parsed"),
        bad("coding_gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", coding),
        // Beside Transfer-Encoding only a plain Content-Length field is dropped unread;
        // the start line is never taken for one.
        bad("length_line_for_a_request_line", "Content-Length: 5\r\nGET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
            method),
        bad("odd_length_beside_coding", "POST / HTTP/1.1\r\nContent-Length: 5\x01\r\nTransfer-Encoding: chunked\r\n\r\n",
            header),
        bad("chunked_not_last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", coding),
        bad("gzip_in_a_second_field", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
            coding),
        // Beast finds chunked at the end of the last field; the codings of every field count.
        bad("chunked_twice_across_fields",
            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n\r\n", coding),
        bad("coding_not_a_token", "POST / HTTP/1.1\r\nTransfer-Encoding: F30: 30\r\nTransfer-Encoding: chunked\r\n\r\n",
            coding),
        bad("coding_with_a_parameter", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip;q=1\r\nTransfer-Encoding: chunked\r\n\r\n",
            coding),
        {"http2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "", "invalid HTTP version parsed (found HTTP2 preface)"},
        {"http2_preface_and_settings", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33), "",
         "invalid HTTP version parsed (found HTTP2 preface)"},
        bad("almost_the_preface", "PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n", version),
    };
}

// Heads that are served, closing after the answer.
std::vector<HeadCase> accepted_cases()
{
    // The summary's last number is the field count after parsing. Two equal Content-Length fields
    // plus Connection give 3, so the repeat is accepted but not merged.
    auto ok = [](std::string name, std::string request, std::string_view summary) {
        return HeadCase{std::move(name), std::move(request), served(summary), "closed"};
    };
    return {
        ok("bare_lf_line_ends", "GET /x HTTP/1.1\nHost: a\nConnection: close\n\n", "GET 2 2"),
        ok("mixed_line_ends", "GET /x HTTP/1.1\r\nHost: a\nConnection: close\r\n\n", "GET 2 2"),
        ok("empty_lines_before_the_head", "\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET 1 1"),
        ok("equal_lengths_repeated", "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
           "GET 1 3"),
    };
}

// Takes the table by value so that the coroutine owns the cases while it is suspended. A piece of
// npos stands for the whole request at once.
asio::awaitable<void> check_cases(std::vector<HeadCase> cases, std::size_t piece)
{
    HeadSummary service;
    auto server = co_await ServerUnderTest::start(service);
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One service and one server handle the whole table, so calls are measured as a difference
        // for each case.
        int calls_before = *service.calls;
        Exchange exchange = co_await exchange_until_close(*server, c.request, piece);
        EXPECT_EQ(exchange.wire, c.wire);
        EXPECT_EQ(exchange.end, c.end);
        // A refused head must not reach the service at all; a served one must reach it exactly
        // once.
        EXPECT_EQ(*service.calls - calls_before, c.end == "closed" ? 1 : 0);
    }
}

TEST(RequestHead, MalformedHeadsGetTheAutomaticAnswer) { run_bounded(check_cases(malformed_cases(), std::string::npos)); }
// Byte by byte, the HTTP/2 preface shows an empty line after 18 bytes, six before its end. The
// expected result is still an empty wire, so a 400 sent at that point would fail the test.
TEST(RequestHead, MalformedHeadsByteByByte) { run_bounded(check_cases(malformed_cases(), 1)); }
TEST(RequestHead, TolerantHeadsAreServed) { run_bounded(check_cases(accepted_cases(), std::string::npos)); }
TEST(RequestHead, TolerantHeadsByteByByte) { run_bounded(check_cases(accepted_cases(), 1)); }

// The leading slash counts towards the length, hence one 't' fewer. The length must be at least 1,
// or the subtraction wraps around.
std::string with_target_length(std::size_t length)
{
    return "GET /" + std::string(length - 1, 't') + " HTTP/1.1\r\nConnection: close\r\n\r\n";
}

// Connection is the first of the fields, so the loop starts at 1: a count of 3 gives Connection,
// X-Field-1 and X-Field-2.
std::string with_field_count(std::size_t count)
{
    std::string head = "GET / HTTP/1.1\r\nConnection: close\r\n";
    for (std::size_t i = 1; i < count; ++i) {
        head += "X-Field-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    }
    return head + "\r\n";
}

// A complete head of exactly `size` bytes, filled out by one long field value.
std::string with_head_size(std::size_t size)
{
    std::string head = "GET / HTTP/1.1\r\nConnection: close\r\nX-Fill: ";
    // The 4 leaves room for the closing "\r\n\r\n". The text so far is 43 bytes, so a size of 100
    // takes 53 fill bytes; a size below 47 would wrap around.
    head.append(size - head.size() - 4, 'f');
    return head + "\r\n\r\n";
}

// Each limit is tried exactly at its value, where the head is served, and one above, where it is
// refused. The "100" in the summary is written out, so it has to follow a change of
// MAX_HEADER_FIELDS.
std::vector<HeadCase> limit_cases()
{
    const std::string target = std::to_string(MAX_TARGET_LENGTH);
    return {
        {"target_at_the_limit", with_target_length(MAX_TARGET_LENGTH), served("GET " + target + " 1"), "closed"},
        {"target_over_the_limit", with_target_length(MAX_TARGET_LENGTH + 1),
         automatic_answer("HTTP/1.1 414 URI Too Long"), "URI too long"},
        {"fields_at_the_limit", with_field_count(MAX_HEADER_FIELDS), served("GET 1 100"), "closed"},
        {"fields_over_the_limit", with_field_count(MAX_HEADER_FIELDS + 1),
         automatic_answer("HTTP/1.1 431 Request Header Fields Too Large"), "message head is too large"},
        {"head_filling_the_buffer", with_head_size(READ_BUFFER_MAX), served("GET 1 2"), "closed"},
        {"head_one_over_the_buffer", with_head_size(READ_BUFFER_MAX + 1),
         automatic_answer("HTTP/1.1 431 Request Header Fields Too Large"), "message head is too large"},
    };
}

TEST(RequestHead, LimitsWhole) { run_bounded(check_cases(limit_cases(), std::string::npos)); }
// 1,000-byte pieces: about 400 reads for the largest heads, and the head is still scanned once.
TEST(RequestHead, LimitsInPieces) { run_bounded(check_cases(limit_cases(), 1000)); }

// Without an empty line the head is too large once the buffer is full, and not a byte before.
asio::awaitable<void> unfinished_head_is_refused_at_the_buffer_limit()
{
    HeadSummary service;
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
    // Stops one byte short of a full buffer, with the field line still open.
    head.append(READ_BUFFER_MAX - 1 - head.size(), 'f');
    co_await write_text(client, head);
    // Gives the server time to take in what was sent; without the wait, the two checks below could
    // pass merely because nothing had been read yet.
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client.available(), 0u);
    EXPECT_TRUE(server->ends().empty());

    // This byte fills the buffer without ending the head, which is what triggers the refusal.
    co_await write_text(client, "f");
    EXPECT_EQ(masked_dates(co_await read_to_end(client)),
              automatic_answer("HTTP/1.1 431 Request Header Fields Too Large"));
    co_await server->wait_for_ends(1);
    EXPECT_EQ(end_text(server->ends()[0]), "message head is too large");
    EXPECT_EQ(*service.calls, 0);
}

TEST(RequestHead, UnfinishedHeadIsRefusedAtTheBufferLimit)
{
    run_bounded(unfinished_head_is_refused_at_the_buffer_limit());
}

// The search for a head's end resumes where it stopped: fed a byte at a time, a head
// of the largest size costs one pass, not one pass per byte (which would take minutes).
asio::awaitable<void> head_end_search_resumes()
{
    std::string head = with_head_size(READ_BUFFER_MAX);
    std::string_view text = head;
    // Carried from call to call: it holds the progress of the search, so it must start at 0 for
    // each new text.
    std::size_t scanned = 0;
    std::optional<std::size_t> end;
    std::size_t fed = 1;
    for (; fed <= text.size() && !end; ++fed) {
        end = find_head_end(text.substr(0, fed), scanned);
    }
    // The loop increments once more after the successful call, hence the minus one. This check
    // alone would also pass if no end were found, since the loop then stops at the same count; the
    // next one rules that out.
    EXPECT_EQ(fed - 1, text.size());
    EXPECT_EQ(end, text.size());

    // The same with bare LF line ends, cut just inside the final line end.
    std::size_t bare_scanned = 0;
    // 23 bytes end after the LF of the Host line. The 24th is the empty line's LF, so the resumed
    // search must still recognise the pair across the cut.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: a\n", bare_scanned), std::nullopt);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost: a\n\n", bare_scanned), 24u);
    // Nothing here awaits, so this statement is what makes the function a coroutine and gives
    // run_bounded an awaitable to run.
    co_return;
}

TEST(RequestHead, HeadEndSearchResumes) { run_bounded(head_end_search_resumes()); }

// Names are stored in lower case, values byte for byte, and each name's written form is recorded in order.
asio::awaitable<void> records_received_name_forms()
{
    struct Seen {
        RequestHead head;
        NameForms forms;
    };
    // Shared between the test and the recorder, so what the service stores can be examined after
    // the exchange is over.
    auto seen = std::make_shared<Seen>();
    struct Recorder {
        std::shared_ptr<Seen> seen;
        asio::awaitable<Response> operator()(Request request) const
        {
            seen->head = std::move(request.head);
            seen->forms = std::move(request.name_forms);
            co_return text_response(204, "");
        }
    };
    Recorder recorder{seen};
    auto server = co_await ServerUnderTest::start(recorder);
    Exchange exchange = co_await exchange_until_close(
        *server, "GET http://a.test/p?q HTTP/1.1\r\nHOST: a.test\r\nX-Mixed: One \r\nx-mixed:two\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(exchange.end, "closed");

    const RequestHead& head = seen->head;
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "http://a.test/p?q");
    EXPECT_EQ(head.version, HttpVersion::Http11);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const HeaderField& field : head.headers) {
        fields.emplace_back(field.name, field.value);
    }
    // Order and repeats are part of the comparison. The space after "One" is dropped, and "two" is
    // found although no space follows its colon.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"host", "a.test"}, {"x-mixed", "One"}, {"x-mixed", "two"}, {"connection", "close"}};
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(seen->forms.form_of("host", 0), "HOST");
    EXPECT_EQ(seen->forms.form_of("x-mixed", 0), "X-Mixed");
    EXPECT_EQ(seen->forms.form_of("x-mixed", 1), "x-mixed");
    // The index counts occurrences of one name from 0, so a third x-mixed has no recorded form.
    EXPECT_EQ(seen->forms.form_of("x-mixed", 2), std::nullopt);
}

TEST(RequestHead, RecordsReceivedNameForms) { run_bounded(records_received_name_forms()); }

}  // namespace
}  // namespace proxy
