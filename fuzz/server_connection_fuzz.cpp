// The whole server connection, fed a client's bytes in fuzzer-chosen pieces over a
// local socket pair, with a service that reads bodies and answers as the input
// directs. The run is stepped by hand: after each piece the event loop runs until
// nothing is ready, so each run is the same every time and a stall is seen at once.
// It must not crash or stall; every answer must be a well-formed HTTP/1.1 response;
// and the requests the service sees, and where the connection stops, must match the
// strict RFC 9112 reading of the same bytes.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "http/proxy_body.hpp"
#include "http/response.hpp"
#include "intake/server_connection.hpp"
#include "strict_reading.hpp"

namespace proxy::fuzz {
namespace {

// Each service call takes the next byte of the input's script (cycling):
// bits 0-1 how the body is read, bits 2-4 the answer, bit 5 whether CONNECT is admitted.
enum class Reading { All, None, OnePiece, ReadyFirst };
// The order is part of the input format, since the value is cast from three script bits and the
// eight names cover 0 to 7. Script byte 0x0C gives (12 >> 2) & 7 = 3, NotFound, with its low bits
// 0 choosing Reading::All. Reordering the names changes what saved inputs do.
enum class Answer { Text, NoContent, Unsized, NotFound, Informational, Closing, LengthAndCoding, Http10Unsized };

constexpr std::string_view TEXT_BODY{"hello"};

struct FieldSeen {
    std::string name;
    std::string written;
    std::string value;
};

// What the service saw of one request and how it answered.
struct Seen {
    std::string method;
    std::string target;
    bool http10 = false;
    std::vector<FieldSeen> fields;
    // None means the request had no body, Unread that it had one the service never touched.
    // Partial covers any read that stopped before the end was seen, even if all the bytes had
    // come. Only Complete data is compared with the strict reading.
    enum class Body { None, Unread, Partial, Complete, Failed };
    Body body = Body::None;
    std::string data;
    Answer answer = Answer::Text;
    // The status the service returned, which is not always the one on the wire: for Informational
    // this holds 103, and the checker expects 500.
    unsigned status = 200;
    // Set only for a CONNECT the service admits. The checker then reads nothing after that answer
    // as HTTP.
    bool switches = false;
};

// Shared by the service, the serving coroutine and the fuzz entry, which all run on one thread. An
// empty end means that the connection is still running; serve sets it as its last step.
struct RunState {
    std::vector<std::uint8_t> script;
    std::vector<Seen> seen;
    std::optional<result<ConnectionEnd>> end;
};

// A body of two frames with no size known ahead.
class UnsizedBody final : public BodySource {
public:
    // Gives "hello" twice and then the end, so a full answer carries 10 bytes. The frames point at
    // a constant, which outlives any write of them.
    asio::awaitable<BodyFrame> next_frame() override
    {
        if (sent_ < 2) {
            ++sent_;
            co_return BodyFrame::bytes(asio::buffer(TEXT_BODY));
        }
        co_return BodyFrame::end();
    }
    bool is_end_stream() const override { return sent_ == 2; }
    // An empty hint leaves the length unknown, so the connection cannot announce one and has to
    // frame the body some other way.
    SizeHint size_hint() const override { return {}; }

private:
    int sent_ = 0;
};

struct ScriptedService {
    std::shared_ptr<RunState> state;

