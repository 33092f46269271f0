/*
 * Checks the exact bytes a server writes for a scripted response and whether the connection then
 * goes on. A table pairs a first request and a response with the expected wire text and end of
 * connection. For a case, responses_are_framed starts a server around ScriptedService, sends the
 * first request with END_REQUEST right behind it, reads until the connection closes, and compares.
 * The answer to END_REQUEST, or its absence, shows whether the connection persisted. A separate
 * test covers a response that brings its own Date.
 */
#include "intake/response_head.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "intake/http_wire.hpp"
#include "intake/scripted_body.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

struct ResponseSpec {
    unsigned status = 200;
    std::optional<std::string> reason;
    HttpVersion version = HttpVersion::Http11;
    // An ordered list rather than a map, so that a case can repeat a name, as with the two
    // set-cookie or the two content-length fields.
    std::vector<std::pair<std::string, std::string>> fields;  // lower-case names
    BodyScript body;
};

// Answers "/end" with 204 and every other request with the scripted response.
struct ScriptedService {
    ResponseSpec spec;

    asio::awaitable<Response> operator()(Request request) const
    {
        if (request.head.target == "/end") {
            co_return proxy_response(204, ProxyBody::empty());
        }
        // The script is copied, since the operator is const and the spec must stay whole for a
        // further call.
        Response response = proxy_response(spec.status, scripted_body(spec.body));
        response.head.reason = spec.reason;
        response.head.version = spec.version;
        // Appended one by one, so repeated names reach the server as separate fields in the order
        // given.
        for (const auto& [name, value] : spec.fields) {
            response.head.headers.append(name, value);
        }
        co_return response;
    }
};

// Its Connection: close makes the server end a connection that has persisted so far; otherwise
// reading until the close would not finish.
constexpr std::string_view END_REQUEST{"GET /end HTTP/1.1\r\nConnection: close\r\n\r\n"};
// What follows the first response when the connection persists. The 204 has no Content-Length, and
// the asterisk stands for the masked Date value.
constexpr std::string_view END_ANSWER{"HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: *\r\n\r\n"};
constexpr std::string_view GET{"GET /first HTTP/1.1\r\n\r\n"};

