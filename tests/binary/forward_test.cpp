// Plain requests forwarded by the real executable, as ordinary clients make them:
// curl and Python's urllib set to use the proxy, a scripted origin on loopback that
// records the bytes it receives and answers fixed bytes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "binary/child_process.hpp"
#include "support/loopback.hpp"
#include "support/origin.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

// Waited for, newline included, before a client is started: the proxy prints it once it can take
// connections, so an earlier client could be refused.
constexpr std::string_view LISTENING_LINE{"listening on http://0.0.0.0:18000\n"};
constexpr std::string_view PROXY_URL{"http://127.0.0.1:18000"};
// Carries a query, so a proxy that cut the target at the question mark would fail the comparison
// at the origin.
constexpr std::string_view PATH{"/items/7?view=full"};
// Over several reads and frames on every hop, under curl's 1 MiB threshold for Expect.
constexpr std::size_t BODY_SIZE{256 * 1024};
constexpr std::size_t UPLOAD_SIZE{96 * 1024};

// Built on the first call and kept for the whole run, so the origin's answers and the tests'
// expectations compare against the same 262144 bytes.
const std::string& response_body()
{
    static const std::string body = pattern_body(BODY_SIZE);
    return body;
}

const std::string& upload_body()
{
    // 98303 pattern bytes and a newline make 98304. The newline at the end shows a client or proxy
    // that trims line ends from a body. The pattern starts from a fixed seed, so the bytes are the
    // same on each run.
    static const std::string body = pattern_body(UPLOAD_SIZE).substr(0, UPLOAD_SIZE - 1) + "\n";
    return body;
}

// Title-cased names and a Date of its own: the proxy then has nothing to add or
// respell, so the client must see these bytes exactly.
std::string origin_head(std::string_view method)
{
    std::string status = method == "POST" ? "201 Created" : "200 OK";
    // The length is that of the full body for HEAD too, where no body follows: 256 * 1024 gives
    // "Content-Length: 262144".
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/octet-stream\r\nX-Origin-Id: 42\r\n"
           "Date: Thu, 24 Dec 2026 20:00:00 GMT\r\nContent-Length: " +
           std::to_string(BODY_SIZE) + "\r\n\r\n";
}

// Used on both sides: the origin sends this and the curl test expects it on standard output. HEAD
// must stop after the head, since body bytes there would be read as the start of the next response
// on the connection.
std::string origin_response(std::string_view method)
{
    return method == "HEAD" ? origin_head(method) : origin_head(method) + response_body();
}

// Answers one request after another on the same connection, which lets the proxy keep it and use
// it again. The coroutine holds its own shared_ptr, so the connection outlives the caller's
// reference; an empty request ends the loop.
asio::awaitable<void> answer_by_method(std::shared_ptr<OriginConnection> connection)
{
    for (;;) {
        std::string request = co_await connection->read_request();
        if (request.empty()) {
            co_return;
        }
        // The method is all before the first space: "POST http..." or "POST /items..." both give
        // "POST".
        co_await connection->write(origin_response(request.substr(0, request.find(' '))));
    }
}

// The upload as a file for the client to send, named after this process.
std::string write_upload_file(std::string_view client)
{
    // The client's name keeps the curl and urllib tests from sharing a file, and the process id
    // keeps two test runs apart. The caller removes the file.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("forward-test-" + std::string(client) + "-" + std::to_string(::getpid()) + ".bin"))
                           .string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // A failed EXPECT only records the failure and goes on, so the null check below is still
    // needed before writing.
    EXPECT_NE(file, nullptr) << path;
    if (file != nullptr) {
        std::fwrite(upload_body().data(), 1, upload_body().size(), file);
        std::fclose(file);
    }
    return path;
}