    asio::awaitable<Response> operator()(Request request) const
    {
        RunState& run = *state;
        // The number of requests already recorded picks the script byte. With 3 script bytes the
        // fifth request has index 4 and takes script[1]. An empty script acts as 0: read the whole
        // body, answer Text, refuse CONNECT.
        std::uint8_t op = run.script.empty() ? 0 : run.script[run.seen.size() % run.script.size()];
        Seen seen;
        seen.method = request.head.method;
        seen.target = request.head.target;
        seen.http10 = request.head.version == HttpVersion::Http10;
        // Counts repeats so that the second field of a name asks for its second written form, and
        // so on. A missing form is kept as an empty string, for same_head to hold against the
        // strict reading.
        std::vector<std::pair<std::string, std::size_t>> counts;
        for (const HeaderField& field : request.head.headers) {
            std::size_t nth = 0;
            for (auto& [name, count] : counts) {
                if (name == field.name) {
                    nth = ++count;
                }
            }
            if (nth == 0) {
                counts.emplace_back(field.name, 0);
            }
            auto form = request.name_forms.form_of(field.name, nth);
            seen.fields.push_back({field.name, form ? std::string(*form) : std::string(), field.value});
        }

        auto reading = static_cast<Reading>(op & 3u);
        if (request.body.has_body()) {
            seen.body = Seen::Body::Unread;
            // Reading::None never enters the loop and leaves the body Unread. The bound keeps a
            // body of endless pieces from holding the service; reaching it leaves the state at
            // Partial.
            for (int pieces = 0; reading != Reading::None && pieces < 10'000; ++pieces) {
                std::optional<result<asio::const_buffer>> piece;
                // ReadyFirst takes what can be had without waiting, and an empty optional from
                // try_read falls through to the awaited read. Both paths must give the same bytes
                // and the same end.
                if (reading == Reading::ReadyFirst) {
                    piece = request.body.try_read();
                }
                if (!piece) {
                    piece = co_await request.body.read();
                }
                if (!*piece) {
                    seen.body = Seen::Body::Failed;
                    break;
                }
                // A piece of size zero marks the end of the body, so Complete is set only once
                // that end has been seen.
                if ((*piece)->size() == 0) {
                    seen.body = Seen::Body::Complete;
                    break;
                }
                seen.body = Seen::Body::Partial;
                seen.data.append(static_cast<const char*>((*piece)->data()), (*piece)->size());
                // Stops after one piece with the state still Partial, which leaves the connection
                // to deal with the rest of the body.
                if (reading == Reading::OnePiece) {
                    break;
                }
            }
        }

        Response response;
        seen.answer = static_cast<Answer>((op >> 2) & 7u);
        // CONNECT ignores the answer bits: bit 5 alone chooses between 200 with no body and 403
        // with text. The answer is set back to Text so that closes_by_itself does not credit the
        // exchange with an answer that was not given.
        if (request.head.method == "CONNECT") {
            seen.switches = (op & 0x20u) != 0;
            seen.status = seen.switches ? 200 : 403;
            response = proxy_response(seen.status, seen.switches ? ProxyBody::empty() : ProxyBody::text(TEXT_BODY));
            seen.answer = Answer::Text;
        } else {
            switch (seen.answer) {
            case Answer::Text: response = proxy_response(200, ProxyBody::text(TEXT_BODY)); break;
            case Answer::NoContent: response = proxy_response(204, ProxyBody::empty()); break;
            case Answer::Unsized:
                response = proxy_response(200, ProxyBody::upstream(std::make_unique<UnsizedBody>()));
                break;
            case Answer::NotFound: response = proxy_response(404, ProxyBody::text(TEXT_BODY)); break;
            // An interim status returned as the final answer. The checker expects a 500 on the
            // wire in its place, and accepts that the connection closes afterwards.
            case Answer::Informational: response = proxy_response(103, ProxyBody::empty()); break;
            case Answer::Closing:
                response = proxy_response(200, ProxyBody::text(TEXT_BODY));
                response.head.headers.append("connection", "close");
                break;
            // Contradictory framing on purpose. The checker fails any written response that
            // carries both fields, and lets this answer be dropped when the connection ends with
            // UnexpectedHeader.
            case Answer::LengthAndCoding:
                response = proxy_response(200, ProxyBody::text(TEXT_BODY));
                response.head.headers.append("content-length", "5");
                response.head.headers.append("transfer-encoding", "chunked");
                break;
            case Answer::Http10Unsized:
                response = proxy_response(200, ProxyBody::upstream(std::make_unique<UnsizedBody>()));
                response.head.version = HttpVersion::Http10;
                break;
            }
            seen.status = response.head.status;
        }
        // Recorded only once the body has been read and the answer built. A request whose service
        // call never gets this far does not count as served.
        run.seen.push_back(std::move(seen));
        co_return response;
    }
};

// As connection_task serves a socket, keeping the end instead of logging it.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<RunState> state)
{
    auto [ready] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
    (void)ready;
    auto connection = std::make_unique<ServerConnection>(std::move(socket), Service(ScriptedService{state}));
    // Idle is the one result that continues: the coroutine waits until the socket is readable and
    // runs the connection again. Closed, Switched and errors leave the loop and become the
    // recorded end.
    result<ConnectionEnd> end = co_await connection->run_until_idle(true);
    while (end && *end == ConnectionEnd::Idle) {
        auto [readable] = co_await connection->socket().async_wait(tcp::socket::wait_read, use_nothrow);
        (void)readable;
        end = co_await connection->run_until_idle(true);
    }
    state->end = end;
}

// One response as it came off the wire.
struct WireResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // names lower case
    // Names must be asked for in lower case, and a repeated field gives its first value only.
    std::optional<std::string> field(std::string_view name) const
    {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return std::nullopt;
    }
};

std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        // Changes ASCII letters only, whatever the locale, so other bytes in a name stay as they
        // are for the comparison.
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool is_tchar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Judges a finished run: first what the server wrote, then what the service saw. It keeps views
// and a reference, so the input, the run and the wire text must outlive it.
class Checker {
public:
    Checker(std::string_view input, const RunState& run, std::string_view wire)
        : input_(input), run_(run), wire_(wire)
    {
    }

