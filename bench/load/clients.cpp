/*
 * Plays single client exchanges against the proxy and judges each one Ok, Lost or Corrupted, with
 * the reason for a bad verdict in note. An echo exchange makes its body from a seed, posts it, and
 * compares it with both the hash the origin reports and the bytes that come back, which read_reply
 * has taken off the wire. A tunnel runs its two streams side by side, hashes each as it goes, and
 * compares lengths and hashes once both have ended. Transport failures, unexpected statuses and
 * broken-off bodies count as Lost; Corrupted means that bytes did arrive but were not the right
 * ones.
 */
#include "load/clients.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "load/http_text.hpp"
#include "load/stream_bytes.hpp"

namespace proxy::load {

using namespace asio::experimental::awaitable_operators;

namespace {

// Takes the generator by value, in the state it has after the first block, so the stream goes on
// exactly where that block stopped. The hash must already cover first_block bytes.
asio::awaitable<void> send_stream(tcp::socket& socket, std::uint64_t bytes, Random random, std::vector<char>& block,
                                  std::size_t first_block, StreamHash& hash, error_code& failure)
{
    // The first block may have left already, behind the CONNECT head.
    std::uint64_t sent = first_block;
    while (sent < bytes) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - sent, block.size()));
        random.fill(block.data(), piece);
        // Hashed before the write because the next turn overwrites the block. If the write fails
        // the hash runs ahead of what was sent, but the failure ends the exchange before hashes
        // are compared.
        hash.update(block.data(), piece);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block.data(), piece), use_nothrow);
        if (ec) {
            failure = ec;
            co_return;
        }
        sent += n;
    }
    // Ends the sending direction alone, so the echo still under way can be read. It also runs when
    // the first block was the whole stream and the loop had nothing to do.
    socket.shutdown(tcp::socket::shutdown_send, failure);
}

// Reads to the end of the stream, not to an expected count, so that surplus bytes are counted too
// and the caller can tell too many from too few.
asio::awaitable<void> receive_stream(Wire& wire, std::vector<char>& block, StreamHash& hash, error_code& failure)
{
    // Bytes that came in together with the answer's head already belong to the tunnel. They are
    // hashed before anything from the socket, since the hash depends on order.
    std::string_view early = wire.buffered();
    hash.update(early.data(), early.size());
    wire.consume_buffered();
    for (;;) {
        auto [ec, n] = co_await wire.socket().async_read_some(asio::buffer(block), use_nothrow);
        hash.update(block.data(), n);
        if (ec) {
            if (ec != asio::error::eof) {
                failure = ec;
            }
            co_return;
        }
    }
}

}  // namespace

// Port 0 lets the system pick a free port, and the acceptor gives it back on return. The address
// refuses connections only as long as no one else binds that port.
std::string refused_authority()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

std::string plan_text(const Plan& plan)
{
    return std::to_string(plan.size) + " bytes, " + (plan.chunked_request ? "chunked" : "Content-Length") +
           (plan.chunked_reply ? ", chunked reply" : ", reply by length");
}

// Every choice comes from one generator in a fixed order, so adding or moving a draw changes the
// plans of existing seeds. max_size must not exceed the client buffers, which echo_exchange fills
// without a check.
Plan random_plan(std::uint64_t seed, std::size_t max_size)
{
    Random random{seed};
    Plan plan;
    // Out of 100 values, 0 to 7 give an empty body, 8 to 15 one of 1 to 64 bytes, 16 to 21 an edge
    // size, and the other 78 any size up to max_size.
    std::uint64_t shape = random.below(100);
    // Empty and tiny bodies, sizes at the buffer edges, and the whole range.
    if (shape < 8) {
        plan.size = 0;
    } else if (shape < 16) {
        plan.size = 1 + random.below(64);
    } else if (shape < 22) {
        std::size_t edges[] = {8191, 8192, 8193, 65535, 65536, 65537, max_size};
        // Edges above max_size are cut down to it: with 20,000, the last four of the seven entries
        // all give 20,000.
        plan.size = std::min(max_size, edges[random.below(std::size(edges))]);
    } else {
        plan.size = random.below(max_size + 1);
    }
    plan.chunked_request = random.below(2) == 1;
    plan.chunked_reply = random.below(2) == 1;
    plan.fresh = random.below(4) == 0;
    // Drawn only for fresh plans, so a kept connection is never asked to close; about one plan in
    // eight has it set.
    plan.close = plan.fresh && random.below(2) == 1;
    plan.seed = random.next();
    return plan;
}