struct FramingCase {
    std::string name;
    std::string request;  // the first request, with END_REQUEST pipelined behind it
    ResponseSpec response;
    std::string wire;     // the first response on the wire, Date masked
    bool closes = false;  // the connection ends after it: END_REQUEST is never answered
    // How the server's side reports the end. It is separate from closes: an HTTP/1.0 client's
    // connection can end early and still be "closed", while a failing body gives an error text.
    std::string end = "closed";
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a case instead of the
// struct's raw bytes.
void PrintTo(const FramingCase& c, std::ostream* out)
{
    *out << c.name;
}

// A script whose declared size is the sum of its frames: {"hel", "lo"} declares 3 + 2 = 5, and no
// frames declare 0, which is still a known size.
BodyScript exact(std::vector<std::string> frames)
{
    std::uint64_t size = 0;
    for (const std::string& frame : frames) {
        size += frame.size();
    }
    return {std::move(frames), false, size};
}

// A script with no declared size. Without frames the body is at its end from the start, yet its
// size hint stays empty, and the table then expects a chunked response that holds just the last
// chunk.
BodyScript unknown(std::vector<std::string> frames)
{
    return {std::move(frames), false, std::nullopt};
}

// Frames map one to one to chunks: "hel" and "lo" of unknown size give 3, hel, 2, lo and the
// closing 0 chunk. If the body fails, that 0 chunk is missing and the connection ends, so a client
// can tell that the body was cut short. Where either side speaks HTTP/1.0 there is no chunking,
// and a body of unknown size ends with the connection, even if the client asked for keep-alive.
std::vector<FramingCase> framing_cases()
{
    const std::string g(GET);
    // An empty expected wire means that the server writes nothing and reports an error, as for a
    // length next to a coding, a repeated length or a status below 100. A 1xx status becomes an
    // empty 500 instead. For HEAD, a known size of 5 is announced as Content-Length: 5 without the
    // body, while a size of 0 is left out.
    return {
        {"names_in_title_case", g,
         {200, {}, HttpVersion::Http11,
          {{"etag", "\"v1\""}, {"www-authenticate", "Basic"}, {"x-request-id", "7"}, {"set-cookie", "a=1"},
           {"set-cookie", "b=2"}},
          exact({"hi"})},
         "HTTP/1.1 200 OK\r\nEtag: \"v1\"\r\nWww-Authenticate: Basic\r\nX-Request-Id: 7\r\nSet-Cookie: a=1\r\n"
         "Set-Cookie: b=2\r\nContent-Length: 2\r\nDate: *\r\n\r\nhi"},
        {"own_reason", g, {200, "Fine", HttpVersion::Http11, {}, exact({})},
         "HTTP/1.1 200 Fine\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
        {"own_reason_for_unregistered_code", g, {299, "Custom", HttpVersion::Http11, {}, exact({})},
         "HTTP/1.1 299 Custom\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
        {"standard_reason", g, {404, {}, HttpVersion::Http11, {}, exact({})},
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
        {"no_reason_for_unregistered_code", g, {299, {}, HttpVersion::Http11, {}, exact({})},
         "HTTP/1.1 299 <none>\r\nContent-Length: 0\r\nDate: *\r\n\r\n"},
        {"head_with_exact_size", "HEAD /first HTTP/1.1\r\n\r\n", {200, {}, HttpVersion::Http11, {}, exact({"hello"})},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\n"},
        {"head_with_zero_size", "HEAD /first HTTP/1.1\r\n\r\n", {200, {}, HttpVersion::Http11, {}, exact({})},
         "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n"},
        {"head_with_coding", "HEAD /first HTTP/1.1\r\n\r\n",
         {200, {}, HttpVersion::Http11, {{"transfer-encoding", "chunked"}}, unknown({"hello"})},
         "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n"},
        {"status_204_with_coding", g,
         {204, {}, HttpVersion::Http11, {{"transfer-encoding", "chunked"}}, unknown({})},
         "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
        {"status_304_keeps_its_length", g,
         {304, {}, HttpVersion::Http11, {{"content-length", "10"}}, unknown({})},
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nDate: *\r\n\r\n"},
        {"length_given", g, {200, {}, HttpVersion::Http11, {{"content-length", "5"}}, unknown({"hel", "lo"})},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello"},
        {"coding_given_gets_chunked_appended", g,
         {200, {}, HttpVersion::Http11, {{"transfer-encoding", "gzip"}}, unknown({"ab", "c"})},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nDate: *\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"},
        {"coding_given_chunked_wins_over_size", g,
         {200, {}, HttpVersion::Http11, {{"transfer-encoding", "chunked"}}, exact({"abc"})},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"coding_dropped_on_http_1_0_response", g,
         {200, {}, HttpVersion::Http10, {{"transfer-encoding", "chunked"}}, exact({"abc"})},
         "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nDate: *\r\n\r\nabc"},
        {"exact_size_gives_length", g, {200, {}, HttpVersion::Http11, {}, exact({"hel", "lo"})},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello"},
        {"unknown_size_is_chunked", g, {200, {}, HttpVersion::Http11, {}, unknown({"hel", "lo"})},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
        {"unknown_size_empty_is_chunked", g, {200, {}, HttpVersion::Http11, {}, unknown({})},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n0\r\n\r\n"},
        {"unknown_size_to_http_1_0_client", "GET /first HTTP/1.0\r\n\r\n",
         {200, {}, HttpVersion::Http11, {}, unknown({"hel", "lo"})}, "HTTP/1.0 200 OK\r\nDate: *\r\n\r\nhello", true},
        {"unknown_size_to_http_1_0_keep_alive_client", "GET /first HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {200, {}, HttpVersion::Http11, {}, unknown({"hel", "lo"})}, "HTTP/1.0 200 OK\r\nDate: *\r\n\r\nhello", true},
        {"http_1_0_response_to_http_1_1_client", g, {200, {}, HttpVersion::Http10, {}, unknown({"hel", "lo"})},
         "HTTP/1.0 200 OK\r\nDate: *\r\n\r\nhello", true},
        {"response_says_close", g, {200, {}, HttpVersion::Http11, {{"connection", "close"}}, exact({"x"})},
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nDate: *\r\n\r\nx", true},
        {"response_says_close_to_http_1_0_keep_alive_client", "GET /first HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         {200, {}, HttpVersion::Http11, {{"connection", "close"}}, exact({"x"})},
         "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 1\r\nDate: *\r\n\r\nx", true},
        {"length_and_coding", g,
         {200, {}, HttpVersion::Http11, {{"content-length", "5"}, {"transfer-encoding", "chunked"}}, exact({"hello"})},
         "", true, "user sent unexpected header"},
        // What the upstream client also refuses to relay, so that no origin answer meets it here.
        {"length_list", g, {200, {}, HttpVersion::Http11, {{"content-length", "5, 5"}}, exact({"hello"})}, "", true,
         "user sent unexpected header"},
        {"length_twice", g,
         {200, {}, HttpVersion::Http11, {{"content-length", "5"}, {"content-length", "5"}}, exact({"hello"})}, "",
         true, "user sent unexpected header"},
        {"status_below_100", g, {42, {}, HttpVersion::Http11, {}, exact({})}, "", true, "user sent unexpected header"},
        {"chunked_not_last", g, {200, {}, HttpVersion::Http11, {{"transfer-encoding", "chunked, gzip"}}, unknown({})},
         "", true, "user sent unexpected header"},
        {"codings_in_two_fields_joined", g,
         {200, {}, HttpVersion::Http11, {{"transfer-encoding", "gzip"}, {"x-a", "1"}, {"transfer-encoding", ", br,"}},
          unknown({"ab"})},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, br, chunked\r\nX-A: 1\r\nDate: *\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
        {"informational", g, {103, {}, HttpVersion::Http11, {{"link", "</a>"}}, exact({})},
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true,
         "response has 1xx status code, not supported by server"},
        {"chunked_body_fails", g, {200, {}, HttpVersion::Http11, {}, {{"hel", "lo"}, true, std::nullopt}},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n", true,
         "error from user's Body stream"},
        {"sized_body_fails", g, {200, {}, HttpVersion::Http11, {}, {{"hello"}, true, 10}},
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n\r\nhello", true, "error from user's Body stream"},
        {"body_ends_short_of_its_length", g,
         {200, {}, HttpVersion::Http11, {{"content-length", "10"}}, unknown({"hello"})},
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n\r\nhello", true, "error from user's Body stream"},
    };
}

asio::awaitable<void> responses_are_framed(FramingCase c)
{
    ScriptedService service{c.response};
    auto server = co_await ServerUnderTest::start(service);
    Exchange exchange = co_await exchange_until_close(*server, c.request + std::string(END_REQUEST));
    // For a case that closes, the first response must be the whole wire text, so a stray answer to
    // END_REQUEST fails here too.
    EXPECT_EQ(exchange.wire, c.wire + (c.closes ? "" : std::string(END_ANSWER)));
    EXPECT_EQ(exchange.end, c.end);
}

class ResponseFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ResponseFraming, OnTheWire) { run_bounded(responses_are_framed(GetParam())); }

// The case names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseFraming, ::testing::ValuesIn(framing_cases()),
                         [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// A Date of the response's own is kept, and no second one is added.
asio::awaitable<void> own_date_is_kept()
{
    ScriptedService service{{200, {}, HttpVersion::Http11, {{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, exact({})}};
    auto server = co_await ServerUnderTest::start(service);
    auto client = co_await server->connect();
    co_await write_text(client, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Compared unmasked, because masking would hide a replaced value. The response's Date keeps
    // its place ahead of the fields the server adds.
    EXPECT_EQ(co_await read_to_end(client),
              "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseHead, OwnDateIsKept) { run_bounded(own_date_is_kept()); }

}  // namespace
}  // namespace proxy