    void check()
    {
        check_responses();
        check_against_strict_reading();
    }

private:
    // Callers count on this not returning. In the strict comparison, for example, the pointer to
    // the strict request is still null on the branch that fails.
    [[noreturn]] void fail(const std::string& what) const
    {
        broken(what + "\nend: " + end_text() + "\nwire: " + escaped(wire_), input_);
    }

    std::string end_text() const
    {
        if (!run_.end) {
            return "none";
        }
        if (!*run_.end) {
            return run_.end->error().message();
        }
        return **run_.end == ConnectionEnd::Closed ? "closed" : **run_.end == ConnectionEnd::Switched ? "switched" : "idle";
    }

    // Gives a value only for an error of the HTTP category. A normal end, no end, or an error of
    // another category such as a socket error all give nullopt, so the error codes of other
    // categories are not mistaken for HttpError values.
    std::optional<HttpError> end_error() const
    {
        if (!run_.end || *run_.end || run_.end->error().category() != http_category()) {
            return std::nullopt;
        }
        return static_cast<HttpError>(run_.end->error().value());
    }

    // Every byte the server wrote is a sequence of well-formed responses: an interim
    // 100, or a final response whose framing is exact, in the order of the requests.
    void check_responses()
    {
        std::size_t at = 0;
        std::size_t finals = 0;
        // A body may be cut short only when the connection itself ended with BodyStream. Otherwise
        // a short body is a failure.
        bool truncated_allowed = end_error() == HttpError::BodyStream;
        while (at < wire_.size()) {
            std::size_t head_end = wire_.find("\r\n\r\n", at);
            if (head_end == std::string_view::npos) {
                fail("a response head without its end");
            }
            // Keeps the line end of the last field but not the blank line. Every line in head thus
            // ends in CRLF, and the searches for it below always succeed.
            std::string_view head = wire_.substr(at, head_end + 2 - at);
            at = head_end + 4;
            std::size_t line_end = head.find("\r\n");
            std::string_view status_line = head.substr(0, line_end);
            // In "HTTP/1.1 200 " the code stands at offsets 9 to 11 and a space at 12, so 13 bytes
            // is the shortest valid line. The reason after it may be empty, the space may not be
            // missing.
            if (!(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 ")) ||
                status_line.size() < 13 || status_line[12] != ' ') {
                fail("a malformed status line");
            }
            WireResponse response;
            for (std::size_t i = 9; i < 12; ++i) {
                if (status_line[i] < '0' || status_line[i] > '9') {
                    fail("a malformed status code");
                }
                response.status = response.status * 10 + static_cast<unsigned>(status_line[i] - '0');
            }
            for (char c : status_line.substr(13)) {
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                    fail("a control byte in a reason phrase");
                }
            }
            for (std::size_t p = line_end + 2; p < head.size();) {
                std::size_t e = head.find("\r\n", p);
                std::string_view line = head.substr(p, e - p);
                p = e + 2;
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) {
                    fail("a malformed response field");
                }
                for (char c : line.substr(0, colon)) {
                    if (!is_tchar(c)) {
                        fail("a malformed response field name");
                    }
                }
                std::string_view value = line.substr(colon + 1);
                // Only one space is taken off, so extra padding stays in the value and fails exact
                // comparisons such as the one with "0".
                if (value.starts_with(' ')) {
                    value.remove_prefix(1);
                }
                response.fields.emplace_back(lowered(line.substr(0, colon)), std::string(value));
            }
            if (response.status == 100) {
                // The comparison is exact, so a 100 with any field at all fails too. Interim
                // responses are skipped without being counted as answers.
                if (head != "HTTP/1.1 100 Continue\r\n") {
                    fail("an interim response other than 100 Continue");
                }
                continue;
            }
            if (response.status < 200) {
                fail("an informational response was written");
            }
            if (!response.field("date")) {
                fail("a response without Date");
            }
            // The answer to the request it follows, or the automatic answer after the last.
            const Seen* seen = finals < run_.seen.size() ? &run_.seen[finals] : nullptr;
            ++finals;
            // Final responses pair with served requests by position. One past the last request can
            // only be an automatic answer, and that must say Content-Length: 0.
            if (seen) {
                unsigned expected = seen->answer == Answer::Informational ? 500 : seen->status;
                if (response.status != expected) {
                    fail("a response status that is not the service's");
                }
            } else if (response.field("content-length") != "0") {
                fail("an automatic answer with a body");
            }
            auto length = response.field("content-length");
            auto coding = response.field("transfer-encoding");
            if (length && coding) {
                fail("a response with both Content-Length and Transfer-Encoding");
            }
            // Judged before the length is used, because an answer to HEAD may name a length
            // without sending the bytes. Reading on by that length would swallow the next
            // response.
            bool no_body = response.status == 204 || response.status == 304 ||
                           (seen && (seen->method == "HEAD" || (seen->switches && response.status / 100 == 2)));
            if (no_body) {
                if (seen && seen->switches) {
                    break;  // what follows belongs to the tunnel
                }
                continue;
            }
            if (length) {
                std::size_t n = std::stoul(*length);
                // Subtracting from the size avoids the overflow that adding a huge n to at could
                // cause; at never passes the end here.
                if (wire_.size() - at < n) {
                    if (!truncated_allowed) {
                        fail("a response body shorter than its Content-Length");
                    }
                    at = wire_.size();
                    break;
                }
                at += n;
            } else if (coding) {
                if (lowered(*coding) != "chunked") {
                    fail("a response coding other than chunked");
                }
                // The strict reader starts at the body, so its end is relative and is added to at.
                StrictBody body = strict_chunked_body(wire_.substr(at));
                if (body.verdict != Verdict::Complete) {
                    if (truncated_allowed && body.verdict == Verdict::Incomplete) {
                        at = wire_.size();
                        break;
                    }
                    fail("a malformed chunked response body");
                }
                at += body.end;
            } else {
                // Without a length or a coding the rest of the wire is the body, and no later
                // response can be told apart. That is accepted only for an HTTP/1.0 status line or
                // an answer the service itself marked as HTTP/1.0.
                at = wire_.size();  // delimited by the close
                if (!status_line.starts_with("HTTP/1.0") && !(seen && seen->answer == Answer::Http10Unsized)) {
                    fail("an HTTP/1.1 response without framing");
                }
            }
        }
        std::size_t served = run_.seen.size();
        auto error = end_error();
        bool automatic = error && automatic_status(*error) != 0;
        // Each served request has one final response, and an error with an automatic status adds
        // one more. Two served requests and then a refused head give 3.
        std::size_t expected = served + (automatic ? 1 : 0);
        // An answer is dropped when the connection fails while the service works, or cannot be written.
        bool may_drop = error && (*error == HttpError::IncompleteMessage || *error == HttpError::UnexpectedHeader);
        // At most one answer may be missing, and only for the two errors in may_drop. An extra
        // response is never excused.
        if (finals != expected && !(may_drop && finals + 1 == expected)) {
            fail("the server wrote " + std::to_string(finals) + " final responses for " + std::to_string(served) +
                 " requests");
        }
    }