// A status of 0 means that no head was read. The body is read by the head alone, without regard to
// request method or status, so answers that carry a length but no body (HEAD, 304) must not be
// read through here.
asio::awaitable<Reply> read_reply(Wire& wire, char* out, std::size_t limit)
{
    Reply reply;
    auto head = co_await wire.read_head();
    if (!head) {
        reply.failure = head.error();
        co_return reply;
    }
    reply.head = std::move(*head);
    reply.status = status_of(reply.head);
    if (is_chunked(reply.head)) {
        auto size = co_await wire.read_chunked(out, limit);
        if (!size) {
            reply.failure = size.error();
        } else {
            reply.body_size = *size;
        }
    } else if (auto length = field_value(reply.head, "content-length")) {
        // A length beyond the buffer is refused before any of the body is read, which leaves that
        // body on the connection. With a null out the limit does not apply.
        auto n = number_in(*length);
        if (!n || (out != nullptr && *n > limit)) {
            reply.failure = make_error_code(boost::system::errc::message_size);
            co_return reply;
        }
        reply.failure = co_await wire.read_exact(out, static_cast<std::size_t>(*n));
        // This is the announced length even if the read failed, so callers look at failure first.
        reply.body_size = static_cast<std::size_t>(*n);
    } else if (out != nullptr) {
        // Neither a length nor chunks: the body ends with the connection.
        auto size = co_await wire.read_to_end(out, limit);
        if (!size) {
            reply.failure = size.error();
        } else {
            reply.body_size = *size;
        }
    } else {
        reply.failure = make_error_code(boost::system::errc::protocol_error);
    }
    co_return reply;
}

// A wrong hash from the origin points to damage on the way out; a right hash with a differing echo
// points to the way back. That is why the hash is checked first.
asio::awaitable<Verdict> echo_exchange(Wire& wire, const std::string& authority, Plan plan, ClientBuffers& buffers,
                                       std::string& note)
{
    Random random{plan.seed};
    random.fill(buffers.sent.data(), plan.size);
    std::string extra = plan.chunked_request ? "Transfer-Encoding: chunked\r\n"
                                             : "Content-Length: " + std::to_string(plan.size) + "\r\n";
    if (plan.close) {
        extra += "Connection: close\r\n";
    }
    std::string head = request_head("POST", authority, plan.chunked_reply ? "/echo?chunked" : "/echo", extra);
    tcp::socket& socket = wire.socket();
    if (plan.chunked_request) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), use_nothrow);
        if (ec || (ec = co_await write_chunked(socket, buffers.sent.data(), plan.size, random))) {
            note = "sending: " + ec.message();
            co_return Verdict::Lost;
        }
    } else {
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(buffers.sent.data(), plan.size)};
        auto [ec, n] = co_await asio::async_write(socket, parts, use_nothrow);
        if (ec) {
            note = "sending: " + ec.message();
            co_return Verdict::Lost;
        }
    }
    Reply reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
    if (reply.status != 200) {
        note = reply.status == 0 ? "no reply: " + reply.failure.message()
                                 : "status " + std::to_string(reply.status) + ": " + reply.head.substr(0, reply.head.find('\r'));
        co_return Verdict::Lost;
    }
    if (reply.failure) {
        note = "reply body: " + reply.failure.message();
        co_return Verdict::Lost;
    }
    auto hash = field_value(reply.head, "x-body-hash");
    std::uint64_t expected = hash_of(buffers.sent.data(), plan.size);
    if (!hash || *hash != hex(expected)) {
        note = "the origin received other bytes (" + std::to_string(plan.size) + " sent)";
        co_return Verdict::Corrupted;
    }
    if (reply.body_size != plan.size || std::memcmp(buffers.received.data(), buffers.sent.data(), plan.size) != 0) {
        note = "the echo differs: " + std::to_string(reply.body_size) + " bytes back for " + std::to_string(plan.size);
        co_return Verdict::Corrupted;
    }
    // On a kept connection such bytes would be taken for the start of the next reply.
    if (!wire.buffered().empty()) {
        note = "bytes after the reply";
        co_return Verdict::Corrupted;
    }
    if (asks_close(reply.head)) {
        wire.set_closing();
    }
    co_return Verdict::Ok;
}

