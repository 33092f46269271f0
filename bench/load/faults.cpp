/*
 * Provokes one fault after another at the proxy and checks after each that it still serves.
 * fault_loop walks the case table: inject plays a case on a connection of its own and returns an
 * empty text or what went wrong, then fresh_echo sends a checked request on a new connection. The
 * results go into tallies, whose entries match the table rows by index, so the vector needs at
 * least fault_case_count() entries before fault_loop or report_faults runs. Where the client is
 * the one that leaves, there is little for inject to judge, and the request that follows is the
 * real test.
 */
#include "load/faults.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "load/http_text.hpp"
#include "load/origins.hpp"
#include "load/settings.hpp"
#include "load/stream_bytes.hpp"
#include "load/wire.hpp"

namespace proxy::load {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Faults, each followed by a check of the proxy's service.
enum class Fault {
    // The numeric values of some faults go into the seeds used in inject, so inserting an
    // enumerator further up changes the bodies those cases send.
    OriginCutsBody,         // a Content-Length body broken off
    OriginCutsChunkedBody,  // a chunked body broken off
    OriginEndsAtOnce,       // the origin accepts and ends the connection at once
    ClientEndsMidHead,
    ClientEndsAfterHead,
    ClientEndsMidBody,
    ClientEndsMidChunkedBody,
    ClientEndsWaiting,
    ClientEndsMidResponse,
    OriginDropsKeptConnection,  // the check after it meets the dropped connection in the pool
    ClientPipelines,            // two requests in one write, both answers checked
    HeadThenEcho,               // an answer to HEAD carries a length but no body
    NoBodyStatuses,             // 204, and 304 with a length field
    CloseDelimitedAnswer,       // the origin's body ends with its connection
    Http10Client,               // an HTTP/1.0 request, answered in chunks by the origin
    ExpectContinue,             // Expect: 100-continue, the body sent after an interim answer or a pause
    InterimAnswers,             // the origin sends 100 and 103 before its answer
    OriginAnswersEarly,         // 413 on the head alone, while the body is still coming
    BodyAfterBadGateway,        // a 502 for a request with a body, then a request on the same connection
    ConnectRefused,             // CONNECT to a port that nothing listens on
    TunnelOriginEndsAtOnce,     // CONNECT to an origin that accepts and ends the connection
    TunnelClientEndsMidStream,  // the client ends a tunnel with data in flight both ways
};

// One row of the table. reset matters to the cases in which a side ends its connection; the others
// do not read it.
struct FaultCase {
    std::string_view name;
    Fault fault;
    bool reset;  // a reset (SO_LINGER 0) rather than a close
};

// A row's position is also its index in the tallies and a part of the seed of the check after it,
// so moving rows changes which bodies the checks send. A fault that can end in a close or a reset
// has a row for each.
const FaultCase FAULT_CASES[] = {
    {"origin closes mid-body (Content-Length)", Fault::OriginCutsBody, false},
    {"origin resets mid-body (Content-Length)", Fault::OriginCutsBody, true},
    {"origin closes mid-body (chunked)", Fault::OriginCutsChunkedBody, false},
    {"origin resets mid-body (chunked)", Fault::OriginCutsChunkedBody, true},
    {"origin accepts and closes at once", Fault::OriginEndsAtOnce, false},
    {"origin accepts and resets at once", Fault::OriginEndsAtOnce, true},
    {"client closes mid-head", Fault::ClientEndsMidHead, false},
    {"client resets mid-head", Fault::ClientEndsMidHead, true},
    {"client closes after the head", Fault::ClientEndsAfterHead, false},
    {"client resets after the head", Fault::ClientEndsAfterHead, true},
    {"client closes mid-body (Content-Length)", Fault::ClientEndsMidBody, false},
    {"client resets mid-body (Content-Length)", Fault::ClientEndsMidBody, true},
    {"client closes mid-body (chunked)", Fault::ClientEndsMidChunkedBody, false},
    {"client resets mid-body (chunked)", Fault::ClientEndsMidChunkedBody, true},
    {"client closes while waiting for the response", Fault::ClientEndsWaiting, false},
    {"client resets while waiting for the response", Fault::ClientEndsWaiting, true},
    {"client closes mid-response", Fault::ClientEndsMidResponse, false},
    {"client resets mid-response", Fault::ClientEndsMidResponse, true},
    {"origin closes a kept connection after its answer", Fault::OriginDropsKeptConnection, false},
    {"origin resets a kept connection after its answer", Fault::OriginDropsKeptConnection, true},
    {"client pipelines two requests", Fault::ClientPipelines, false},
    {"HEAD, then a request on the same connection", Fault::HeadThenEcho, false},
    {"204 and 304, then a request on the same connection", Fault::NoBodyStatuses, false},
    {"origin answers until its close", Fault::CloseDelimitedAnswer, false},
    {"HTTP/1.0 client, chunked origin answer", Fault::Http10Client, false},
    {"Expect: 100-continue", Fault::ExpectContinue, false},
    {"origin sends 100 and 103 before its answer", Fault::InterimAnswers, false},
    {"origin answers 413 before the body", Fault::OriginAnswersEarly, false},
    {"502 for a request with a body, then a request on the same connection", Fault::BodyAfterBadGateway, false},
    {"CONNECT to a refused port", Fault::ConnectRefused, false},
    {"CONNECT to an origin that closes at once", Fault::TunnelOriginEndsAtOnce, false},
    {"CONNECT to an origin that resets at once", Fault::TunnelOriginEndsAtOnce, true},
    {"client closes a tunnel mid-stream", Fault::TunnelClientEndsMidStream, false},
    {"client resets a tunnel mid-stream", Fault::TunnelClientEndsMidStream, true},
};

// Two echoed requests written at once; an empty text when both answers are right.
asio::awaitable<std::string> pipelined_pair(Wire& wire, const std::string& authority, std::uint64_t seed)
{
    // The two bodies lie one behind the other in the sent buffer, so their sizes together, at most
    // 39,998 bytes, must fit into it. Either may be empty.
    ClientBuffers buffers;
    Random random{seed};
    std::size_t sizes[2] = {static_cast<std::size_t>(random.below(20'000)), static_cast<std::size_t>(random.below(20'000))};
    random.fill(buffers.sent.data(), sizes[0] + sizes[1]);
    std::string heads[2];
    for (int i = 0; i < 2; ++i) {
        // The two requests ask for different reply framings, so the reader has to find the end of
        // the first answer correctly to meet the second.
        heads[i] = request_head("POST", authority, i == 0 ? "/echo" : "/echo?chunked",
                                "Content-Length: " + std::to_string(sizes[i]) + "\r\n");
    }
    std::array<asio::const_buffer, 4> parts{asio::buffer(heads[0]), asio::buffer(buffers.sent.data(), sizes[0]),
                                            asio::buffer(heads[1]), asio::buffer(buffers.sent.data() + sizes[0], sizes[1])};
    auto [ec, n] = co_await asio::async_write(wire.socket(), parts, use_nothrow);
    if (ec) {
        co_return "sending: " + ec.message();
    }
    // Points at the body of the request whose answer is due. With sizes 7000 and 300, the second
    // comparison starts at offset 7000. Answers in the wrong order show up as differing bodies.
    const char* body = buffers.sent.data();
    for (int i = 0; i < 2; ++i) {
        // Both answers must be read through the same wire, which may hold the start of the second
        // after reading the first.
        Reply reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        if (reply.status != 200 || reply.failure) {
            co_return "answer " + std::to_string(i + 1) + ": status " + std::to_string(reply.status) + " " +
                      reply.failure.message();
        }
        auto hash = field_value(reply.head, "x-body-hash");
        if (!hash || *hash != hex(hash_of(body, sizes[i])) || reply.body_size != sizes[i] ||
            std::memcmp(buffers.received.data(), body, sizes[i]) != 0) {
            co_return "answer " + std::to_string(i + 1) + " differs from its request";
        }
        body += sizes[i];
    }
    co_return std::string();
}

// Runs the fault; an empty text when the proxy behaved as it should.
asio::awaitable<std::string> inject(const FaultCase& c, const Targets& targets)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto ec = co_await connect_socket(socket, targets.proxy)) {
        co_return "connect: " + ec.message();
    }
    Wire wire(std::move(socket));
    tcp::socket& s = wire.socket();
    const std::string& origin = targets.http;
    // Scratch space for short answers; a reply body longer than STREAM_BLOCK is reported by
    // read_reply as a failure.
    std::vector<char> block(STREAM_BLOCK);
    // There are two ways out of the switch. Cases that judge an answer return their text directly,
    // and the connection goes with the wire; cases in which the client leaves break out, and the
    // code below the switch closes or resets the connection.
    switch (c.fault) {
    case Fault::OriginCutsBody:
    case Fault::OriginCutsChunkedBody: {
        // Reset and chunked together give /cut/reset/chunked, for example.
        std::string path = std::string("/cut/") + (c.reset ? "reset" : "close") +
                           (c.fault == Fault::OriginCutsChunkedBody ? "/chunked" : "");
        if (auto ec = co_await write_all(s, request_head("GET", origin, path, ""))) {
            co_return "sending: " + ec.message();
        }
        // The body is dropped, as its content does not matter here; what counts is the status and
        // whether the body ended properly.
        Reply reply = co_await read_reply(wire, nullptr, 0);
        if (reply.status != 200) {
            co_return "status " + std::to_string(reply.status) + " where the origin's head had gone out";
        }
        // Here a failure is the wanted result. The head has already gone to the client, so the
        // break can no longer be turned into an error status and has to show as an incomplete
        // body.
        if (!reply.failure) {
            co_return "the broken-off body reached the client as complete";
        }
        co_return std::string();
    }
    case Fault::OriginEndsAtOnce: {
        // This origin never answers, so the proxy has to produce the answer itself, and the 502
        // must be complete by its own framing.
        const std::string& broken = c.reset ? targets.resets : targets.closes;
        if (auto ec = co_await write_all(s, request_head("GET", broken, "/small", ""))) {
            co_return "sending: " + ec.message();
        }
        Reply reply = co_await read_reply(wire, block.data(), block.size());
        if (reply.status != 502 || reply.failure) {
            co_return "status " + std::to_string(reply.status) + " (" + reply.failure.message() + ") where 502 was due";
        }
        co_return std::string();
    }
    case Fault::ClientEndsMidHead: {
        // Half of the head lacks the blank line that would end it, so the proxy is left in the
        // middle of parsing when the connection goes.
        std::string head = request_head("POST", origin, "/echo", "Content-Length: 10\r\n");
        (void)co_await write_all(s, std::string_view(head).substr(0, head.size() / 2));
        break;
    }
    case Fault::ClientEndsAfterHead:
        (void)co_await write_all(s, request_head("POST", origin, "/echo", "Content-Length: 200000\r\n"));
        // The pause lets the proxy take in the head first, so that the end of the connection meets
        // it waiting for a body and does not arrive along with the head.
        co_await sleep_for(20ms);
        break;
    case Fault::ClientEndsMidBody:
        (void)co_await write_all(s, request_head("POST", origin, "/echo", "Content-Length: 200000\r\n"));
        (void)co_await write_all(s, std::string_view(filler_bytes().data(), 50'000));
        // 50,000 of the announced 200,000 bytes have been sent, so the proxy is still owed 150,000
        // when the client goes.
        co_await sleep_for(20ms);
        break;
    case Fault::ClientEndsMidChunkedBody:
        (void)co_await write_all(s, request_head("POST", origin, "/echo", "Transfer-Encoding: chunked\r\n"));
        (void)co_await write_all(s, "8000\r\n" + std::string(filler_bytes().data(), 0x8000) + "\r\n4000\r\nabc");
        // The first chunk is whole, 0x8000 or 32,768 bytes. The second announces 0x4000, or
        // 16,384, and gets three, so the connection ends inside a chunk and not between two.
        co_await sleep_for(20ms);
        break;
    case Fault::ClientEndsWaiting:
        (void)co_await write_all(s, request_head("GET", origin, "/slow", ""));
        // A fraction of SLOW_ANSWER, so the client leaves while its answer is still outstanding,
        // even if that setting changes.
        co_await sleep_for(SLOW_ANSWER / 5);
        break;
    case Fault::ClientEndsMidResponse: {
        if (auto ec = co_await write_all(s, request_head("GET", origin, "/big", ""))) {
            co_return "sending: " + ec.message();
        }
        auto head = co_await wire.read_head();
        if (!head || status_of(*head) != 200) {
            co_return "no 200 head for the large response";
        }
        // One block is taken and thrown away to make sure that the body is flowing; the rest is
        // still to come when the client leaves.
        if (auto ec = co_await wire.read_exact(nullptr, STREAM_BLOCK)) {
            co_return "reading the large response: " + ec.message();
        }
        break;
    }
    case Fault::OriginDropsKeptConnection: {
        // Goes to the dropping origin, so that the connection left in the pool is not one that the
        // load's requests could pick up.
        if (auto ec = co_await write_all(s, request_head("GET", targets.dropping, c.reset ? "/small?then-reset" : "/small?then-close", ""))) {
            co_return "sending: " + ec.message();
        }
        // The answer itself must arrive whole, as the origin ends the connection only after it.
        Reply reply = co_await read_reply(wire, block.data(), block.size());
        if (reply.status != 200 || reply.failure) {
            co_return "status " + std::to_string(reply.status) + " (" + reply.failure.message() + ") for a whole answer";
        }
        // The close must have reached the proxy before the check: a request that meets a
        // connection whose close is still on its way is rightly not resent once written.
        co_await sleep_for(DROP_SETTLE);
        co_return std::string();
    }
    case Fault::ClientPipelines:
        // The descriptor number varies sizes and bodies between runs whenever the connection gets
        // a different one.
        co_return co_await pipelined_pair(wire, origin, 0x919e + static_cast<std::uint64_t>(s.native_handle()));
    case Fault::HeadThenEcho:
    case Fault::NoBodyStatuses: {
        // requests and statuses run in parallel: entry i of one is the request, entry i of the
        // other the status its answer must have.
        std::vector<std::string> requests;
        std::vector<int> statuses;
        if (c.fault == Fault::HeadThenEcho) {
            requests.push_back(request_head("HEAD", origin, "/echo", ""));
            statuses.push_back(200);
        } else {
            requests.push_back(request_head("GET", origin, "/status/204", ""));
            requests.push_back(request_head("GET", origin, "/status/304", ""));
            statuses.push_back(204);
            statuses.push_back(304);
        }
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (auto ec = co_await write_all(s, requests[i])) {
                co_return "sending: " + ec.message();
            }
            // Only the head is read. read_reply would go by a length field and wait for a body
            // that never comes. A stray body after the first answer would be read as the next head
            // and fail the status test.
            auto head = co_await wire.read_head();
            if (!head || status_of(*head) != statuses[i]) {
                co_return "answer " + std::to_string(i + 1) + ": " + (head ? head->substr(0, head->find('\r')) : head.error().message());
            }
        }
        // Gives late bytes time to reach the socket. The buffer shows those already read along
        // with a head; any that are still in the socket would be met by the next exchange, which
        // would take them for its reply.
        co_await sleep_for(20ms);
        if (!wire.buffered().empty()) {
            co_return "bytes after an answer that has no body";
        }
        ClientBuffers buffers;
        std::string note;
        // The plan's fresh flag has no effect here, because echo_exchange uses the wire it is
        // given. Staying on this connection is the point: it shows that both sides agree where the
        // previous answer ended.
        Verdict verdict = co_await echo_exchange(wire, origin, random_plan(0x4ead + static_cast<std::uint64_t>(c.fault), 20'000),
                                                 buffers, note);
        co_return verdict == Verdict::Ok ? std::string() : "the request after it: " + note;
    }
    case Fault::CloseDelimitedAnswer:
    case Fault::Http10Client: {
        ClientBuffers buffers;
        Random random{0xc105e + static_cast<std::uint64_t>(c.fault)};
        // At least one byte, so that a lost body cannot pass for a correct empty echo.
        std::size_t size = static_cast<std::size_t>(1 + random.below(100'000));
        random.fill(buffers.sent.data(), size);
        bool old = c.fault == Fault::Http10Client;
        std::string head = request_head("POST", origin, old ? "/echo?chunked" : "/echo?close-delimited",
                                        "Content-Length: " + std::to_string(size) + "\r\n");
        if (old) {
            constexpr std::string_view NEWER = " HTTP/1.1\r\n";
            // Relies on request_head writing the version in exactly this form; if the text were
            // not found, replace would throw.
            head.replace(head.find(NEWER), NEWER.size(), " HTTP/1.0\r\n");
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(buffers.sent.data(), size)};
        auto [ec, n] = co_await asio::async_write(s, parts, use_nothrow);
        if (ec) {
            co_return "sending: " + ec.message();
        }
        // An answer without a length or chunks is read until the connection ends. If the proxy
        // adds a framing of its own, read_reply follows that instead, and for the HTTP/1.1 request
        // either is accepted.
        Reply reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        if (reply.status != 200 || reply.failure) {
            co_return "status " + std::to_string(reply.status) + " (" + reply.failure.message() + ")";
        }
        // HTTP/1.0 has no chunked coding, so the proxy must undo the origin's chunks for this
        // client. The body checks below would not notice, since read_reply decodes chunks by
        // itself.
        if (old && is_chunked(reply.head)) {
            co_return "a chunked answer to an HTTP/1.0 request";
        }
        auto hash = field_value(reply.head, "x-body-hash");
        if (!hash || *hash != hex(hash_of(buffers.sent.data(), size)) || reply.body_size != size ||
            std::memcmp(buffers.received.data(), buffers.sent.data(), size) != 0) {
            // Drops the blank line that ends the head, four characters, and puts the remaining
            // lines on one, so that the note fits a single row of the report. A head of "HTTP/1.1
            // 200 OK" and "A: b" is shown as "HTTP/1.1 200 OK /A: b".
            std::string shown = reply.head.substr(0, reply.head.size() - 4);
            std::replace(shown.begin(), shown.end(), '\r', ' ');
            std::replace(shown.begin(), shown.end(), '\n', '/');
            co_return "the echo differs: " + std::to_string(reply.body_size) + " bytes back for " + std::to_string(size) +
                      ", after the head " + shown;
        }
        co_return std::string();
    }
    case Fault::InterimAnswers: {
        ClientBuffers buffers;
        Random random{0x1de7};
        std::size_t size = 30'000;
        random.fill(buffers.sent.data(), size);
        std::string head = request_head("POST", origin, "/echo?interim", "Content-Length: " + std::to_string(size) + "\r\n");
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(buffers.sent.data(), size)};
        auto [ec, n] = co_await asio::async_write(s, parts, use_nothrow);
        if (ec) {
            co_return "sending: " + ec.message();
        }
        Reply reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        while (reply.status >= 100 && reply.status < 200 && !reply.failure) {
            reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        }
        if (reply.status != 200 || reply.failure || reply.body_size != size ||
            std::memcmp(buffers.received.data(), buffers.sent.data(), size) != 0) {
            co_return "final answer " + std::to_string(reply.status) + " (" + reply.failure.message() + ")";
        }
        ClientBuffers more;
        std::string note;
        // A second exchange on the same connection shows that the interim answers left nothing
        // behind that would be taken for a reply.
        Verdict verdict = co_await echo_exchange(wire, origin, random_plan(0x1de8, 20'000), more, note);
        co_return verdict == Verdict::Ok ? std::string() : "the request after it: " + note;
    }
    case Fault::OriginAnswersEarly:
    case Fault::BodyAfterBadGateway: {
        bool early = c.fault == Fault::OriginAnswersEarly;
        // Both cases announce the same body and differ in who answers: the origin itself with 413,
        // or the proxy with 502 because the target refuses connections.
        std::string head = request_head("POST", early ? origin : targets.refused, early ? "/early" : "/echo",
                                        "Content-Length: 200000\r\n");
        // The same filler memory is listed four times, so no body of 200,000 bytes has to be
        // built. The last part is what three blocks leave over, which adds up only while
        // STREAM_BLOCK lies between 50,000 and 66,666.
        std::array<asio::const_buffer, 5> parts{asio::buffer(head), asio::buffer(filler_bytes()), asio::buffer(filler_bytes()),
                                                asio::buffer(filler_bytes()), asio::buffer(filler_bytes().data(), 200'000 - 3 * STREAM_BLOCK)};
        // The proxy may stop reading once it has answered; a failed write is its right.
        (void)co_await asio::async_write(s, parts, use_nothrow);
        Reply reply = co_await read_reply(wire, block.data(), block.size());
        int due = early ? 413 : 502;
        // Only the status is judged. How the body of the answer ended does not matter, as the
        // proxy may be closing while the client's bytes are still arriving.
        if (reply.status != due) {
            co_return "status " + std::to_string(reply.status) + " (" + reply.failure.message() + ") where " +
                      std::to_string(due) + " was due";
        }
        if (early) {
            // No second request follows here, since this case is about the early answer alone.
            co_return std::string();
        }
        // The connection may close now; what it must not do is read the body as a request.
        ClientBuffers buffers;
        std::string note;
        Verdict verdict = co_await echo_exchange(wire, origin, random_plan(0xba0, 20'000), buffers, note);
        // The prefixes are those that echo_exchange writes when the connection is gone, so a
        // change of wording there changes the verdict here. A note such as "status 400: ..." is
        // still reported, because it suggests that leftover body bytes were parsed as a request.
        if (verdict == Verdict::Ok || note.starts_with("no reply: ") || note.starts_with("sending: ")) {
            co_return std::string();
        }
        co_return "the request after it: " + note;
    }
    case Fault::ConnectRefused:
    case Fault::TunnelOriginEndsAtOnce: {
        // A refused port must show up as an error answer to CONNECT, while an origin that accepts
        // and then ends the connection must first give a 200.
        const std::string& target = c.fault == Fault::ConnectRefused ? targets.refused : c.reset ? targets.resets : targets.closes;
        if (auto ec = co_await write_all(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
            co_return "sending: " + ec.message();
        }
        if (c.fault == Fault::ConnectRefused) {
            Reply reply = co_await read_reply(wire, block.data(), block.size());
            // The text is compared whole, so a 502 with any other body is not accepted as the
            // proxy's own answer to a failed connect.
            if (reply.status != 502 || reply.failure ||
                std::string_view(block.data(), reply.body_size) != "cannot connect upstream") {
                co_return "status " + std::to_string(reply.status) + " where 502 was due";
            }
            co_return std::string();
        }
        // The connect itself succeeds; the tunnel then ends from the origin's side. A
        // 200 to CONNECT has no body: what follows its head is the tunnel's.
        auto head = co_await wire.read_head();
        if (!head || status_of(*head) != 200) {
            co_return head ? "answer " + head->substr(0, head->find('\r')) + " where 200 was due"
                           : "no answer: " + head.error().message();
        }
        auto end = co_await wire.read_to_end(block.data(), block.size());
        // A read that ends in an error is accepted as well, since a reset from the origin may
        // reach the client as one. Only bytes that the origin never sent are wrong.
        if (end && *end != 0) {
            co_return "bytes from an origin that sent none";
        }
        co_return std::string();
    }
    case Fault::TunnelClientEndsMidStream: {
        if (auto ec = co_await write_all(s, "CONNECT " + targets.echo + " HTTP/1.1\r\nHost: " + targets.echo + "\r\n\r\n")) {
            co_return "sending: " + ec.message();
        }
        auto head = co_await wire.read_head();
        if (!head || status_of(*head) != 200) {
            co_return "no 200 for the tunnel";
        }
        if (auto ec = co_await write_filler(s, 4 * STREAM_BLOCK)) {
            co_return "sending: " + ec.message();
        }
        // Four blocks went out and one is read back. This proves that the tunnel carries data both
        // ways, and leaves up to three blocks of echo unread when the client goes.
        if (auto ec = co_await wire.read_exact(nullptr, STREAM_BLOCK)) {
            co_return "reading the echo: " + ec.message();
        }
        // More on its way in both directions as the client goes.
        (void)co_await write_filler(s, 2 * STREAM_BLOCK);
        break;
    }
    case Fault::ExpectContinue: {
        ClientBuffers buffers;
        Random random{0xe4bec7};
        std::size_t size = 50'000;
        random.fill(buffers.sent.data(), size);
        std::string head = request_head("POST", origin, "/echo",
                                        "Content-Length: " + std::to_string(size) + "\r\nExpect: 100-continue\r\n");
        // The head goes out alone. The body is held back until an interim answer has come or a
        // second has passed, so a proxy that simply waits for the body is not stuck forever.
        if (auto ec = co_await write_all(s, head)) {
            co_return "sending: " + ec.message();
        }
        // A client sends the body anyway when no interim answer comes within a while.
        auto interim = co_await (wire.read_head() || sleep_for(1s));
        std::string seen = "none";
        if (interim.index() == 0) {
            auto& got = std::get<0>(interim);
            if (!got) {
                co_return "no interim answer: " + got.error().message();
            }
            seen = got->substr(0, got->find('\r'));
            // Anything other than 100 at this point answers a request whose body has not been
            // sent, and the echo cannot be right without it.
            if (status_of(*got) != 100) {
                co_return "the final answer came before the body: " + seen;
            }
        }
        if (auto ec = co_await write_all(s, std::string_view(buffers.sent.data(), size))) {
            co_return "sending the body: " + ec.message();
        }
        Reply reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        while (reply.status == 100) {
            reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        }
        if (reply.status != 200 || reply.failure || reply.body_size != size ||
            std::memcmp(buffers.received.data(), buffers.sent.data(), size) != 0) {
            co_return "final answer " + std::to_string(reply.status) + " (" + reply.failure.message() + "), interim: " + seen;
        }
        co_return std::string();
    }
    }
    // Reached by the cases in which the client leaves. The option must be set before the close,
    // because it decides whether that close sends a reset.
    if (c.reset) {
        reset_on_close(s);
    }
    // The proxy may have ended the connection already, so an error from the close says nothing
    // about its behaviour.
    error_code ignored;
    s.close(ignored);
    co_return std::string();
}

}  // namespace

// Runs the cases strictly one after another, so a failed check can be put down to the fault just
// before it, though the load may be running alongside. load_running is looked at between rounds,
// and a round once begun covers the whole table.
asio::awaitable<void> fault_loop(const Targets& targets, std::atomic<bool>& load_running, int min_rounds,
                                 std::uint64_t seed_base, std::vector<FaultTally>& tallies, std::atomic<int>& rounds)
{
    ClientBuffers buffers;
    // With min_rounds 2, two rounds run in any case, and more follow while the load lasts, up to
    // 40 in total.
    for (int round = 0; round < min_rounds || (load_running && round < min_rounds * 20); ++round) {
        for (std::size_t i = 0; i < std::size(FAULT_CASES); ++i) {
            const FaultCase& c = FAULT_CASES[i];
            FaultTally& tally = tallies[i];
            ++tally.runs;
            // The limit covers the whole case, its connect included. When it passes, inject is
            // cancelled and its connection goes with it, so a stuck case cannot hold up the rest
            // of the table.
            auto outcome = co_await (inject(c, targets) || sleep_for(FAULT_LIMIT));
            std::string note = outcome.index() == 0 ? std::get<0>(outcome)
                                                    : "no end within " + std::to_string(FAULT_LIMIT.count()) + " s";
            if (!note.empty()) {
                ++tally.unexpected;
                // Only the earliest note of a case is kept. The fault's own text is stored before
                // that of its check, so the cause comes ahead of the consequence.
                if (tally.first_note.empty()) {
                    tally.first_note = note;
                }
            }
            // Each round takes a block of 100 seeds and the row picks one in it: row 7 uses offset
            // 7 in round 0 and 307 in round 3. Seeds stay distinct as long as the table has no
            // more than 100 rows.
            Plan plan = random_plan(seed_base + 0xfa170000u + static_cast<std::uint64_t>(round * 100) + i, 64 * 1024);
            std::string check_note;
            // After a dropped kept connection the check goes where that connection was pooled.
            const std::string& checked = c.fault == Fault::OriginDropsKeptConnection ? targets.dropping : targets.http;
            // Done even if the fault itself went wrong, so the two counts are independent. The
            // connection is new whatever the plan's fresh flag says.
            Verdict verdict = co_await fresh_echo(targets.proxy, checked, plan, buffers, check_note);
            if (verdict != Verdict::Ok) {
                ++tally.failed_checks;
                if (tally.first_note.empty()) {
                    tally.first_note = "check: " + check_note;
                }
            }
        }
        // Counted after the last row, so the number stands for complete rounds.
        ++rounds;
    }
}

// Lets the caller size the tallies, since the table itself is visible only in this file.
std::size_t fault_case_count()
{
    return std::size(FAULT_CASES);
}

// detail changes what is printed, not what is judged: with it every case gets a table row, without
// it only those with a problem get a line, and in both modes each case is passed to failures.
void report_faults(const std::vector<FaultTally>& tallies, int rounds, bool detail, Failures& failures)
{
    if (!detail) {
        std::printf("faults: %d rounds\n", rounds);
    } else {
        std::printf("\nfaults, %d rounds during the load; after each, a checked request on a new connection\n",
                    rounds);
        std::printf("| fault | runs | unexpected | failed checks | first note |\n|---|---:|---:|---:|---|\n");
    }
    for (std::size_t i = 0; i < std::size(FAULT_CASES); ++i) {
        const FaultTally& t = tallies[i];
        if (detail) {
            // The name is copied into a std::string because %s needs a terminating null, which a
            // string_view does not promise.
            std::printf("| %s | %d | %d | %d | %s |\n", std::string(FAULT_CASES[i].name).c_str(), t.runs, t.unexpected,
                        t.failed_checks, t.first_note.c_str());
        } else if (t.unexpected + t.failed_checks > 0) {
            std::printf("  %s: %d unexpected, %d failed checks; %s\n", std::string(FAULT_CASES[i].name).c_str(),
                        t.unexpected, t.failed_checks, t.first_note.c_str());
        }
        // The two counts are checked apart, so a case with 0 unexpected results and 2 failed
        // checks fails the second check alone, and the report tells misbehaviour during a fault
        // from lost service after it.
        failures.check(t.unexpected == 0, std::string(FAULT_CASES[i].name) + ": the proxy misbehaved");
        failures.check(t.failed_checks == 0, std::string(FAULT_CASES[i].name) + ": service failed after it");
    }
}

}  // namespace proxy::load