    bool same_head(const Seen& seen, const StrictRequest& strict) const
    {
        // Fields are compared in order, with repeats, by lower-case name, written name and value.
        // The size check first keeps the indexing within both lists.
        if (seen.method != strict.method || seen.target != strict.target || seen.http10 != strict.http10 ||
            seen.fields.size() != strict.fields.size()) {
            return false;
        }
        for (std::size_t i = 0; i < seen.fields.size(); ++i) {
            const FieldSeen& a = seen.fields[i];
            const StrictField& b = strict.fields[i];
            if (a.name != b.name || a.written != b.written || a.value != b.value) {
                return false;
            }
        }
        return true;
    }

    // A reason the server may close before the strict reading's end, given by the
    // last exchange: its answer, or a body the service left unread.
    bool closes_by_itself() const
    {
        if (run_.seen.empty()) {
            return false;
        }
        // Only the last exchange matters: for any earlier one the connection went on to serve
        // another request.
        const Seen& last = run_.seen.back();
        // An answer of unknown size to an HTTP/1.0 client ends with the connection.
        return last.answer == Answer::Closing || last.answer == Answer::Http10Unsized ||
               (last.answer == Answer::Unsized && last.http10) ||
               last.answer == Answer::Informational || last.answer == Answer::LengthAndCoding ||
               last.body == Seen::Body::Unread || last.body == Seen::Body::Partial || last.body == Seen::Body::Failed;
    }