asio::awaitable<Verdict> fresh_echo(tcp::endpoint proxy, std::string authority, Plan plan, ClientBuffers& buffers,
                                    std::string& note)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto ec = co_await connect_socket(socket, proxy)) {
        note = "connect: " + ec.message();
        co_return Verdict::Lost;
    }
    Wire wire(std::move(socket));
    // The operator cancels whichever side loses and waits for it to finish, so wire, buffers and
    // note are no longer in use afterwards. The limit covers the exchange, not the connect before
    // it.
    auto outcome = co_await (echo_exchange(wire, authority, plan, buffers, note) || sleep_for(EXCHANGE_LIMIT));
    if (outcome.index() == 1) {
        note = "no reply within " + std::to_string(EXCHANGE_LIMIT.count()) + " s";
        co_return Verdict::Lost;
    }
    co_return std::get<0>(outcome);
}

// Sets no time limit of its own; the caller has to bound it.
asio::awaitable<Verdict> tunnel_exchange(tcp::endpoint proxy, std::string target, std::uint64_t bytes,
                                         std::uint64_t seed, bool early, std::string& note)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto ec = co_await connect_socket(socket, proxy)) {
        note = "connect: " + ec.message();
        co_return Verdict::Lost;
    }
    std::vector<char> out_block(STREAM_BLOCK);
    std::vector<char> in_block(STREAM_BLOCK);
    Random random{seed};
    StreamHash sent;
    StreamHash received;
    std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    // If the whole stream fits into one block it leaves here, and send_stream merely ends the
    // sending side. Without early this is 0 and the head goes out alone.
    std::size_t first = early ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes, out_block.size())) : 0;
    random.fill(out_block.data(), first);
    sent.update(out_block.data(), first);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(out_block.data(), first)};
    auto [write_ec, written] = co_await asio::async_write(socket, parts, use_nothrow);
    if (write_ec) {
        note = "sending the head: " + write_ec.message();
        co_return Verdict::Lost;
    }
    Wire wire(std::move(socket));
    auto reply = co_await wire.read_head();
    if (!reply || status_of(*reply) != 200) {
        note = reply ? "answer: " + reply->substr(0, reply->find('\r')) : "no answer: " + reply.error().message();
        co_return Verdict::Lost;
    }
    error_code send_failure;
    error_code receive_failure;
    // Both directions must run at once: with no one reading the echo, a long stream could fill the
    // buffers on the path and stall. Errors come back as codes, not exceptions, so a failure in
    // one direction does not cancel the other.
    co_await (send_stream(wire.socket(), bytes, random, out_block, first, sent, send_failure) &&
              receive_stream(wire, in_block, received, receive_failure));
    if (send_failure || receive_failure) {
        note = "relay: " + (send_failure ? send_failure : receive_failure).message() + " after " +
               std::to_string(received.length()) + " bytes back";
        co_return Verdict::Lost;
    }
    // Lengths come before hashes, because a short stream is a loss while a surplus can only be
    // wrong bytes.
    if (received.length() != bytes) {
        note = std::to_string(received.length()) + " bytes back of " + std::to_string(bytes);
        co_return received.length() < bytes ? Verdict::Lost : Verdict::Corrupted;
    }
    if (received.value() != sent.value()) {
        note = "the bytes back differ from those sent";
        co_return Verdict::Corrupted;
    }
    co_return Verdict::Ok;
}

}  // namespace proxy::load