// What a forwarding test needs, kept alive together. ProxyProcess can be neither copied nor moved,
// so it sits behind a unique_ptr for Setup to be returned by value; when Setup goes, the proxy
// process is killed.
struct Setup {
    std::unique_ptr<ProxyProcess> proxy;
    std::shared_ptr<ScriptedOrigin> origin;
    std::string url;
};

asio::awaitable<Setup> start_proxy_and_origin()
{
    Setup setup;
    setup.proxy = std::make_unique<ProxyProcess>();
    // An ASSERT would not compile here, as its plain return is not allowed in a coroutine. After a
    // failed EXPECT the setup is still completed and returned, and the test goes on to fail at its
    // requests.
    EXPECT_TRUE(co_await setup.proxy->wait_for_out(LISTENING_LINE));
    setup.origin = co_await ScriptedOrigin::start(answer_by_method);
    setup.url = "http://" + setup.origin->authority() + std::string(PATH);
    co_return setup;
}

// What the client wrote, as the origin must receive it: the request line in origin
// form, every other byte as the client sent it.
std::string in_origin_form(std::string request, const std::string& authority)
{
    // The leading space ties the match to the target in the request line; without it, the same URL
    // inside a field value could match first.
    std::string absolute = " http://" + authority;
    std::size_t at = request.find(absolute);
    // Fails when the URL is missing, since npos is greater than any position, and also when it
    // first turns up after the request line.
    EXPECT_LT(at, request.find("\r\n")) << "not in absolute form: " << request.substr(0, request.find("\r\n"));
    if (at != std::string::npos) {
        request.erase(at + 1, absolute.size() - 1);
    }
    return request;
}

// The head curl wrote, from its verbose lines ("> " and the line as sent).
std::string head_curl_sent(const std::string& verbose)
{
    std::string head;
    std::size_t at = 0;
    bool in_head = false;
    while (at < verbose.size()) {
        std::size_t end = verbose.find('\n', at);
        std::string line = verbose.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A last line without a newline moves the position to the end of the text, which ends the
        // loop.
        at = end == std::string::npos ? verbose.size() : end + 1;
        // The carriage return is taken off here and put back below, so the rebuilt head has
        // exactly one per line whether or not curl printed it.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.starts_with("> ") || line == ">") {
            in_head = true;
            // The min covers a bare ">", which is shorter than the two-character prefix: substr(1)
            // is then empty, where substr(2) would throw.
            head += line.substr(std::min<std::size_t>(2, line.size())) + "\r\n";
            // Nothing after the prefix means the empty line that closes the head. It has already
            // been added, so the result ends in "\r\n\r\n" and a body can be appended directly.
            if (line.size() <= 2) {
                break;
            }
        } else if (in_head) {
            // Any other kind of line after the head has begun ends it, so a later request in the
            // same output is never mixed in.
            break;
        }
    }
    return head;
}