    void check_against_strict_reading()
    {
        StrictSplit split = strict_split(input_);
        using End = StrictSplit::End;
        const std::size_t complete = split.requests.size();
        for (std::size_t i = 0; i < run_.seen.size(); ++i) {
            const Seen& seen = run_.seen[i];
            const StrictRequest* strict = nullptr;
            if (i < complete) {
                strict = &split.requests[i];
            } else if (i == complete && (split.end == End::BodyIncomplete || split.end == End::BodyInvalid)) {
                // One request beyond the complete ones may be served when its head was valid but
                // its body was not. With 2 complete requests that is index 2, and its head comes
                // from split.last. The service must not have seen the end of that body.
                strict = &split.last.request;
                if (seen.body == Seen::Body::Complete) {
                    fail("the server finished a body the strict reading finds " +
                         std::string(split.end == End::BodyInvalid ? "invalid" : "incomplete"));
                }
            } else {
                fail("the server served request " + std::to_string(i + 1) + ", the strict reading has " +
                     std::to_string(complete) + " before it stops");
            }
            if (!same_head(seen, *strict)) {
                fail("request " + std::to_string(i + 1) + " differs from the strict reading's");
            }
            if (i < complete) {
                // Data is compared only when the service read to the end. A failed body is an
                // error here, since the strict reading found it complete.
                if (seen.body == Seen::Body::Complete && seen.data != strict->body.data) {
                    fail("the body of request " + std::to_string(i + 1) + " differs from the strict reading's");
                }
                if (seen.body == Seen::Body::Failed) {
                    fail("the server failed the body of request " + std::to_string(i + 1) +
                         ", which the strict reading finds complete");
                }
            }
        }

        const std::size_t served = run_.seen.size();
        auto error = end_error();
        if (!run_.end) {
            fail("the server did not end");
        }
        // Covers ends caused by a refused head. The preface is named separately so that it is
        // covered whatever automatic status it has.
        if (error && (automatic_status(*error) != 0 || *error == HttpError::Http2Preface)) {
            // A refusal fits only if the strict reading also stops at an invalid head and every
            // request before it was served.
            if (split.end != End::HeadInvalid || served != complete) {
                fail("the server refused a head the strict reading accepts");
            }
            if ((*error == HttpError::Http2Preface) != split.last.http2_preface) {
                fail("the HTTP/2 preface seen differently");
            }
            // With more than 100 fields the parser may meet a limit before the fault the strict
            // reading reports, so the statuses are compared only up to that count.
            if (*error != HttpError::Http2Preface && automatic_status(*error) != split.last.status &&
                split.last.fields_seen <= 100) {
                fail("the refusal differs from the strict reading's " + std::to_string(split.last.status));
            }
            return;
        }
        // The reverse case: the strict reading refuses the next head but the server did not. This
        // is excused if the last exchange closed the connection first, or if a CONNECT turned the
        // remaining bytes into tunnel data.
        if (split.end == End::HeadInvalid && served == complete && !closes_by_itself() &&
            !(served > 0 && run_.seen.back().switches)) {
            fail("the server took a head the strict reading refuses");
        }
        if (error == HttpError::IncompleteMessage) {
            // The input may break off in two places. With 2 complete requests, a broken head means
            // 2 were served, while a broken body means 3, since the service was already called for
            // that request.
            bool expected = (split.end == End::HeadIncomplete && served == complete) ||
                            (split.end == End::BodyIncomplete && served == complete + 1);
            if (!expected && !closes_by_itself()) {
                fail("the server waited for more where the strict reading has all");
            }
            return;
        }
        if (run_.end && *run_.end && **run_.end == ConnectionEnd::Closed) {
            // A normal close must fall where the strict reading also ends, with nothing left or
            // with a request that does not keep the connection open, unless the last exchange gave
            // its own reason to close.
            bool at_the_end = served == complete && (split.end == End::Nothing || split.end == End::NotPersistent);
            if (!at_the_end && !closes_by_itself()) {
                fail("the server closed where the strict reading goes on");
            }
        }
    }

    std::string_view input_;
    const RunState& run_;
    std::string_view wire_;
};

// One loop serves every input of the process, so each run has to finish its handlers before the
// next begins.
asio::io_context& loop()
{
    static asio::io_context io;
    return io;
}

// Runs the loop until nothing is ready; the count of handlers run so far is bounded.
void settle(std::size_t& steps, std::string_view input)
{
    asio::io_context& io = loop();
    // Two polls in a row must find nothing to run before the loop counts as quiet. restart() is
    // needed each time because a context that ran out of work stays stopped, and poll() would then
    // return 0 without running anything.
    for (int quiet = 0; quiet < 2;) {
        io.restart();
        std::size_t ran = io.poll();
        steps += ran;
        quiet = ran == 0 ? quiet + 1 : 0;
        // steps adds up over the whole run, not just this call, so a connection that keeps waking
        // itself is caught even if each call does finish.
        if (steps > 200'000) {
            broken("the connection keeps running without input", input);
        }
    }
}

// Empties the socket without waiting. Having nothing to read, the end of the stream and an error
// all just stop it; whether the server ended is judged from the run state.
void drain(int fd, std::string& wire)
{
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        wire.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace
}  // namespace proxy::fuzz

// Input: a script length (low three bits of the first byte) and that many script
// bytes, then a cut (see take_cuts) and the client's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace proxy;
    using namespace proxy::fuzz;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.empty()) {
        return 0;
    }
    auto state = std::make_shared<RunState>();
    // The low three bits allow 0 to 7 script bytes: 0x0B gives 3. If the input runs out first, the
    // script is simply shorter.
    std::size_t script_length = static_cast<unsigned char>(bytes[0]) & 7u;
    bytes.remove_prefix(1);
    for (; script_length > 0 && !bytes.empty(); --script_length) {
        state->script.push_back(static_cast<std::uint8_t>(bytes[0]));
        bytes.remove_prefix(1);
    }
    CutInput cut = take_cuts(bytes);
    std::string_view input = cut.text;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        broken("no socket pair", input);
    }
    const int client = fds[0];
    {
        tcp::socket server(loop());
        error_code ec;
        // The descriptor is one end of a local pair, but ServerConnection takes a tcp::socket, so
        // it is wrapped as one. From here the socket object owns it and closes it; only the client
        // end is closed by hand.
        server.assign(tcp::v4(), fds[1], ec);
        if (ec) {
            broken("cannot take the socket", input);
        }
        // An exception leaving the coroutine counts as a crash, so it aborts the process and the
        // fuzzer keeps the input.
        asio::co_spawn(loop(), serve(std::move(server), state), [](std::exception_ptr e) {
            if (e) {
                std::abort();
            }
        });
    }

    std::size_t steps = 0;
    std::string wire;
    PieceFeed feed(input, cut.pieces);
    // Brings the server to its first wait before any byte arrives, so each piece is met from a
    // settled state.
    settle(steps, input);
    for (std::string_view piece = feed.next(input.size()); !piece.empty() && !state->end;
         piece = feed.next(input.size())) {
        while (!piece.empty()) {
            // Never blocks, as the server runs on this same thread and could not make room
            // meanwhile. MSG_NOSIGNAL turns writing to a closed peer into an error instead of a
            // signal that would kill the process.
            ssize_t n = ::send(client, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // the server has stopped reading, or closed
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            // After each send the server runs until quiet and its output is drained. Without the
            // draining a full socket could keep the server from writing and look like a stall.
            settle(steps, input);
            drain(client, wire);
        }
        // Bytes that could not be sent end the feeding altogether; going on with the next piece
        // would leave a gap in the stream.
        if (!piece.empty()) {
            break;
        }
    }
    settle(steps, input);
    drain(client, wire);
    ::shutdown(client, SHUT_WR);
    // Only the sending side was shut down, so the server sees the end of input but can still write
    // its last answers, which are drained next. After that it has nothing left to wait for and
    // must have ended.
    settle(steps, input);
    drain(client, wire);
    if (!state->end) {
        broken("the connection did not end after the client's end of input", input);
    }
    ::close(client);
    // Runs whatever the close sets off, so that no handler is left on the shared loop for the next
    // input.
    settle(steps, input);

    if (std::getenv("PROXY_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "served %zu, wire: %s\n", state->seen.size(), escaped(wire).c_str());
    }
    // Checked last, when the end is set and the wire text is complete. Both checks rely on a
    // finished run.
    Checker(input, *state, wire).check();
    return 0;
}