// Puts the fixed options before the caller's. With -s and -S curl shows no progress meter but
// still reports errors, which the tests print when a run fails.
std::vector<std::string> curl_through_proxy(std::vector<std::string> arguments)
{
    // --noproxy "" keeps a NO_PROXY of the environment from sending loopback around the proxy.
    std::vector<std::string> words{"curl", "-s", "-S", "--max-time", "20", "--noproxy", "", "-x", std::string(PROXY_URL)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

struct CurlCase {
    std::string_view name;
    std::string_view method;
    std::vector<std::string> arguments;  // besides the URL
    // Set when the request has a body. curl's verbose lines show only the head, so the test must
    // add the body itself before comparing.
    bool uploads = false;
};

// Compares raw bytes in both directions: curl's standard output with what the origin sent, and the
// origin's record with what curl says it wrote, its request line turned into origin form.
asio::awaitable<void> curl_requests_reach_the_origin_and_back()
{
    Setup setup = co_await start_proxy_and_origin();
    const std::string upload_path = write_upload_file("curl");
    // With -i and -I the response head is printed too, so standard output is the whole response.
    // --data-binary sends the file unaltered, where plain -d would strip its newlines; the
    // explicit Content-Type replaces curl's form default.
    const CurlCase CASES[] = {
        {"get", "GET", {"-i"}},
        {"post", "POST", {"-i", "--data-binary", "@" + upload_path, "-H", "Content-Type: application/octet-stream"}, true},
        {"head", "HEAD", {"-I"}},
    };
    // Requests recorded before the current case. It is read again from the origin after each case,
    // so one surplus or missing request does not fail the cases that follow.
    std::size_t seen = 0;
    for (const CurlCase& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        // -v makes curl print the head it sends, which head_curl_sent reads back; the extra field
        // shows that one the proxy has no use for still gets through.
        for (std::string word : {"-v", "-H", "X-Request-Id: 7"}) {
            arguments.push_back(std::move(word));
        }
        arguments.push_back(setup.url);
        CommandResult curl = co_await run_command(curl_through_proxy(arguments));
        EXPECT_EQ(curl.status, 0) << curl.err;
        // EXPECT_TRUE on a comparison, not EXPECT_EQ, so a mismatch prints the head alone and not
        // 256 KiB of binary.
        EXPECT_TRUE(curl.out == origin_response(c.method)) << curl.out.substr(0, curl.out.find("\r\n\r\n"));

        std::string sent = head_curl_sent(curl.err);
        EXPECT_TRUE(sent.starts_with(std::string(c.method) + " http://")) << sent;
        EXPECT_NE(sent.find("\r\nHost: " + setup.origin->authority() + "\r\n"), std::string::npos) << sent;
        EXPECT_NE(sent.find("\r\nUser-Agent: curl/"), std::string::npos) << sent;
        EXPECT_NE(sent.find("\r\nX-Request-Id: 7\r\n"), std::string::npos) << sent;
        if (c.uploads) {
            sent += upload_body();
        }
        EXPECT_EQ(setup.origin->requests().size(), seen + 1);
        // Guards back(), which must not be called on an empty list, and keeps a stray request from
        // being compared.
        if (setup.origin->requests().size() == seen + 1) {
            const std::string& received = setup.origin->requests().back().second;
            // The whole request must match, so a field that the proxy added, removed, reordered or
            // respelled fails here.
            EXPECT_TRUE(received == in_origin_form(sent, setup.origin->authority()))
                << "sent:\n" << sent.substr(0, sent.find("\r\n\r\n")) << "\nreceived:\n"
                << received.substr(0, received.find("\r\n\r\n"));
        }
        seen = setup.origin->requests().size();
    }
    std::remove(upload_path.c_str());
    // Successful forwarding must leave nothing on standard error.
    EXPECT_EQ(setup.proxy->err(), "");
}

TEST(Forwarding, CurlRequestsReachTheOriginAndBack) { run_bounded(curl_requests_reach_the_origin_and_back(), 60s); }

// Prints the status line, the fields as urllib parsed them one per line, an empty
// line, then the body and every byte that http.client sent, each in hex on a line.
constexpr std::string_view URLLIB_SCRIPT{R"(
import http.client, os, sys, urllib.request
for name in ('no_proxy', 'NO_PROXY'):
    os.environ.pop(name, None)
url, method, upload = sys.argv[1], sys.argv[2], sys.argv[3]
sent = bytearray()
plain_send = http.client.HTTPConnection.send
def recording_send(self, data):
    sent.extend(data)
    return plain_send(self, data)
http.client.HTTPConnection.send = recording_send
data = open(upload, 'rb').read() if upload != '-' else None
opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': 'http://127.0.0.1:18000'}))
out = sys.stdout.buffer
with opener.open(urllib.request.Request(url, data=data, method=method), timeout=20) as reply:
    out.write(b'%d %s\n' % (reply.status, reply.reason.encode('latin-1')))
    for name, value in reply.getheaders():
        out.write(name.encode('latin-1') + b': ' + value.encode('latin-1') + b'\n')
    body = reply.read()
out.write(b'\n' + body.hex().encode() + b'\n' + bytes(sent).hex().encode() + b'\n')
)"};

std::string from_hex(std::string_view hex)
{
    std::string bytes;
    // Takes two digits at a time, "4745" giving "GE". A single character left over is ignored,
    // which is how the newline at the end of the script's last line drops out.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

struct UrllibReply {
    std::string head;  // status line and fields, one per line, as urllib parsed them
    std::string body;
    std::string sent;
};

// Splits at the first empty line, then at the next newline. The hex keeps newlines in the body
// from being taken for separators. From "200 OK\nA: b\n\n6869\n4745\n" come the head "200 OK\nA:
// b\n", the body "hi" and the sent bytes "GE". Without an empty line all three stay empty and the
// caller's checks fail.
UrllibReply parse_urllib_output(const std::string& out)
{
    UrllibReply reply;
    std::size_t head_end = out.find("\n\n");
    if (head_end == std::string::npos) {
        return reply;
    }
    reply.head = out.substr(0, head_end + 1);
    std::size_t body_end = out.find('\n', head_end + 2);
    reply.body = from_hex(std::string_view(out).substr(head_end + 2, body_end - head_end - 2));
    reply.sent = from_hex(std::string_view(out).substr(body_end + 1));
    return reply;
}

// The head urllib must have read, in the lines it prints: the origin's status and
// fields, and, since urllib asks for the connection to close, the proxy's word that
// it will.
std::string expected_urllib_head(std::string_view method)
{
    std::string head = origin_head(method);
    std::size_t status_end = head.find("\r\n");
    // The 9 is the length of "HTTP/1.1 ": for "HTTP/1.1 200 OK" status_end is 15, and the 6
    // characters from position 9 are "200 OK".
    std::string lines = head.substr(std::string_view("HTTP/1.1 ").size(), status_end - 9) + "\n";
    for (std::size_t at = status_end + 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        // A line end right at the start of a line is the empty line that closes the head.
        if (end == at) {
            break;
        }
        lines += head.substr(at, end - at) + "\n";
        at = end + 2;
    }
    // The text is compared whole, so the proxy's field must also come after the origin's.
    return lines + "Connection: close\n";
}

asio::awaitable<void> urllib_requests_reach_the_origin_and_back()
{
    Setup setup = co_await start_proxy_and_origin();
    const std::string upload_path = write_upload_file("urllib");
    struct UrllibCase {
        std::string_view method;
        std::string upload;
    };
    // "-" tells the script that there is no upload.
    const UrllibCase CASES[] = {{"GET", "-"}, {"POST", upload_path}};
    for (const UrllibCase& c : CASES) {
        SCOPED_TRACE(c.method);
        std::size_t seen = setup.origin->requests().size();
        // The script sees the words after it as sys.argv[1] to [3]: URL, method and upload path.
        std::vector<std::string> words{"python3", "-c", std::string(URLLIB_SCRIPT), setup.url, std::string(c.method),
                                       c.upload};
        CommandResult python = co_await run_command(std::move(words));
        EXPECT_EQ(python.status, 0) << python.err;
        UrllibReply reply = parse_urllib_output(python.out);
        EXPECT_EQ(reply.head, expected_urllib_head(c.method));
        EXPECT_TRUE(reply.body == response_body()) << reply.body.size() << " bytes";
        EXPECT_TRUE(reply.sent.starts_with(std::string(c.method) + " http://")) << reply.sent;
        // Must hold for the POST and fail for the GET. The script records head and body as they
        // are sent, so nothing has to be added to them before the comparison below.
        EXPECT_EQ(c.upload != "-", reply.sent.ends_with(upload_body()));
        EXPECT_EQ(setup.origin->requests().size(), seen + 1);
        if (setup.origin->requests().size() == seen + 1) {
            const std::string& received = setup.origin->requests().back().second;
            EXPECT_TRUE(received == in_origin_form(reply.sent, setup.origin->authority()))
                << "sent:\n" << reply.sent.substr(0, reply.sent.find("\r\n\r\n")) << "\nreceived:\n"
                << received.substr(0, received.find("\r\n\r\n"));
        }
    }
    std::remove(upload_path.c_str());
    EXPECT_EQ(setup.proxy->err(), "");
}

TEST(Forwarding, UrllibRequestsReachTheOriginAndBack) { run_bounded(urllib_requests_reach_the_origin_and_back(), 60s); }

// Two URLs in one curl run share curl's connection to the proxy, and the proxy's
// pooled connection to the origin; a later curl run, on a new client connection,
// finds that same origin connection in the pool.
asio::awaitable<void> one_origin_connection_serves_in_turn()
{
    Setup setup = co_await start_proxy_and_origin();
    const std::string second = "http://" + setup.origin->authority() + "/second";
    // Braced lists are named before any co_await: g++ 12 mishandles them inside one.
    std::vector<std::string> both_urls{setup.url, second};
    std::vector<std::string> second_url{second};
    // Without -i curl writes only the bodies, one after the other: 2 * 262144 = 524288 bytes.
    CommandResult both = co_await run_command(curl_through_proxy(std::move(both_urls)));
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_TRUE(both.out == response_body() + response_body()) << both.out.size() << " bytes";
    CommandResult later = co_await run_command(curl_through_proxy(std::move(second_url)));
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_TRUE(later.out == response_body()) << later.out.size() << " bytes";

    // Counted at the origin, the one place where reuse shows: a fresh connection for any of the
    // three requests would make this 2 or more.
    EXPECT_EQ(setup.origin->accepts(), 1);
    const auto& requests = setup.origin->requests();
    EXPECT_EQ(requests.size(), 3u);
    const std::string_view LINES[] = {"GET /items/7?view=full HTTP/1.1\r\n", "GET /second HTTP/1.1\r\n",
                                      "GET /second HTTP/1.1\r\n"};
    // The bound keeps the index inside both the recorded requests and LINES, whichever is shorter,
    // as the size check above does not stop the test.
    for (std::size_t i = 0; i < std::min<std::size_t>(requests.size(), 3); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].first, 1);
        EXPECT_TRUE(requests[i].second.starts_with(LINES[i])) << requests[i].second;
    }
    EXPECT_EQ(setup.proxy->err(), "");
}

TEST(Forwarding, OneOriginConnectionServesInTurn) { run_bounded(one_origin_connection_serves_in_turn(), 60s); }

asio::awaitable<void> unreachable_origin_gets_502()
{
    ProxyProcess proxy;
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE));
    // A port that was just bound and closed again: nothing listens there.
    std::uint16_t port = 0;
    {
        // Port 0 lets the system choose a free port. The inner block closes the acceptor before
        // curl runs; left open, it would take the connection into its queue and no refusal would
        // come.
        tcp::acceptor closed(co_await asio::this_coro::executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = closed.local_endpoint().port();
    }
    std::vector<std::string> arguments{"-i", "http://127.0.0.1:" + std::to_string(port) + "/"};
    CommandResult curl = co_await run_command(curl_through_proxy(std::move(arguments)));
    // curl ends with 0 on a 502 because, without -f, an HTTP error status is not a failure to it.
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_TRUE(curl.out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << curl.out;
    EXPECT_TRUE(curl.out.ends_with("\r\n\r\nproxy error")) << curl.out;
    // The response and the error line travel separately, so curl can be done before the line is
    // readable.
    EXPECT_TRUE(co_await proxy.wait_for_err("\n")) << proxy.err();
    EXPECT_EQ(proxy.err(), "proxy error: client error (Connect)\n");
}

TEST(Forwarding, UnreachableOriginGets502) { run_bounded(unreachable_origin_gets_502()); }

// A WebSocket echo server (Python's websockets, Debian's own interpreter) and Node's
// http client, which asks the proxy for the switch and then speaks frames itself: one
// masked megabyte out, the echo back, compared byte for byte.
constexpr std::string_view WEBSOCKET_SCRIPT{R"(
import asyncio, sys
import websockets

async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)

async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        client = await asyncio.create_subprocess_exec("node", "-e", sys.argv[1], str(port))
        try:
            status = await asyncio.wait_for(client.wait(), 20)
        except asyncio.TimeoutError:
            client.kill()
            status = 99
    sys.exit(status)

asyncio.run(main())
)"};

// The 14-byte header is 2 bytes, an 8-byte length (marked by 127) and the 4-byte mask; the
// server's echo is unmasked, so its payload starts at 10. No extension is offered, so the echo
// comes back uncompressed. Adding i >> 12 makes each 4 KiB block of the payload differ, which
// exposes a moved block. The first echo bytes may arrive in head, hence the check before any data
// event. Each failure has its own exit code, 2 to 6.
constexpr std::string_view NODE_CLIENT{R"(
const http = require('http');
const crypto = require('crypto');
const port = process.argv[1];
const payload = Buffer.alloc(1 << 20);
for (let i = 0; i < payload.length; i++) payload[i] = (i * 7 + (i >> 12)) & 0xff;
const req = http.request({host: '127.0.0.1', port: 18000, path: `http://127.0.0.1:${port}/echo`,
  headers: {Host: `127.0.0.1:${port}`, Connection: 'Upgrade', Upgrade: 'websocket',
            'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': crypto.randomBytes(16).toString('base64')}});
req.on('upgrade', (res, socket, head) => {
  if (res.statusCode !== 101) { console.error('status ' + res.statusCode); process.exit(2); }
  const mask = crypto.randomBytes(4);
  const header = Buffer.alloc(14);
  header[0] = 0x82; header[1] = 0x80 | 127;
  header.writeBigUInt64BE(BigInt(payload.length), 2);
  mask.copy(header, 10);
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i & 3];
  socket.write(Buffer.concat([header, masked]));
  let got = head;
  const check = () => {
    if (got.length < 10) return;
    if (got[0] !== 0x82 || (got[1] & 0x7f) !== 127) { console.error('unexpected frame'); process.exit(3); }
    const length = Number(got.readBigUInt64BE(2));
    if (got.length < 10 + length) return;
    if (!got.subarray(10, 10 + length).equals(payload)) { console.error('echo differs'); process.exit(4); }
    console.log('echoed ' + length + ' bytes');
    socket.destroy();
    process.exit(0);
  };
  socket.on('data', (data) => { got = Buffer.concat([got, data]); check(); });
  check();
});
req.on('response', (res) => { console.error('no switch: ' + res.statusCode); process.exit(5); });
req.on('error', (e) => { console.error(e.message); process.exit(6); });
req.end();
)"};

asio::awaitable<void> a_websocket_switch_goes_through()
{
    ProxyProcess proxy;
    EXPECT_TRUE(co_await proxy.wait_for_out(LISTENING_LINE));
    // The Python script gets the Node program as its first argument and starts it with the echo
    // server's port. Node inherits standard output, so its line lands in run.out, and the script
    // ends with Node's status, or 99 when Node takes over 20 seconds.
    std::vector<std::string> words{"/usr/bin/python3", "-c", std::string(WEBSOCKET_SCRIPT), std::string(NODE_CLIENT)};
    CommandResult run = co_await run_command(std::move(words));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "echoed 1048576 bytes\n");
    EXPECT_EQ(proxy.err(), "");
}

TEST(Forwarding, AWebSocketSwitchGoesThrough) { run_bounded(a_websocket_switch_goes_through(), 60s); }

}  // namespace
}  // namespace proxy
