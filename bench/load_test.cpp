// A load test of the proxy binary that checks every byte: forwarded requests with
// random bodies echoed by an origin and compared by the client, CONNECT tunnels to
// an echo origin checked by hash, thousands of idle client connections held open
// meanwhile, and faults injected on both sides, each followed by a check that the
// proxy still serves. A second run of the binary with a low open-files limit meets
// descriptor exhaustion in the middle of forwarding. At the end the proxy's
// descriptors and resident memory must be back near where they started, and its
// standard error must hold no sanitizer report. Unlike the benchmarks it asserts:
// the exit status is 1 when anything was lost, corrupted, leaked or reported.
//
//   load_test [--quick] [--seconds S]
//
//   --quick    the small run for the test script: 1,000 idle connections, 2,000
//              requests, 20 tunnels of 1 MiB each way
//   --seconds  the total deadline (default 600, quick 110); the program stops by
//              itself when it passes, and fails
//
// The proxy binary listens on port 18000, which must be free. All traffic stays on
// 127.0.0.1, and every exchange and wait is bounded in time.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/async.hpp"

namespace proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

inline constexpr std::uint16_t PROXY_PORT{18000};
inline constexpr std::size_t MAX_BODY{256 * 1024};
inline constexpr std::size_t SMALL_BODY{100};
// Announced by an origin that then breaks off after CUT_SENT bytes.
inline constexpr std::size_t CUT_ANNOUNCED{1 << 20};
inline constexpr std::size_t CUT_SENT{100 * 1024};
inline constexpr std::uint64_t BIG_RESPONSE{std::uint64_t{16} << 20};
inline constexpr std::chrono::milliseconds SLOW_ANSWER{500};
inline constexpr std::size_t WIRE_BUFFER{64 * 1024};
inline constexpr std::size_t STREAM_BLOCK{64 * 1024};
inline constexpr int LOAD_CONCURRENCY{64};
inline constexpr int TUNNEL_CONCURRENCY{16};
inline constexpr int LATENCY_CONNECTIONS{8};
inline constexpr int IDLE_OPENERS{64};
inline constexpr std::chrono::seconds START_LIMIT{20};
inline constexpr std::chrono::seconds EXCHANGE_LIMIT{30};
inline constexpr std::chrono::seconds FAULT_LIMIT{10};
inline constexpr std::chrono::seconds TUNNEL_LIMIT{120};
inline constexpr std::chrono::seconds SETTLE_LIMIT{15};
// A sanitizer build's leak check walks the whole heap at exit.
inline constexpr std::chrono::seconds EXIT_LIMIT{60};
// Low enough to meet in a few hundred connections; soft and hard alike, since the
// proxy raises its soft limit to the hard one.
inline constexpr rlim_t LOW_OPEN_FILES{256};
// Descriptors the proxy may hold at the end beyond its pooled upstream connections:
// a connection whose close is still on its way through a worker's loop.
inline constexpr long DESCRIPTOR_MARGIN{4};
// Time for an origin's unannounced close of a kept connection to reach the proxy.
inline constexpr std::chrono::milliseconds DROP_SETTLE{50};
// Readers of BIG_RESPONSE that read nothing for a while: 256 MiB left unread, of which
// the proxy may hold what its relay of one answer holds, times the readers.
inline constexpr int SLOW_READERS{16};
inline constexpr std::chrono::milliseconds SLOW_READ_PAUSE{1000};
// Growth allowed over a second pass once the allocator's caches and the pool are
// warm: the pass carries 10,000 requests, so a leak of 1 KiB per request exceeds it.
// The sanitizer's quarantine keeps up to 256 MiB of freed memory resident.
inline constexpr long STEADY_GROWTH_KIB{SANITIZED ? 320 * 1024 : 8 * 1024};
inline constexpr long SLOW_READ_GROWTH_KIB{SANITIZED ? 64 * 1024 : 32 * 1024};

struct Options {
    bool quick = false;
    int idle = 10'000;
    int requests = 20'000;
    int tunnels = 200;
    std::uint64_t tunnel_bytes = std::uint64_t{8} << 20;
    int latency_requests = 4'000;
    int fault_rounds = 3;
    std::chrono::seconds deadline{600};
};

// splitmix64: the bytes of every body and stream come from a seed, so a run can be
// repeated and a sender can make any amount without keeping it.
struct Random {
    std::uint64_t state;

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    void fill(char* out, std::size_t n)
    {
        for (; n >= 8; n -= 8, out += 8) {
            std::uint64_t word = next();
            std::memcpy(out, &word, 8);
        }
        if (n > 0) {
            std::uint64_t word = next();
            std::memcpy(out, &word, n);
        }
    }
};

// A hash of a byte stream that does not depend on how the stream was cut into
// pieces: words are mixed eight bytes at a time, a partial word waits for the next piece.
class StreamHash {
public:
    void update(const char* data, std::size_t n)
    {
        length_ += n;
        while (carried_ > 0 && carried_ < 8 && n > 0) {
            carry_[carried_++] = *data++;
            --n;
        }
        if (carried_ == 8) {
            mix(word_of(carry_));
            carried_ = 0;
        }
        for (; n >= 8; n -= 8, data += 8) {
            mix(word_of(data));
        }
        std::memcpy(carry_, data, n);
        carried_ = n;
    }
    std::uint64_t value() const
    {
        StreamHash last = *this;
        if (last.carried_ > 0) {
            std::memset(last.carry_ + last.carried_, 0, 8 - last.carried_);
            last.mix(word_of(last.carry_));
        }
        last.mix(length_);
        return last.h_;
    }
    std::uint64_t length() const { return length_; }

private:
    static std::uint64_t word_of(const char* bytes)
    {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        return word;
    }
    void mix(std::uint64_t word)
    {
        h_ = (h_ ^ word) * 0x100000001b3;
        h_ ^= h_ >> 29;
    }

    std::uint64_t h_ = 0xcbf29ce484222325;
    std::uint64_t length_ = 0;
    char carry_[8] = {};
    std::size_t carried_ = 0;
};

std::uint64_t hash_of(const char* data, std::size_t n)
{
    StreamHash hash;
    hash.update(data, n);
    return hash.value();
}

std::string hex(std::uint64_t value)
{
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of a field, its name matched without letter case; nullopt when absent.
std::optional<std::string_view> field_value(std::string_view head, std::string_view name)
{
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        at = end;
        if (line.size() > name.size() && line[name.size()] == ':' && equal_ignoring_case(line.substr(0, name.size()), name)) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> number_in(std::string_view text, int base = 10)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

bool is_chunked(std::string_view head)
{
    auto coding = field_value(head, "transfer-encoding");
    return coding && coding->size() >= 7 && equal_ignoring_case(coding->substr(coding->size() - 7), "chunked");
}

bool asks_close(std::string_view head)
{
    auto connection = field_value(head, "connection");
    return connection && equal_ignoring_case(*connection, "close");
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(use_nothrow);
}

// A socket with a read buffer, for heads, chunk lines and bodies alike. Body bytes
// beyond what the buffer holds are read straight into the caller's memory.
class Wire {
public:
    explicit Wire(tcp::socket socket) : socket_(std::move(socket)), buffer_(WIRE_BUFFER) {}

    tcp::socket& socket() { return socket_; }

    // A whole head, up to and with its empty line; an error at the end of the stream.
    asio::awaitable<result<std::string>> read_head() { return read_through("\r\n\r\n"); }
    asio::awaitable<result<std::string>> read_line() { return read_through("\r\n"); }

    // Exactly n bytes into out; with out null they are dropped.
    asio::awaitable<error_code> read_exact(char* out, std::size_t n)
    {
        std::size_t take = std::min(n, end_ - begin_);
        if (out != nullptr && take > 0) {
            std::memcpy(out, buffer_.data() + begin_, take);
        }
        begin_ += take;
        std::size_t done = take;
        while (done < n) {
            char* into = out != nullptr ? out + done : buffer_.data();
            std::size_t room = out != nullptr ? n - done : std::min(n - done, buffer_.size());
            auto [ec, got] = co_await socket_.async_read_some(asio::buffer(into, room), use_nothrow);
            if (ec) {
                co_return ec;
            }
            done += got;
        }
        co_return error_code{};
    }

    // A chunked body into out[0, limit), trailers dropped; its size. With out null the
    // data is dropped and any size is taken.
    asio::awaitable<result<std::size_t>> read_chunked(char* out, std::size_t limit)
    {
        std::size_t total = 0;
        for (;;) {
            auto line = co_await read_line();
            if (!line) {
                co_return line.error();
            }
            auto size = number_in(*line, 16);
            if (!size) {
                co_return make_error_code(boost::system::errc::protocol_error);
            }
            if (*size == 0) {
                for (;;) {
                    auto trailer = co_await read_line();
                    if (!trailer) {
                        co_return trailer.error();
                    }
                    if (*trailer == "\r\n") {
                        co_return total;
                    }
                }
            }
            if (out != nullptr && *size > limit - total) {
                co_return make_error_code(boost::system::errc::message_size);
            }
            if (auto ec = co_await read_exact(out != nullptr ? out + total : nullptr, static_cast<std::size_t>(*size))) {
                co_return ec;
            }
            total += static_cast<std::size_t>(*size);
            auto end = co_await read_line();
            if (!end) {
                co_return end.error();
            }
            if (*end != "\r\n") {
                co_return make_error_code(boost::system::errc::protocol_error);
            }
        }
    }

    // Everything up to the end of the stream into out[0, limit); its size.
    asio::awaitable<result<std::size_t>> read_to_end(char* out, std::size_t limit)
    {
        std::size_t total = std::min(limit, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, total);
        begin_ += total;
        for (;;) {
            if (total == limit) {
                co_return make_error_code(boost::system::errc::message_size);
            }
            auto [ec, got] = co_await socket_.async_read_some(asio::buffer(out + total, limit - total), use_nothrow);
            total += got;
            if (ec == asio::error::eof) {
                co_return total;
            }
            if (ec) {
                co_return ec;
            }
        }
    }

    // The peer's last answer said it closes the connection.
    bool closing() const { return closing_; }
    void set_closing() { closing_ = true; }

    // Bytes already read past what the caller took.
    std::string_view buffered() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }
    void consume_buffered() { begin_ = end_; }

private:
    asio::awaitable<result<std::string>> read_through(std::string_view terminator)
    {
        std::size_t searched = begin_;
        for (;;) {
            std::string_view have(buffer_.data() + begin_, end_ - begin_);
            std::size_t from = searched - begin_;
            std::size_t at = have.find(terminator, from >= terminator.size() ? from - terminator.size() + 1 : 0);
            if (at != std::string_view::npos) {
                std::string text(have.substr(0, at + terminator.size()));
                begin_ += at + terminator.size();
                co_return text;
            }
            searched = end_;
            if (begin_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                searched -= begin_;
                end_ -= begin_;
                begin_ = 0;
            }
            if (end_ == buffer_.size()) {
                co_return make_error_code(boost::system::errc::message_size);
            }
            auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                              use_nothrow);
            if (ec) {
                co_return ec;
            }
            end_ += got;
        }
    }

    tcp::socket socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool closing_ = false;
};

void reset_on_close(tcp::socket& socket)
{
    error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

// What one origin listener has seen. A connection that waits for its next head with
// nothing read of it is idle: one the proxy keeps in its pool.
struct OriginStats {
    std::atomic<int> open{0};
    std::atomic<int> idle{0};
    std::atomic<std::uint64_t> accepted{0};
};

// Counts a connection open for as long as its task holds it.
class OpenCount {
public:
    explicit OpenCount(std::atomic<int>& count) : count_(count) { ++count_; }
    ~OpenCount() { --count_; }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;

private:
    std::atomic<int>& count_;
};

enum class OriginKind { Http, Echo, ClosesAtOnce, ResetsAtOnce };

const std::vector<char>& filler_bytes()
{
    static const std::vector<char> bytes = [] {
        std::vector<char> made(STREAM_BLOCK);
        Random random{7};
        random.fill(made.data(), made.size());
        return made;
    }();
    return bytes;
}

asio::awaitable<error_code> write_filler(tcp::socket& socket, std::uint64_t length)
{
    const std::vector<char>& bytes = filler_bytes();
    while (length > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()));
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), piece), use_nothrow);
        if (ec) {
            co_return ec;
        }
        length -= n;
    }
    co_return error_code{};
}

// Writes the body in chunks of random sizes, then the last chunk.
asio::awaitable<error_code> write_chunked(tcp::socket& socket, const char* data, std::size_t size, Random& random)
{
    char line[32];
    for (std::size_t at = 0; at < size;) {
        std::size_t piece = std::min<std::size_t>(size - at, 1 + random.below(64 * 1024));
        int length = std::snprintf(line, sizeof line, "%zx\r\n", piece);
        std::array<asio::const_buffer, 3> parts{asio::buffer(line, static_cast<std::size_t>(length)),
                                                asio::buffer(data + at, piece), asio::buffer("\r\n", 2)};
        auto [ec, n] = co_await asio::async_write(socket, parts, use_nothrow);
        if (ec) {
            co_return ec;
        }
        at += piece;
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_nothrow);
    co_return ec;
}

// The HTTP origin. By path: /echo answers the body it received with its hash in
// X-Body-Hash, framed by length or, for /echo?chunked, in chunks; /small answers
// 100 bytes (/small?then-close and /small?then-reset then end the kept connection);
// /echo?close-delimited echoes with neither length nor chunks and then closes; HEAD
// answers a length and no body, /status/204 and /status/304 no body; /echo?interim
// sends 100 and 103 before its answer; /early answers 413 before reading the body;
// /slow the same after a pause; /big 16 MiB; /cut/{close,reset}[/chunked]
// announces 1 MiB, sends 100 KiB and then closes or resets.
asio::awaitable<void> serve_http(tcp::socket socket, OriginStats& stats)
{
    OpenCount open(stats.open);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Wire wire(std::move(socket));
    std::vector<char> body(MAX_BODY);
    std::string head_out;
    for (;;) {
        result<std::string> head = make_error_code(boost::system::errc::io_error);
        if (wire.buffered().empty()) {
            OpenCount idle(stats.idle);
            head = co_await wire.read_head();
        } else {
            head = co_await wire.read_head();
        }
        if (!head) {
            co_return;
        }
        std::string_view request = *head;
        std::size_t path_at = request.find(' ') + 1;
        std::string_view path = request.substr(path_at, request.find(' ', path_at) - path_at);
        if (path == "/early") {
            // Refused on its head alone; the body is read and dropped after the answer,
            // so that the close is orderly and the answer is not lost to a reset.
            head_out = "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(wire.socket(), asio::buffer(head_out), use_nothrow);
            wire.socket().shutdown(tcp::socket::shutdown_send, ignored);
            while (!ec) {
                std::tie(ec, n) = co_await wire.socket().async_read_some(asio::buffer(body), use_nothrow);
            }
            co_return;
        }
        std::size_t size = 0;
        if (is_chunked(request)) {
            auto got = co_await wire.read_chunked(body.data(), body.size());
            if (!got) {
                co_return;
            }
            size = *got;
        } else if (auto length = field_value(request, "content-length")) {
            auto n = number_in(*length);
            if (!n || *n > body.size() || co_await wire.read_exact(body.data(), static_cast<std::size_t>(*n))) {
                co_return;
            }
            size = static_cast<std::size_t>(*n);
        }
        bool close = asks_close(request);
        const char* connection = close ? "Connection: close\r\n" : "";
        tcp::socket& out = wire.socket();
        if (request.starts_with("HEAD ")) {
            // The length of what a GET would answer, and no body.
            head_out = "HTTP/1.1 200 OK\r\n" + std::string(connection) + "Content-Length: 12345\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec) {
                co_return;
            }
        } else if (path == "/status/204" || path == "/status/304") {
            // No body follows either, whatever a length field says.
            head_out = path == "/status/204" ? "HTTP/1.1 204 No Content\r\n"
                                             : "HTTP/1.1 304 Not Modified\r\nETag: \"7\"\r\nContent-Length: 5000\r\n";
            head_out += std::string(connection) + "\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec) {
                co_return;
            }
        } else if (path == "/echo?close-delimited") {
            head_out = "HTTP/1.1 200 OK\r\nX-Body-Hash: " + hex(hash_of(body.data(), size)) + "\r\n\r\n";
            std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(body.data(), size)};
            (void)co_await asio::async_write(out, parts, use_nothrow);
            out.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        } else if (path == "/echo" || path == "/echo?chunked" || path == "/echo?interim") {
            if (path == "/echo?interim") {
                const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n"
                                                 "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(out, asio::buffer(interim.data(), interim.size()), use_nothrow);
                if (ec) {
                    co_return;
                }
            }
            std::uint64_t hash = hash_of(body.data(), size);
            head_out = "HTTP/1.1 200 OK\r\nX-Body-Hash: " + hex(hash) + "\r\n" + connection;
            if (path != "/echo?chunked") {
                head_out += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
                std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(body.data(), size)};
                auto [ec, n] = co_await asio::async_write(out, parts, use_nothrow);
                if (ec) {
                    co_return;
                }
            } else {
                head_out += "Transfer-Encoding: chunked\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
                Random random{hash};
                if (ec || co_await write_chunked(out, body.data(), size, random)) {
                    co_return;
                }
            }
        } else if (path == "/small" || path == "/slow" || path.starts_with("/small?then-")) {
            if (path == "/slow") {
                co_await sleep_for(SLOW_ANSWER);
            }
            head_out = "HTTP/1.1 200 OK\r\n" + std::string(connection) + "Content-Length: " + std::to_string(SMALL_BODY) +
                       "\r\n\r\n";
            std::array<asio::const_buffer, 2> parts{asio::buffer(head_out), asio::buffer(filler_bytes().data(), SMALL_BODY)};
            auto [ec, n] = co_await asio::async_write(out, parts, use_nothrow);
            if (ec) {
                co_return;
            }
            // A kept connection dropped right after a complete answer, as origins with
            // a short idle time do: the proxy meets it stale in its pool.
            if (path == "/small?then-reset") {
                reset_on_close(out);
                co_return;
            }
            if (path == "/small?then-close") {
                co_return;
            }
        } else if (path == "/big") {
            head_out = "HTTP/1.1 200 OK\r\n" + std::string(connection) + "Content-Length: " + std::to_string(BIG_RESPONSE) +
                       "\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec || co_await write_filler(out, BIG_RESPONSE)) {
                co_return;
            }
        } else if (path.starts_with("/cut/")) {
            bool chunked = path.ends_with("/chunked");
            head_out = "HTTP/1.1 200 OK\r\n";
            head_out += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(CUT_ANNOUNCED) + "\r\n\r\n";
            if (chunked) {
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", CUT_ANNOUNCED);
                head_out += line;
            }
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (!ec && !co_await write_filler(out, CUT_SENT) && path.starts_with("/cut/reset")) {
                // Let the bytes leave before the reset, which would discard them.
                co_await sleep_for(20ms);
                reset_on_close(out);
            }
            co_return;
        } else {
            head_out = "HTTP/1.1 404 Not Found\r\n" + std::string(connection) + "Content-Length: 0\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(out, asio::buffer(head_out), use_nothrow);
            if (ec) {
                co_return;
            }
        }
        if (close) {
            out.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

// The tunnels' origin: every byte back as it came, then the end of stream after the peer's.
asio::awaitable<void> serve_echo(tcp::socket socket, OriginStats& stats)
{
    OpenCount open(stats.open);
    std::vector<char> buffer(STREAM_BLOCK);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
        if (n > 0) {
            auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_nothrow);
            if (write_ec) {
                co_return;
            }
        }
        if (ec) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> origin_accept_loop(tcp::acceptor& acceptor, asio::io_context& io, OriginKind kind,
                                         OriginStats& stats)
{
    for (;;) {
        auto [ec, accepted] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return;
        }
        if (ec) {
            continue;
        }
        ++stats.accepted;
        tcp::socket socket(std::move(accepted));
        switch (kind) {
        case OriginKind::Http: {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_http(std::move(socket), stats), asio::detached);
            break;
        }
        case OriginKind::Echo: {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_echo(std::move(socket), stats), asio::detached);
            break;
        }
        case OriginKind::ResetsAtOnce: reset_on_close(socket); break;
        case OriginKind::ClosesAtOnce: break;
        }
    }
}

// One listener on 127.0.0.1 with an ephemeral port, served on the origins' loop.
class Origin {
public:
    Origin(asio::io_context& io, OriginKind kind) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        acceptor_.listen(4096);
        authority_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
        asio::co_spawn(io, origin_accept_loop(acceptor_, io, kind, stats_), asio::detached);
    }
    const std::string& authority() const { return authority_; }
    OriginStats& stats() { return stats_; }
    void close()
    {
        error_code ignored;
        acceptor_.close(ignored);
    }

private:
    tcp::acceptor acceptor_;
    std::string authority_;
    OriginStats stats_;
};

// Reads /proc: the open descriptors and resident memory of a process.
long descriptor_count(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

long resident_kib(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::atomic<pid_t> running_proxy{-1};

// The proxy binary as a child process. Its standard error is read by a thread that
// counts each distinct line and keeps any sanitizer report whole.
class ProxyProcess {
public:
    static std::unique_ptr<ProxyProcess> start(std::optional<rlim_t> open_files, std::string& failure);
    ~ProxyProcess() { kill_now(); }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    pid_t pid() const { return pid_; }
    long descriptors() const { return descriptor_count(pid_); }
    long rss_kib() const { return resident_kib(pid_); }
    bool running();
    std::uint64_t lines_containing(std::string_view needle) const;
    std::uint64_t line_count() const;
    bool sanitizer_reported() const;
    std::string sanitizer_report() const;
    void print_lines(const char* indent) const;
    // Ends the proxy through its own exit path, so that exit handlers (and with them a
    // sanitizer's leak check) run: the listening socket is taken from the process and
    // shut down, its next accept fails, and run_proxy ends with that error. False when
    // the socket could not be reached; the exit status is then unknown.
    bool end_by_closing_listener(std::string& outcome);
    void kill_now();

private:
    ProxyProcess() = default;
    void drain(int fd);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread drain_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> lines_;
    std::uint64_t other_lines_ = 0;
    std::uint64_t total_lines_ = 0;
    bool sanitizer_ = false;
    std::string report_;
};

// Distinct lines kept apart; beyond this many the rest are only counted.
inline constexpr std::size_t DISTINCT_LINES{64};
inline constexpr std::size_t REPORT_LIMIT{64 * 1024};

std::unique_ptr<ProxyProcess> ProxyProcess::start(std::optional<rlim_t> open_files, std::string& failure)
{
    int output[2];
    int errors[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        failure = "pipe failed";
        return nullptr;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ::close(output[0]);
        ::close(output[1]);
        failure = "pipe failed";
        return nullptr;
    }
    rlimit limit{};
    if (open_files) {
        limit.rlim_cur = *open_files;
        limit.rlim_max = *open_files;
    }
    std::unique_ptr<ProxyProcess> proxy(new ProxyProcess());
    pid_t pid = ::fork();
    if (pid < 0) {
        failure = "fork failed";
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(errors[1], STDERR_FILENO);
        // This process's sockets must neither leak into the proxy nor count against its limit.
        ::close_range(3, ~0U, 0);
        if (open_files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(126);
        }
        ::execl(PROXY_BINARY, PROXY_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(errors[1]);
    proxy->pid_ = pid;
    running_proxy = pid;
    proxy->drain_ = std::thread([p = proxy.get(), fd = errors[0]] { p->drain(fd); });

    std::string line;
    auto deadline = Clock::now() + START_LIMIT;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wait{output[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            failure = "no listening line within " + std::to_string(START_LIMIT.count()) + " s";
            ::close(output[0]);
            return nullptr;
        }
        char bytes[256];
        ssize_t n = ::read(output[0], bytes, sizeof bytes);
        if (n <= 0) {
            failure = "the proxy ended before listening";
            ::close(output[0]);
            return nullptr;
        }
        line.append(bytes, static_cast<std::size_t>(n));
    }
    // The proxy writes nothing more to standard output; its end of the pipe stays open
    // so that a write would not fail.
    std::thread([fd = output[0]] {
        char bytes[256];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        ::close(fd);
    }).detach();
    if (!line.starts_with("listening on ")) {
        failure = "unexpected first line: " + line.substr(0, line.find('\n'));
        return nullptr;
    }
    return proxy;
}

void ProxyProcess::drain(int fd)
{
    std::string pending;
    char bytes[4096];
    for (;;) {
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n <= 0) {
            break;
        }
        pending.append(bytes, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard lock(mutex_);
            ++total_lines_;
            if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
                sanitizer_ = true;
            }
            if (sanitizer_) {
                if (report_.size() < REPORT_LIMIT) {
                    report_ += line + "\n";
                }
                continue;
            }
            auto found = lines_.find(line);
            if (found != lines_.end()) {
                ++found->second;
            } else if (lines_.size() < DISTINCT_LINES) {
                lines_.emplace(std::move(line), 1);
            } else {
                ++other_lines_;
            }
        }
    }
    ::close(fd);
}

bool ProxyProcess::running()
{
    if (status_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        running_proxy = -1;
        return false;
    }
    return true;
}

std::uint64_t ProxyProcess::lines_containing(std::string_view needle) const
{
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    for (const auto& [line, n] : lines_) {
        if (line.find(needle) != std::string::npos) {
            count += n;
        }
    }
    return count;
}

std::uint64_t ProxyProcess::line_count() const
{
    std::lock_guard lock(mutex_);
    return total_lines_;
}

bool ProxyProcess::sanitizer_reported() const
{
    std::lock_guard lock(mutex_);
    return sanitizer_;
}

std::string ProxyProcess::sanitizer_report() const
{
    std::lock_guard lock(mutex_);
    return report_;
}

void ProxyProcess::print_lines(const char* indent) const
{
    std::lock_guard lock(mutex_);
    if (total_lines_ == 0) {
        std::printf("%s(none)\n", indent);
    }
    std::vector<std::pair<std::uint64_t, std::string>> sorted;
    for (const auto& [line, n] : lines_) {
        sorted.emplace_back(n, line);
    }
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [n, line] : sorted) {
        std::printf("%s%6llu x %s\n", indent, static_cast<unsigned long long>(n), line.c_str());
    }
    if (other_lines_ > 0) {
        std::printf("%s%6llu x (other lines)\n", indent, static_cast<unsigned long long>(other_lines_));
    }
}

bool ProxyProcess::end_by_closing_listener(std::string& outcome)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) {
        outcome = std::string("pidfd_open: ") + std::strerror(errno);
        return false;
    }
    bool shut = false;
    std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            auto number = number_in(entry->d_name);
            if (!number || shut) {
                continue;
            }
            int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(*number), 0));
            if (fd < 0) {
                outcome = std::string("pidfd_getfd: ") + std::strerror(errno);
                continue;
            }
            int listening = 0;
            socklen_t size = sizeof listening;
            sockaddr_in address{};
            socklen_t address_size = sizeof address;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
                address.sin_family == AF_INET && ntohs(address.sin_port) == PROXY_PORT) {
                // On a listening socket this stops listening and wakes the waiting accept.
                shut = ::shutdown(fd, SHUT_RD) == 0;
            }
            ::close(fd);
        }
        ::closedir(dir);
    }
    ::close(pidfd);
    if (!shut) {
        if (outcome.empty()) {
            outcome = "no listening socket found";
        }
        return false;
    }
    auto deadline = Clock::now() + EXIT_LIMIT;
    while (running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (!status_) {
        outcome = "the proxy did not exit within " + std::to_string(EXIT_LIMIT.count()) + " s of its listener's end";
        kill_now();
        return false;
    }
    if (drain_.joinable()) {
        drain_.join();
    }
    outcome = *status_ >= 0 ? "exit status " + std::to_string(*status_) : "signal " + std::to_string(-*status_);
    return true;
}

void ProxyProcess::kill_now()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = -SIGKILL;
        running_proxy = -1;
    }
    if (drain_.joinable()) {
        drain_.join();
    }
}

// Ends the program when the total deadline passes, whatever is still running.
class Watchdog {
public:
    explicit Watchdog(Clock::time_point deadline) : thread_([this, deadline] { watch(deadline); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void phase(std::string name)
    {
        std::lock_guard lock(mutex_);
        phase_ = std::move(name);
    }

private:
    void watch(Clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, deadline, [this] { return done_; })) {
            return;
        }
        std::fprintf(stderr, "load_test: the total deadline passed during: %s; giving up\n", phase_.c_str());
        std::fflush(stdout);
        if (pid_t pid = running_proxy; pid > 0) {
            ::kill(pid, SIGKILL);
        }
        std::_Exit(1);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string phase_ = "start";
    std::thread thread_;
};

// The endpoints a client needs: the proxy, and the origins it asks the proxy for.
struct Targets {
    tcp::endpoint proxy{asio::ip::address_v4::loopback(), PROXY_PORT};
    std::string http;        // the HTTP origin's authority
    std::string echo;        // the tunnels' echo origin
    std::string closes;      // accepts and closes at once
    std::string resets;      // accepts and resets at once
    std::string refused;     // nothing listens there
    // Drops kept connections unannounced; kept apart from the load, whose requests could
    // otherwise meet such a connection in the pool (a POST is then rightly not resent).
    std::string dropping;
};

// A loopback port that nothing listens on: bound, then released.
std::string refused_authority()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

std::string request_head(std::string_view method, std::string_view authority, std::string_view path, std::string_view extra)
{
    return std::string(method) + " http://" + std::string(authority) + std::string(path) + " HTTP/1.1\r\nHost: " +
           std::string(authority) + "\r\n" + std::string(extra) + "\r\n";
}

enum class Verdict { Ok, Lost, Corrupted };

// How one echoed request goes.
struct Plan {
    std::size_t size = 0;
    bool chunked_request = false;
    bool chunked_reply = false;
    bool fresh = false;  // on a connection of its own
    bool close = false;  // asks for Connection: close
    std::uint64_t seed = 0;
};

std::string plan_text(const Plan& plan)
{
    return std::to_string(plan.size) + " bytes, " + (plan.chunked_request ? "chunked" : "Content-Length") +
           (plan.chunked_reply ? ", chunked reply" : ", reply by length");
}

Plan random_plan(std::uint64_t seed, std::size_t max_size)
{
    Random random{seed};
    Plan plan;
    std::uint64_t shape = random.below(100);
    // Empty and tiny bodies, sizes at the buffer edges, and the whole range.
    if (shape < 8) {
        plan.size = 0;
    } else if (shape < 16) {
        plan.size = 1 + random.below(64);
    } else if (shape < 22) {
        std::size_t edges[] = {8191, 8192, 8193, 65535, 65536, 65537, max_size};
        plan.size = std::min(max_size, edges[random.below(std::size(edges))]);
    } else {
        plan.size = random.below(max_size + 1);
    }
    plan.chunked_request = random.below(2) == 1;
    plan.chunked_reply = random.below(2) == 1;
    plan.fresh = random.below(4) == 0;
    plan.close = plan.fresh && random.below(2) == 1;
    plan.seed = random.next();
    return plan;
}

// The buffers of one client task, made once.
struct ClientBuffers {
    std::vector<char> sent = std::vector<char>(MAX_BODY);
    std::vector<char> received = std::vector<char>(MAX_BODY);
};

struct Reply {
    int status = 0;
    std::string head;
    std::size_t body_size = 0;
    error_code failure;  // set when the reply ended before its framing said
};

int status_of(std::string_view head)
{
    if (!head.starts_with("HTTP/1.") || head.size() < 12) {
        return -1;
    }
    return static_cast<int>(number_in(head.substr(9, 3)).value_or(0));
}

// One reply: its head, and its body into out (dropped when out is null).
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
        auto n = number_in(*length);
        if (!n || (out != nullptr && *n > limit)) {
            reply.failure = make_error_code(boost::system::errc::message_size);
            co_return reply;
        }
        reply.failure = co_await wire.read_exact(out, static_cast<std::size_t>(*n));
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

// Sends one request with the plan's body through the proxy and checks what comes back.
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
    if (!wire.buffered().empty()) {
        note = "bytes after the reply";
        co_return Verdict::Corrupted;
    }
    if (asks_close(reply.head)) {
        wire.set_closing();
    }
    co_return Verdict::Ok;
}

asio::awaitable<error_code> connect_socket(tcp::socket& socket, tcp::endpoint endpoint)
{
    auto [ec] = co_await socket.async_connect(endpoint, use_nothrow);
    if (!ec) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    co_return ec;
}

// An echo exchange on a new connection, cut off at the limit.
asio::awaitable<Verdict> fresh_echo(tcp::endpoint proxy, std::string authority, Plan plan, ClientBuffers& buffers,
                                    std::string& note)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto ec = co_await connect_socket(socket, proxy)) {
        note = "connect: " + ec.message();
        co_return Verdict::Lost;
    }
    Wire wire(std::move(socket));
    auto outcome = co_await (echo_exchange(wire, authority, plan, buffers, note) || sleep_for(EXCHANGE_LIMIT));
    if (outcome.index() == 1) {
        note = "no reply within " + std::to_string(EXCHANGE_LIMIT.count()) + " s";
        co_return Verdict::Lost;
    }
    co_return std::get<0>(outcome);
}

// What the load tasks share; counters only, each task keeps its own buffers.
struct LoadState {
    std::atomic<int> next{0};
    int total = 0;
    std::string authority;
    tcp::endpoint proxy;
    Clock::time_point deadline;
    std::uint64_t seed_base = 0;
    std::atomic<std::uint64_t> ok{0}, lost{0}, corrupted{0}, bytes{0};
    std::atomic<std::uint64_t> fresh{0}, chunked_requests{0}, chunked_replies{0};
    // Kept connections whose answer said the proxy closes them, unasked.
    std::atomic<std::uint64_t> closed_by_proxy{0};
    std::mutex mutex;
    std::vector<std::string> notes;

    void record(Verdict verdict, int index, const std::string& note)
    {
        if (verdict == Verdict::Ok) {
            ++ok;
            return;
        }
        ++(verdict == Verdict::Lost ? lost : corrupted);
        std::lock_guard lock(mutex);
        if (notes.size() < 10) {
            notes.push_back("request " + std::to_string(index) + ": " + note);
        }
    }
};

asio::awaitable<void> load_worker(LoadState& state)
{
    ClientBuffers buffers;
    std::optional<Wire> kept;
    std::string previous;  // the last exchange on the kept connection
    int index;
    while ((index = state.next++) < state.total && Clock::now() < state.deadline) {
        Plan plan = random_plan(state.seed_base + 0x10ad0000u + static_cast<std::uint64_t>(index), MAX_BODY);
        state.fresh += plan.fresh ? 1 : 0;
        state.chunked_requests += plan.chunked_request ? 1 : 0;
        state.chunked_replies += plan.chunked_reply ? 1 : 0;
        std::string note;
        Verdict verdict;
        if (plan.fresh) {
            verdict = co_await fresh_echo(state.proxy, state.authority, plan, buffers, note);
        } else {
            if (!kept) {
                tcp::socket socket(co_await asio::this_coro::executor);
                if (auto ec = co_await connect_socket(socket, state.proxy)) {
                    state.record(Verdict::Lost, index, "connect: " + ec.message());
                    continue;
                }
                kept.emplace(std::move(socket));
                previous = "none";
            }
            // A kept connection the proxy closed after a keep-alive answer, before this request.
            pollfd wait{kept->socket().native_handle(), POLLIN | POLLRDHUP, 0};
            bool gone_before = ::poll(&wait, 1, 0) > 0;
            auto outcome = co_await (echo_exchange(*kept, state.authority, plan, buffers, note) || sleep_for(EXCHANGE_LIMIT));
            verdict = outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
            if (outcome.index() == 1) {
                note = "no reply within " + std::to_string(EXCHANGE_LIMIT.count()) + " s";
            }
            if (verdict != Verdict::Ok) {
                note += std::string(gone_before ? "; the proxy had ended the connection before it" : "") +
                        "; this request: " + plan_text(plan) + "; the one before on the connection: " + previous;
                kept.reset();
            } else if (kept->closing()) {
                ++state.closed_by_proxy;
                kept.reset();
            } else {
                previous = plan_text(plan);
            }
        }
        if (verdict == Verdict::Ok) {
            state.bytes += plan.size;
        }
        state.record(verdict, index, note + (plan.fresh ? " (new connection; " + plan_text(plan) + ")" : " (kept connection)"));
    }
}

// One tunnel: the stream goes out and comes back through the echo origin.
struct TunnelState {
    std::atomic<int> next{0};
    int total = 0;
    std::uint64_t bytes = 0;
    std::string target;
    tcp::endpoint proxy;
    std::uint64_t seed_base = 0;
    std::atomic<std::uint64_t> ok{0}, lost{0}, corrupted{0}, moved{0};
    std::mutex mutex;
    std::vector<std::string> notes;

    void record(Verdict verdict, int index, const std::string& note)
    {
        if (verdict == Verdict::Ok) {
            ++ok;
            return;
        }
        ++(verdict == Verdict::Lost ? lost : corrupted);
        std::lock_guard lock(mutex);
        if (notes.size() < 10) {
            notes.push_back("tunnel " + std::to_string(index) + ": " + note);
        }
    }
};

asio::awaitable<void> send_stream(tcp::socket& socket, std::uint64_t bytes, Random random, std::vector<char>& block,
                                  std::size_t first_block, StreamHash& hash, error_code& failure)
{
    // The first block may have left already, behind the CONNECT head.
    std::uint64_t sent = first_block;
    while (sent < bytes) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - sent, block.size()));
        random.fill(block.data(), piece);
        hash.update(block.data(), piece);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block.data(), piece), use_nothrow);
        if (ec) {
            failure = ec;
            co_return;
        }
        sent += n;
    }
    socket.shutdown(tcp::socket::shutdown_send, failure);
}

asio::awaitable<void> receive_stream(Wire& wire, std::vector<char>& block, StreamHash& hash, error_code& failure)
{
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
    co_await (send_stream(wire.socket(), bytes, random, out_block, first, sent, send_failure) &&
              receive_stream(wire, in_block, received, receive_failure));
    if (send_failure || receive_failure) {
        note = "relay: " + (send_failure ? send_failure : receive_failure).message() + " after " +
               std::to_string(received.length()) + " bytes back";
        co_return Verdict::Lost;
    }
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

asio::awaitable<void> tunnel_worker(TunnelState& state)
{
    int index;
    while ((index = state.next++) < state.total) {
        std::string note;
        auto outcome = co_await (tunnel_exchange(state.proxy, state.target, state.bytes, state.seed_base + 0x7e550000u + static_cast<std::uint64_t>(index),
                                                 index % 2 == 1, note) ||
                                 sleep_for(TUNNEL_LIMIT));
        Verdict verdict = outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
        if (outcome.index() == 1) {
            note = "not done within " + std::to_string(TUNNEL_LIMIT.count()) + " s";
        }
        if (verdict == Verdict::Ok) {
            state.moved += state.bytes * 2;
        }
        state.record(verdict, index, note);
    }
}

// Faults, each followed by a check of the proxy's service.
enum class Fault {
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

struct FaultCase {
    std::string_view name;
    Fault fault;
    bool reset;  // a reset (SO_LINGER 0) rather than a close
};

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

struct FaultTally {
    int runs = 0;
    int unexpected = 0;    // the proxy did other than it should under the fault
    int failed_checks = 0; // the check after it failed
    std::string first_note;
};

asio::awaitable<error_code> write_all(tcp::socket& socket, std::string_view text)
{
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), use_nothrow);
    co_return ec;
}

// Two echoed requests written at once; an empty text when both answers are right.
asio::awaitable<std::string> pipelined_pair(Wire& wire, const std::string& authority, std::uint64_t seed)
{
    ClientBuffers buffers;
    Random random{seed};
    std::size_t sizes[2] = {static_cast<std::size_t>(random.below(20'000)), static_cast<std::size_t>(random.below(20'000))};
    random.fill(buffers.sent.data(), sizes[0] + sizes[1]);
    std::string heads[2];
    for (int i = 0; i < 2; ++i) {
        heads[i] = request_head("POST", authority, i == 0 ? "/echo" : "/echo?chunked",
                                "Content-Length: " + std::to_string(sizes[i]) + "\r\n");
    }
    std::array<asio::const_buffer, 4> parts{asio::buffer(heads[0]), asio::buffer(buffers.sent.data(), sizes[0]),
                                            asio::buffer(heads[1]), asio::buffer(buffers.sent.data() + sizes[0], sizes[1])};
    auto [ec, n] = co_await asio::async_write(wire.socket(), parts, use_nothrow);
    if (ec) {
        co_return "sending: " + ec.message();
    }
    const char* body = buffers.sent.data();
    for (int i = 0; i < 2; ++i) {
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
    std::vector<char> block(STREAM_BLOCK);
    switch (c.fault) {
    case Fault::OriginCutsBody:
    case Fault::OriginCutsChunkedBody: {
        std::string path = std::string("/cut/") + (c.reset ? "reset" : "close") +
                           (c.fault == Fault::OriginCutsChunkedBody ? "/chunked" : "");
        if (auto ec = co_await write_all(s, request_head("GET", origin, path, ""))) {
            co_return "sending: " + ec.message();
        }
        Reply reply = co_await read_reply(wire, nullptr, 0);
        if (reply.status != 200) {
            co_return "status " + std::to_string(reply.status) + " where the origin's head had gone out";
        }
        if (!reply.failure) {
            co_return "the broken-off body reached the client as complete";
        }
        co_return std::string();
    }
    case Fault::OriginEndsAtOnce: {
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
        std::string head = request_head("POST", origin, "/echo", "Content-Length: 10\r\n");
        (void)co_await write_all(s, std::string_view(head).substr(0, head.size() / 2));
        break;
    }
    case Fault::ClientEndsAfterHead:
        (void)co_await write_all(s, request_head("POST", origin, "/echo", "Content-Length: 200000\r\n"));
        co_await sleep_for(20ms);
        break;
    case Fault::ClientEndsMidBody:
        (void)co_await write_all(s, request_head("POST", origin, "/echo", "Content-Length: 200000\r\n"));
        (void)co_await write_all(s, std::string_view(filler_bytes().data(), 50'000));
        co_await sleep_for(20ms);
        break;
    case Fault::ClientEndsMidChunkedBody:
        (void)co_await write_all(s, request_head("POST", origin, "/echo", "Transfer-Encoding: chunked\r\n"));
        (void)co_await write_all(s, "8000\r\n" + std::string(filler_bytes().data(), 0x8000) + "\r\n4000\r\nabc");
        co_await sleep_for(20ms);
        break;
    case Fault::ClientEndsWaiting:
        (void)co_await write_all(s, request_head("GET", origin, "/slow", ""));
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
        if (auto ec = co_await wire.read_exact(nullptr, STREAM_BLOCK)) {
            co_return "reading the large response: " + ec.message();
        }
        break;
    }
    case Fault::OriginDropsKeptConnection: {
        if (auto ec = co_await write_all(s, request_head("GET", targets.dropping, c.reset ? "/small?then-reset" : "/small?then-close", ""))) {
            co_return "sending: " + ec.message();
        }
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
        co_return co_await pipelined_pair(wire, origin, 0x919e + static_cast<std::uint64_t>(s.native_handle()));
    case Fault::HeadThenEcho:
    case Fault::NoBodyStatuses: {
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
            auto head = co_await wire.read_head();
            if (!head || status_of(*head) != statuses[i]) {
                co_return "answer " + std::to_string(i + 1) + ": " + (head ? head->substr(0, head->find('\r')) : head.error().message());
            }
        }
        co_await sleep_for(20ms);
        if (!wire.buffered().empty()) {
            co_return "bytes after an answer that has no body";
        }
        ClientBuffers buffers;
        std::string note;
        Verdict verdict = co_await echo_exchange(wire, origin, random_plan(0x4ead + static_cast<std::uint64_t>(c.fault), 20'000),
                                                 buffers, note);
        co_return verdict == Verdict::Ok ? std::string() : "the request after it: " + note;
    }
    case Fault::CloseDelimitedAnswer:
    case Fault::Http10Client: {
        ClientBuffers buffers;
        Random random{0xc105e + static_cast<std::uint64_t>(c.fault)};
        std::size_t size = static_cast<std::size_t>(1 + random.below(100'000));
        random.fill(buffers.sent.data(), size);
        bool old = c.fault == Fault::Http10Client;
        std::string head = request_head("POST", origin, old ? "/echo?chunked" : "/echo?close-delimited",
                                        "Content-Length: " + std::to_string(size) + "\r\n");
        if (old) {
            constexpr std::string_view NEWER = " HTTP/1.1\r\n";
            head.replace(head.find(NEWER), NEWER.size(), " HTTP/1.0\r\n");
        }
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(buffers.sent.data(), size)};
        auto [ec, n] = co_await asio::async_write(s, parts, use_nothrow);
        if (ec) {
            co_return "sending: " + ec.message();
        }
        Reply reply = co_await read_reply(wire, buffers.received.data(), buffers.received.size());
        if (reply.status != 200 || reply.failure) {
            co_return "status " + std::to_string(reply.status) + " (" + reply.failure.message() + ")";
        }
        if (old && is_chunked(reply.head)) {
            co_return "a chunked answer to an HTTP/1.0 request";
        }
        auto hash = field_value(reply.head, "x-body-hash");
        if (!hash || *hash != hex(hash_of(buffers.sent.data(), size)) || reply.body_size != size ||
            std::memcmp(buffers.received.data(), buffers.sent.data(), size) != 0) {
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
        Verdict verdict = co_await echo_exchange(wire, origin, random_plan(0x1de8, 20'000), more, note);
        co_return verdict == Verdict::Ok ? std::string() : "the request after it: " + note;
    }
    case Fault::OriginAnswersEarly:
    case Fault::BodyAfterBadGateway: {
        bool early = c.fault == Fault::OriginAnswersEarly;
        std::string head = request_head("POST", early ? origin : targets.refused, early ? "/early" : "/echo",
                                        "Content-Length: 200000\r\n");
        std::array<asio::const_buffer, 5> parts{asio::buffer(head), asio::buffer(filler_bytes()), asio::buffer(filler_bytes()),
                                                asio::buffer(filler_bytes()), asio::buffer(filler_bytes().data(), 200'000 - 3 * STREAM_BLOCK)};
        // The proxy may stop reading once it has answered; a failed write is its right.
        (void)co_await asio::async_write(s, parts, use_nothrow);
        Reply reply = co_await read_reply(wire, block.data(), block.size());
        int due = early ? 413 : 502;
        if (reply.status != due) {
            co_return "status " + std::to_string(reply.status) + " (" + reply.failure.message() + ") where " +
                      std::to_string(due) + " was due";
        }
        if (early) {
            co_return std::string();
        }
        // The connection may close now; what it must not do is read the body as a request.
        ClientBuffers buffers;
        std::string note;
        Verdict verdict = co_await echo_exchange(wire, origin, random_plan(0xba0, 20'000), buffers, note);
        if (verdict == Verdict::Ok || note.starts_with("no reply: ") || note.starts_with("sending: ")) {
            co_return std::string();
        }
        co_return "the request after it: " + note;
    }
    case Fault::ConnectRefused:
    case Fault::TunnelOriginEndsAtOnce: {
        const std::string& target = c.fault == Fault::ConnectRefused ? targets.refused : c.reset ? targets.resets : targets.closes;
        if (auto ec = co_await write_all(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
            co_return "sending: " + ec.message();
        }
        if (c.fault == Fault::ConnectRefused) {
            Reply reply = co_await read_reply(wire, block.data(), block.size());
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
    if (c.reset) {
        reset_on_close(s);
    }
    error_code ignored;
    s.close(ignored);
    co_return std::string();
}

asio::awaitable<void> fault_loop(const Targets& targets, std::atomic<bool>& load_running, int min_rounds,
                                 std::uint64_t seed_base, std::vector<FaultTally>& tallies, std::atomic<int>& rounds)
{
    ClientBuffers buffers;
    for (int round = 0; round < min_rounds || (load_running && round < min_rounds * 20); ++round) {
        for (std::size_t i = 0; i < std::size(FAULT_CASES); ++i) {
            const FaultCase& c = FAULT_CASES[i];
            FaultTally& tally = tallies[i];
            ++tally.runs;
            auto outcome = co_await (inject(c, targets) || sleep_for(FAULT_LIMIT));
            std::string note = outcome.index() == 0 ? std::get<0>(outcome)
                                                    : "no end within " + std::to_string(FAULT_LIMIT.count()) + " s";
            if (!note.empty()) {
                ++tally.unexpected;
                if (tally.first_note.empty()) {
                    tally.first_note = note;
                }
            }
            Plan plan = random_plan(seed_base + 0xfa170000u + static_cast<std::uint64_t>(round * 100) + i, 64 * 1024);
            std::string check_note;
            // After a dropped kept connection the check goes where that connection was pooled.
            const std::string& checked = c.fault == Fault::OriginDropsKeptConnection ? targets.dropping : targets.http;
            Verdict verdict = co_await fresh_echo(targets.proxy, checked, plan, buffers, check_note);
            if (verdict != Verdict::Ok) {
                ++tally.failed_checks;
                if (tally.first_note.empty()) {
                    tally.first_note = "check: " + check_note;
                }
            }
        }
        ++rounds;
    }
}

// Small GETs, one after another on each of a few kept connections; microseconds each.
asio::awaitable<void> latency_worker(tcp::endpoint proxy, std::string request, int count, std::vector<double>& out,
                                     std::atomic<int>& failures)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (co_await connect_socket(socket, proxy)) {
        ++failures;
        co_return;
    }
    Wire wire(std::move(socket));
    std::vector<char> body(SMALL_BODY);
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        if (co_await write_all(wire.socket(), request)) {
            ++failures;
            co_return;
        }
        Reply reply = co_await read_reply(wire, body.data(), body.size());
        if (reply.status != 200 || reply.failure || reply.body_size != SMALL_BODY) {
            ++failures;
            co_return;
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

asio::awaitable<void> bounded_latency(tcp::endpoint proxy, std::string request, int count, std::vector<double>& out,
                                      std::atomic<int>& failures)
{
    auto outcome = co_await (latency_worker(proxy, std::move(request), count, out, failures) || sleep_for(EXCHANGE_LIMIT * 2));
    if (outcome.index() == 1) {
        ++failures;
    }
}

// Idle client connections: each connects, every other one also sends one request
// and reads its reply, and then all stay open with nothing more sent.
asio::awaitable<void> open_idle(tcp::endpoint proxy, std::string request, std::vector<std::optional<tcp::socket>>& sockets,
                                std::size_t first, std::size_t step, std::atomic<int>& failures)
{
    std::vector<char> body(SMALL_BODY);
    for (std::size_t i = first; i < sockets.size(); i += step) {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (co_await connect_socket(socket, proxy)) {
            ++failures;
            continue;
        }
        if (i % 2 == 1) {
            Wire wire(std::move(socket));
            if (co_await write_all(wire.socket(), request)) {
                ++failures;
                continue;
            }
            Reply reply = co_await read_reply(wire, body.data(), body.size());
            if (reply.status != 200 || reply.failure) {
                ++failures;
                continue;
            }
            socket = std::move(wire.socket());
        }
        sockets[i].emplace(std::move(socket));
    }
}

asio::awaitable<void> bounded_open_idle(tcp::endpoint proxy, std::string request,
                                        std::vector<std::optional<tcp::socket>>& sockets, std::size_t first,
                                        std::size_t step, std::atomic<int>& failures)
{
    auto outcome = co_await (open_idle(proxy, std::move(request), sockets, first, step, failures) || sleep_for(120s));
    if (outcome.index() == 1) {
        ++failures;
    }
}

// Closed on the loop that made them.
asio::awaitable<void> close_all(std::vector<std::optional<tcp::socket>>& sockets)
{
    sockets.clear();
    co_return;
}

// Sockets the proxy closed or wrote to while they should have stayed idle.
int idle_sockets_disturbed(std::vector<std::optional<tcp::socket>>& sockets)
{
    int disturbed = 0;
    for (auto& socket : sockets) {
        if (!socket) {
            continue;
        }
        pollfd wait{socket->native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&wait, 1, 0) != 0) {
            ++disturbed;
        }
    }
    return disturbed;
}

// Runs a task on the loop and waits for it on this thread.
void run_on(asio::io_context& io, asio::awaitable<void> task)
{
    asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
}

void run_all(asio::io_context& io, std::vector<asio::awaitable<void>> tasks)
{
    std::vector<std::future<void>> futures;
    for (auto& task : tasks) {
        futures.push_back(asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future));
    }
    for (auto& future : futures) {
        future.get();
    }
}

struct Percentiles {
    double p50 = 0, p99 = 0;
    std::size_t samples = 0;
};

Percentiles percentiles(std::vector<std::vector<double>> parts)
{
    std::vector<double> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    Percentiles p;
    p.samples = all.size();
    if (all.empty()) {
        return p;
    }
    std::sort(all.begin(), all.end());
    p.p50 = all[all.size() / 2];
    p.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return p;
}

Percentiles measure_latency(asio::io_context& io, const Targets& targets, int requests, int& failures)
{
    std::vector<std::vector<double>> parts(LATENCY_CONNECTIONS);
    std::atomic<int> failed{0};
    std::vector<asio::awaitable<void>> tasks;
    std::string request = request_head("GET", targets.http, "/small", "");
    for (auto& part : parts) {
        part.reserve(static_cast<std::size_t>(requests / LATENCY_CONNECTIONS));
        tasks.push_back(bounded_latency(targets.proxy, request, requests / LATENCY_CONNECTIONS, part, failed));
    }
    run_all(io, std::move(tasks));
    failures += failed;
    return percentiles(std::move(parts));
}

// The origins' connections the proxy keeps idle in its pool, and those held
// otherwise (an exchange the proxy neither finished nor dropped).
struct UpstreamHeld {
    long pooled = 0;
    long other = 0;
};

UpstreamHeld upstream_held(std::initializer_list<Origin*> origins)
{
    UpstreamHeld held;
    for (Origin* origin : origins) {
        int open = origin->stats().open;
        int idle = origin->stats().idle;
        held.pooled += idle;
        held.other += open - idle;
    }
    return held;
}

// Waits until the proxy holds no more descriptors than it started with plus its
// pooled connections, or the limit passes; the last count.
long settled_descriptors(ProxyProcess& proxy, long start, long start_pooled, std::initializer_list<Origin*> origins)
{
    auto deadline = Clock::now() + SETTLE_LIMIT;
    long count = proxy.descriptors();
    while (Clock::now() < deadline) {
        UpstreamHeld held = upstream_held(origins);
        count = proxy.descriptors();
        if (held.other == 0 && count <= start + held.pooled - start_pooled) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return count;
}

std::string mib(long kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024);
    return text;
}

// Ends the proxy through its exit path and judges how it went; false on a failure.
bool end_proxy(ProxyProcess& proxy, const char* name)
{
    std::string outcome;
    bool ended = proxy.end_by_closing_listener(outcome);
    bool ok = true;
    if (!ended) {
        std::printf("%s: could not end it through its exit path (%s); killed, so no leak check ran\n", name, outcome.c_str());
    } else {
        bool error_line = proxy.lines_containing("Error: ") > 0;
        std::printf("%s: listener shut down; the proxy ended with %s%s\n", name, outcome.c_str(),
                    error_line ? " and its \"Error: \" line" : ", without its \"Error: \" line");
        if (outcome != "exit status 1" || !error_line) {
            ok = false;
        }
    }
    if (proxy.sanitizer_reported()) {
        std::printf("%s: SANITIZER REPORT on the proxy's standard error:\n%s\n", name, proxy.sanitizer_report().c_str());
        ok = false;
    }
    return ok;
}

struct Failures {
    std::vector<std::string> reasons;
    void add(std::string reason) { reasons.push_back(std::move(reason)); }
    void check(bool good, std::string reason)
    {
        if (!good) {
            add(std::move(reason));
        }
    }
};

void print_phase(const char* name)
{
    std::printf("\n== %s ==\n", name);
    std::fflush(stdout);
}

// The origins of a run. They outlive the origins' loop threads, whose tasks refer to them.
struct Origins {
    explicit Origins(asio::io_context& io)
        : http(io, OriginKind::Http), echo(io, OriginKind::Echo), closes(io, OriginKind::ClosesAtOnce),
          resets(io, OriginKind::ResetsAtOnce), dropping(io, OriginKind::Http), pooled(io, OriginKind::Http),
          fresh(io, OriginKind::Http)
    {
    }
    void close()
    {
        for (Origin* origin : {&http, &echo, &closes, &resets, &dropping, &pooled, &fresh}) {
            origin->close();
        }
    }

    Origin http, echo, closes, resets, dropping;
    // For the run with a low open-files limit: one reached before the limit is met, one only after.
    Origin pooled, fresh;
};

// How much one pass of verified load carries; the seeds differ per pass.
struct PassSize {
    int requests;
    int tunnels;
    std::uint64_t tunnel_bytes;
    int fault_rounds;
    std::uint64_t seed_base;
};

// Verified forwarding, tunnels and the faults at once; prints what it met.
void run_pass(asio::io_context& clients, const Targets& targets, const PassSize& size, bool detail, Failures& failures)
{
    LoadState load;
    load.total = size.requests;
    load.authority = targets.http;
    load.proxy = targets.proxy;
    load.deadline = Clock::now() + EXCHANGE_LIMIT * 10;
    load.seed_base = size.seed_base;
        TunnelState tunnels;
    tunnels.total = size.tunnels;
    tunnels.bytes = size.tunnel_bytes;
    tunnels.target = targets.echo;
    tunnels.proxy = targets.proxy;
    tunnels.seed_base = size.seed_base;
    std::vector<FaultTally> fault_tallies(std::size(FAULT_CASES));
    std::atomic<int> fault_rounds{0};
    std::atomic<bool> load_running{true};
    auto load_start = Clock::now();
    double load_seconds = 0;
    double tunnel_seconds = 0;
    {
        std::vector<std::future<void>> load_futures;
        for (int i = 0; i < LOAD_CONCURRENCY; ++i) {
            load_futures.push_back(asio::co_spawn(asio::make_strand(clients), load_worker(load), asio::use_future));
        }
        std::vector<std::future<void>> tunnel_futures;
        for (int i = 0; i < std::min(TUNNEL_CONCURRENCY, size.tunnels); ++i) {
            tunnel_futures.push_back(asio::co_spawn(asio::make_strand(clients), tunnel_worker(tunnels), asio::use_future));
        }
        auto faults = asio::co_spawn(asio::make_strand(clients),
                                     fault_loop(targets, load_running, size.fault_rounds, size.seed_base, fault_tallies, fault_rounds),
                                     asio::use_future);
        for (auto& future : load_futures) {
            future.get();
        }
        load_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
        for (auto& future : tunnel_futures) {
            future.get();
        }
        tunnel_seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
        load_running = false;
        faults.get();
    }
    std::uint64_t answered = load.ok + load.lost + load.corrupted;
    std::printf("forwarded: %llu of %d requests in %.1f s, %.0f requests/s, %.1f MB/s of bodies each way; "
                "%llu on new connections, %llu chunked requests, %llu chunked replies\n",
                static_cast<unsigned long long>(answered), size.requests, load_seconds,
                static_cast<double>(answered) / load_seconds, static_cast<double>(load.bytes) / load_seconds / 1e6,
                static_cast<unsigned long long>(load.fresh.load()), static_cast<unsigned long long>(load.chunked_requests.load()),
                static_cast<unsigned long long>(load.chunked_replies.load()));
    std::printf("forwarded: %llu verified, %llu lost, %llu corrupted; %llu kept connections closed by the proxy's answer\n",
                static_cast<unsigned long long>(load.ok.load()), static_cast<unsigned long long>(load.lost.load()),
                static_cast<unsigned long long>(load.corrupted.load()),
                static_cast<unsigned long long>(load.closed_by_proxy.load()));
    for (const std::string& note : load.notes) {
        std::printf("  %s\n", note.c_str());
    }
    std::printf("tunnels: %d of %s MiB each way, done after %.1f s beside the rest (%.0f MB/s through the proxy, both ways): "
                "%llu verified, %llu lost, %llu corrupted\n",
                size.tunnels, std::to_string(size.tunnel_bytes >> 20).c_str(), tunnel_seconds,
                static_cast<double>(tunnels.moved) / tunnel_seconds / 1e6, static_cast<unsigned long long>(tunnels.ok.load()),
                static_cast<unsigned long long>(tunnels.lost.load()), static_cast<unsigned long long>(tunnels.corrupted.load()));
    for (const std::string& note : tunnels.notes) {
        std::printf("  %s\n", note.c_str());
    }
    std::uint64_t lost = load.lost + tunnels.lost + (static_cast<std::uint64_t>(size.requests) - answered);
    std::uint64_t corrupted = load.corrupted + tunnels.corrupted;
    std::printf("LOST %llu, CORRUPTED %llu\n", static_cast<unsigned long long>(lost), static_cast<unsigned long long>(corrupted));
    failures.check(lost == 0, std::to_string(lost) + " requests or tunnels lost");
    failures.check(corrupted == 0, std::to_string(corrupted) + " requests or tunnels corrupted");

    if (!detail) {
        std::printf("faults: %d rounds\n", fault_rounds.load());
    } else {
        std::printf("\nfaults, %d rounds during the load; after each, a checked request on a new connection\n",
                fault_rounds.load());
    std::printf("| fault | runs | unexpected | failed checks | first note |\n|---|---:|---:|---:|---|\n");
    }
    for (std::size_t i = 0; i < std::size(FAULT_CASES); ++i) {
        const FaultTally& t = fault_tallies[i];
        if (detail) {
            std::printf("| %s | %d | %d | %d | %s |\n", std::string(FAULT_CASES[i].name).c_str(), t.runs, t.unexpected,
                        t.failed_checks, t.first_note.c_str());
        } else if (t.unexpected + t.failed_checks > 0) {
            std::printf("  %s: %d unexpected, %d failed checks; %s\n", std::string(FAULT_CASES[i].name).c_str(),
                        t.unexpected, t.failed_checks, t.first_note.c_str());
        }
        failures.check(t.unexpected == 0, std::string(FAULT_CASES[i].name) + ": the proxy misbehaved");
        failures.check(t.failed_checks == 0, std::string(FAULT_CASES[i].name) + ": service failed after it");
    }

}

// Slow readers: large answers left unread for a while must not pile up in the proxy.
asio::awaitable<void> slow_reader(tcp::endpoint proxy, std::string authority, Clock::time_point resume,
                                  std::atomic<int>& verified, std::atomic<int>& failed)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    if (co_await connect_socket(socket, proxy)) {
        ++failed;
        co_return;
    }
    Wire wire(std::move(socket));
    if (co_await write_all(wire.socket(), request_head("GET", authority, "/big", ""))) {
        ++failed;
        co_return;
    }
    auto head = co_await wire.read_head();
    if (!head || status_of(*head) != 200 || field_value(*head, "content-length") != std::to_string(BIG_RESPONSE)) {
        ++failed;
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, resume);
    (void)co_await timer.async_wait(use_nothrow);
    // The origin sends its filler block over and over.
    std::vector<char> block(STREAM_BLOCK);
    const std::vector<char>& filler = filler_bytes();
    for (std::uint64_t at = 0; at < BIG_RESPONSE; at += block.size()) {
        if (co_await wire.read_exact(block.data(), block.size()) || block != filler) {
            ++failed;
            co_return;
        }
    }
    ++verified;
}

asio::awaitable<void> bounded_slow_reader(tcp::endpoint proxy, std::string authority, Clock::time_point resume,
                                          std::atomic<int>& verified, std::atomic<int>& failed)
{
    auto outcome = co_await (slow_reader(proxy, std::move(authority), resume, verified, failed) || sleep_for(TUNNEL_LIMIT));
    if (outcome.index() == 1) {
        ++failed;
    }
}

void check_slow_readers(asio::io_context& clients, const Targets& targets, ProxyProcess& proxy, Failures& failures)
{
    std::this_thread::sleep_for(300ms);
    long before = proxy.rss_kib();
    std::atomic<int> verified{0};
    std::atomic<int> failed{0};
    auto resume = Clock::now() + SLOW_READ_PAUSE;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < SLOW_READERS; ++i) {
        futures.push_back(asio::co_spawn(asio::make_strand(clients),
                                         bounded_slow_reader(targets.proxy, targets.http, resume, verified, failed),
                                         asio::use_future));
    }
    std::this_thread::sleep_until(resume - SLOW_READ_PAUSE / 4);
    long paused = proxy.rss_kib();
    for (auto& future : futures) {
        future.get();
    }
    std::printf("%d readers of %s each, unread for %lld ms: proxy RSS %s before, %s while they waited "
                "(allowed growth %s); %d read whole and verified, %d failed\n",
                SLOW_READERS, mib(static_cast<long>(BIG_RESPONSE >> 10)).c_str(),
                static_cast<long long>(SLOW_READ_PAUSE.count()), mib(before).c_str(), mib(paused).c_str(),
                mib(SLOW_READ_GROWTH_KIB).c_str(), verified.load(), failed.load());
    failures.check(failed == 0, std::to_string(failed.load()) + " slow readers failed");
    failures.check(paused - before <= SLOW_READ_GROWTH_KIB, "answers left unread pile up in the proxy");
}

void run_main_proxy(const Options& options, asio::io_context& clients, Origins& all, Watchdog& watchdog,
                    Failures& failures)
{
    Origin& http = all.http;
    Origin& echo = all.echo;
    Origin& closes = all.closes;
    Origin& resets = all.resets;
    Targets targets;
    targets.http = http.authority();
    targets.echo = echo.authority();
    targets.closes = closes.authority();
    targets.resets = resets.authority();
    targets.refused = refused_authority();
    targets.dropping = all.dropping.authority();
    auto origins = {&http, &echo, &closes, &resets, &all.dropping};

    watchdog.phase("starting the proxy");
    std::string failure;
    auto proxy = ProxyProcess::start(std::nullopt, failure);
    if (!proxy) {
        failures.add("the proxy did not start: " + failure);
        return;
    }
    std::printf("proxy pid %d, %s build of the load side\n", proxy->pid(), SANITIZED ? "sanitizer" : "plain");

    // Warm-up: the workers' caches and the pool exist before the starting figures.
    {
        int warm_failures = 0;
        measure_latency(clients, targets, 200, warm_failures);
        ClientBuffers buffers;
        std::string note;
        for (int i = 0; i < 16; ++i) {
            auto verdict = asio::co_spawn(asio::make_strand(clients),
                                          fresh_echo(targets.proxy, targets.http, random_plan(static_cast<std::uint64_t>(i), MAX_BODY), buffers, note),
                                          asio::use_future)
                               .get();
            if (verdict != Verdict::Ok) {
                ++warm_failures;
            }
        }
        failures.check(warm_failures == 0, "warm-up requests failed");
        std::this_thread::sleep_for(300ms);
    }
    UpstreamHeld start_held = upstream_held(origins);
    long start_fds = proxy->descriptors();
    long start_rss = proxy->rss_kib();
    std::printf("start: %ld descriptors (%ld of them pooled upstream connections), RSS %s\n", start_fds, start_held.pooled,
                mib(start_rss).c_str());

    print_phase("latency of small forwarded GETs");
    watchdog.phase("latency without idle connections");
    int latency_failures = 0;
    Percentiles quiet = measure_latency(clients, targets, options.latency_requests, latency_failures);

    watchdog.phase("opening idle connections");
    std::vector<std::optional<tcp::socket>> idle(static_cast<std::size_t>(options.idle));
    std::atomic<int> idle_failures{0};
    auto idle_start = Clock::now();
    {
        std::vector<asio::awaitable<void>> tasks;
        std::string request = request_head("GET", targets.http, "/small", "");
        for (std::size_t k = 0; k < IDLE_OPENERS; ++k) {
            tasks.push_back(bounded_open_idle(targets.proxy, request, idle, k, IDLE_OPENERS, idle_failures));
        }
        run_all(clients, std::move(tasks));
    }
    double idle_seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
    std::this_thread::sleep_for(200ms);
    long idle_fds = proxy->descriptors();
    long idle_rss = proxy->rss_kib();
    std::printf("%d idle client connections open in %.1f s (%d failed); the proxy holds %ld descriptors, RSS %s\n",
                options.idle, idle_seconds, idle_failures.load(), idle_fds, mib(idle_rss).c_str());
    failures.check(idle_failures == 0, std::to_string(idle_failures.load()) + " idle connections failed to open");
    failures.check(idle_fds >= start_fds + options.idle, "the proxy did not accept every idle connection");

    watchdog.phase("latency with idle connections");
    Percentiles crowded = measure_latency(clients, targets, options.latency_requests, latency_failures);
    std::printf("| | p50 ms | p99 ms | samples |\n|---|---:|---:|---:|\n");
    std::printf("| without idle connections | %.3f | %.3f | %zu |\n", quiet.p50 / 1e3, quiet.p99 / 1e3, quiet.samples);
    std::printf("| with %d idle connections | %.3f | %.3f | %zu |\n", options.idle, crowded.p50 / 1e3, crowded.p99 / 1e3,
                crowded.samples);
    failures.check(latency_failures == 0, std::to_string(latency_failures) + " latency connections failed");
    // Generous, for a shared machine: idle connections that cost the loops work would
    // show as a multiple, not as noise.
    bool latency_normal = crowded.p50 <= quiet.p50 * 3 + 500 && crowded.p99 <= quiet.p99 * 5 + 5'000;
    std::printf("latency with idle connections: %s\n", latency_normal ? "normal" : "DEGRADED");
    failures.check(latency_normal, "latency with idle connections is degraded");

    print_phase("verified forwarding, tunnels and faults at once");
    watchdog.phase("verified load, tunnels and faults");
    PassSize first_pass{options.requests, options.tunnels, options.tunnel_bytes, options.fault_rounds, 0};
    run_pass(clients, targets, first_pass, true, failures);

    print_phase("slow readers");
    watchdog.phase("slow readers");
    check_slow_readers(clients, targets, *proxy, failures);

    print_phase("idle connections after the load");
    int disturbed = idle_sockets_disturbed(idle);
    std::printf("idle connections closed or written to by the proxy meanwhile: %d of %d\n", disturbed, options.idle);
    failures.check(disturbed == 0, std::to_string(disturbed) + " idle connections were disturbed");
    long peak_fds = proxy->descriptors();
    long loaded_rss = proxy->rss_kib();
    run_on(clients, close_all(idle));

    print_phase("descriptors and memory at the end");
    watchdog.phase("settling");
    long end_fds = settled_descriptors(*proxy, start_fds, start_held.pooled, origins);
    UpstreamHeld end_held = upstream_held(origins);
    // Freed memory returns to the allocator's free lists and per-thread caches, which
    // do not all return it to the system; a second settle lets late closes finish.
    std::this_thread::sleep_for(1s);
    long end_rss = proxy->rss_kib();
    long allowed_fds = start_fds + (end_held.pooled - start_held.pooled) + DESCRIPTOR_MARGIN;
    std::printf("descriptors: %ld at the start, %ld with the idle connections, %ld at the end "
                "(pooled upstream connections: %ld at the start, %ld at the end; allowed up to %ld)\n",
                start_fds, peak_fds, end_fds, start_held.pooled, end_held.pooled, allowed_fds);
    std::printf("upstream connections held neither pooled nor closed at the end: %ld\n", end_held.other);
    failures.check(end_fds <= allowed_fds, "the proxy holds " + std::to_string(end_fds - allowed_fds) +
                                               " descriptors more than allowed at the end");
    failures.check(end_held.other == 0, std::to_string(end_held.other) + " upstream connections are stuck mid-exchange");
    // A leak of 256 bytes per request is 5 MiB over the full run; allocator caches and
    // the pool's connections stay well under the margin once warm.
    long rss_margin_kib = SANITIZED ? 512 * 1024 : 32 * 1024;
    std::printf("RSS: %s at the start, %s with the idle connections, %s after the load, %s at the end "
                "(allowed up to %s%s)\n",
                mib(start_rss).c_str(), mib(idle_rss).c_str(), mib(loaded_rss).c_str(), mib(end_rss).c_str(),
                mib(start_rss + rss_margin_kib).c_str(),
                SANITIZED ? "; the sanitizer's quarantine holds freed memory, its leak check judges leaks" : "");
    failures.check(end_rss <= start_rss + rss_margin_kib, "the proxy's resident memory grew by " +
                                                              mib(end_rss - start_rss) + " and did not come back");

    print_phase("a second pass with warm caches: memory must hold steady");
    watchdog.phase("second pass");
    PassSize second_pass{std::max(1, options.requests / 2), std::max(1, options.tunnels / 4), options.tunnel_bytes, 1,
                         0x5ec0'0000'0000};
    run_pass(clients, targets, second_pass, false, failures);
    long second_fds = settled_descriptors(*proxy, start_fds, start_held.pooled, origins);
    UpstreamHeld second_held = upstream_held(origins);
    std::this_thread::sleep_for(1s);
    long second_rss = proxy->rss_kib();
    long second_allowed_fds = start_fds + (second_held.pooled - start_held.pooled) + DESCRIPTOR_MARGIN;
    std::printf("after the second pass: %ld descriptors (%ld pooled upstream connections; allowed up to %ld), "
                "%ld upstream connections held otherwise; RSS %s, %+.1f MiB since the end of the first (allowed %s)\n",
                second_fds, second_held.pooled, second_allowed_fds, second_held.other, mib(second_rss).c_str(),
                static_cast<double>(second_rss - end_rss) / 1024, mib(STEADY_GROWTH_KIB).c_str());
    failures.check(second_fds <= second_allowed_fds, "descriptors grew over the second pass");
    failures.check(second_held.other == 0, "upstream connections are stuck mid-exchange after the second pass");
    failures.check(second_rss <= end_rss + STEADY_GROWTH_KIB, "resident memory grew again over the second pass");

    watchdog.phase("ending the proxy");
    failures.check(proxy->running(), "the proxy is no longer running");
    bool ended = end_proxy(*proxy, "proxy");
    failures.check(ended, "the proxy's end went wrong");
    std::printf("proxy standard error, %llu lines:\n", static_cast<unsigned long long>(proxy->line_count()));
    proxy->print_lines("  ");
}


// Opens up to `count` more client connections, one after another.
asio::awaitable<void> open_more(tcp::endpoint proxy, std::vector<tcp::socket>& held, int count, std::atomic<int>& failures)
{
    for (int i = 0; i < count; ++i) {
        tcp::socket socket(co_await asio::this_coro::executor);
        if (co_await connect_socket(socket, proxy)) {
            ++failures;
            continue;
        }
        held.push_back(std::move(socket));
    }
}

// What the exchanges at the descriptor limit met.
struct AtLimit {
    Reply fresh_origin;        // a request whose origin needs a new connection
    Verdict pooled = Verdict::Lost;  // a checked request whose origin has a pooled one
    std::string pooled_note;
};

// Both on connections the proxy accepted before the limit was met.
asio::awaitable<void> exchanges_at_limit(std::vector<tcp::socket>& held, const std::string& fresh, const std::string& pooled,
                                         AtLimit& out)
{
    Wire first(std::move(held[0]));
    std::vector<char> body(STREAM_BLOCK);
    if (auto ec = co_await write_all(first.socket(), request_head("GET", fresh, "/small", ""))) {
        out.fresh_origin.failure = ec;
    } else {
        auto outcome = co_await (read_reply(first, body.data(), body.size()) || sleep_for(FAULT_LIMIT));
        if (outcome.index() == 0) {
            out.fresh_origin = std::move(std::get<0>(outcome));
        } else {
            out.fresh_origin.failure = asio::error::timed_out;
        }
    }
    held[0] = std::move(first.socket());
    Wire second(std::move(held[1]));
    ClientBuffers buffers;
    Plan plan = random_plan(0x11a17, 64 * 1024);
    auto outcome = co_await (echo_exchange(second, pooled, plan, buffers, out.pooled_note) || sleep_for(FAULT_LIMIT));
    out.pooled = outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
    held[1] = std::move(second.socket());
}

asio::awaitable<void> close_held(std::vector<tcp::socket>& held)
{
    held.clear();
    co_return;
}

asio::awaitable<Verdict> bounded_tunnel(tcp::endpoint proxy, std::string target, std::uint64_t bytes, std::string& note)
{
    auto outcome = co_await (tunnel_exchange(proxy, std::move(target), bytes, 0x7e55, true, note) || sleep_for(TUNNEL_LIMIT));
    co_return outcome.index() == 0 ? std::get<0>(outcome) : Verdict::Lost;
}

// The proxy run with a low open-files limit: client connections held open until
// it cannot accept more, then a request whose origin needs a new connection.
void run_limited_proxy(asio::io_context& clients, Origins& all, Watchdog& watchdog, Failures& failures)
{
    print_phase("descriptor limit met in the middle of forwarding");
    watchdog.phase("starting the proxy with a low open-files limit");
    Targets targets;
    std::string failure;
    auto proxy = ProxyProcess::start(LOW_OPEN_FILES, failure);
    if (!proxy) {
        failures.add("the proxy with a low open-files limit did not start: " + failure);
        return;
    }
    watchdog.phase("descriptor limit");
    ClientBuffers buffers;
    std::string note;
    auto check = [&](const std::string& authority, std::uint64_t seed) {
        return asio::co_spawn(asio::make_strand(clients),
                              fresh_echo(targets.proxy, authority, random_plan(seed, 64 * 1024), buffers, note),
                              asio::use_future)
            .get();
    };
    failures.check(check(all.pooled.authority(), 1) == Verdict::Ok, "limited proxy: the first request failed: " + note);
    std::this_thread::sleep_for(100ms);
    long start_fds = proxy->descriptors();
    UpstreamHeld start_held = upstream_held({&all.pooled, &all.fresh});
    std::printf("open-files limit %llu; the proxy holds %ld descriptors after one request\n",
                static_cast<unsigned long long>(LOW_OPEN_FILES), start_fds);

    std::vector<tcp::socket> held;
    std::atomic<int> open_failures{0};
    const int most = static_cast<int>(LOW_OPEN_FILES) + 64;
    while (static_cast<int>(held.size()) < most && proxy->lines_containing("accept error: ") == 0 &&
           proxy->descriptors() < static_cast<long>(LOW_OPEN_FILES)) {
        run_on(clients, open_more(targets.proxy, held, 4, open_failures));
        std::this_thread::sleep_for(20ms);
    }
    // One more, left waiting in the listen queue, makes the proxy's accept meet the limit.
    run_on(clients, open_more(targets.proxy, held, 1, open_failures));
    std::this_thread::sleep_for(300ms);
    long limit_fds = proxy->descriptors();
    std::uint64_t accept_errors = proxy->lines_containing("accept error: ");
    std::printf("%zu client connections open (%d failed to connect); the proxy holds %ld descriptors; "
                "\"accept error: \" lines: %llu\n",
                held.size(), open_failures.load(), limit_fds, static_cast<unsigned long long>(accept_errors));
    failures.check(accept_errors > 0, "limited proxy: no accept error was logged at the limit");
    failures.check(proxy->running(), "limited proxy: ended at the limit");

    if (held.size() >= 2) {
        AtLimit at_limit;
        std::uint64_t connect_lines = proxy->lines_containing("proxy error: client error (Connect)");
        run_on(clients, exchanges_at_limit(held, all.fresh.authority(), all.pooled.authority(), at_limit));
        std::this_thread::sleep_for(200ms);
        bool line_seen = proxy->lines_containing("proxy error: client error (Connect)") > connect_lines;
        std::printf("at the limit, a request to an origin not yet reached: status %d%s%s; "
                    "\"proxy error: client error (Connect)\" logged: %s\n",
                    at_limit.fresh_origin.status, at_limit.fresh_origin.failure ? ", " : "",
                    at_limit.fresh_origin.failure ? at_limit.fresh_origin.failure.message().c_str() : "",
                    line_seen ? "yes" : "no");
        failures.check(at_limit.fresh_origin.status == 502 && line_seen,
                       "limited proxy: no 502 with its Connect line at the limit");
        std::printf("at the limit, a checked request to an origin with a pooled connection: %s%s%s\n",
                    at_limit.pooled == Verdict::Ok ? "verified" : "failed", at_limit.pooled_note.empty() ? "" : ": ",
                    at_limit.pooled_note.c_str());
    } else {
        failures.add("limited proxy: too few connections were accepted to test at the limit");
    }

    run_on(clients, close_held(held));
    auto deadline = Clock::now() + SETTLE_LIMIT;
    while (Clock::now() < deadline &&
           proxy->descriptors() > start_fds + upstream_held({&all.pooled, &all.fresh}).pooled - start_held.pooled) {
        std::this_thread::sleep_for(50ms);
    }
    std::uint64_t errors_before = proxy->lines_containing("accept error: ");
    std::this_thread::sleep_for(300ms);
    std::uint64_t errors_after = proxy->lines_containing("accept error: ");
    Verdict resumed = check(all.fresh.authority(), 2);
    std::string resumed_note = note;
    std::string tunnel_note;
    Verdict tunnel = asio::co_spawn(asio::make_strand(clients),
                                    bounded_tunnel(targets.proxy, all.echo.authority(), 1 << 20, tunnel_note),
                                    asio::use_future)
                         .get();
    long end_fds = proxy->descriptors();
    std::printf("connections closed: the proxy holds %ld descriptors; accept errors after that: %llu; "
                "a checked request to the new origin: %s%s; a 1 MiB tunnel: %s%s\n",
                end_fds, static_cast<unsigned long long>(errors_after - errors_before),
                resumed == Verdict::Ok ? "verified" : "FAILED ", resumed == Verdict::Ok ? "" : resumed_note.c_str(),
                tunnel == Verdict::Ok ? "verified" : "FAILED ", tunnel == Verdict::Ok ? "" : tunnel_note.c_str());
    failures.check(errors_after == errors_before, "limited proxy: accept errors go on after the connections closed");
    failures.check(resumed == Verdict::Ok, "limited proxy: service did not resume: " + resumed_note);
    failures.check(tunnel == Verdict::Ok, "limited proxy: no tunnel after the limit: " + tunnel_note);

    watchdog.phase("ending the proxy with a low open-files limit");
    failures.check(proxy->running(), "limited proxy: it is no longer running");
    failures.check(end_proxy(*proxy, "limited proxy"), "limited proxy: its end went wrong");
    std::printf("limited proxy standard error, %llu lines:\n", static_cast<unsigned long long>(proxy->line_count()));
    proxy->print_lines("  ");
}

void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool port_taken(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return taken;
}

std::vector<std::thread> run_threads(asio::io_context& io, std::size_t count)
{
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    return threads;
}

int run(const Options& options)
{
    auto started = Clock::now();
    Watchdog watchdog(started + options.deadline);
    raise_open_file_limit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(options.idle) + 1024) {
        std::fprintf(stderr, "load_test: the open-files limit (%llu) is too low for %d idle connections\n",
                     static_cast<unsigned long long>(limit.rlim_cur), options.idle);
        return 1;
    }
    if (port_taken(PROXY_PORT)) {
        // Another proxy may hold it; a network namespace of its own (unshare -n) has a free one.
        std::fprintf(stderr, "load_test: port %u is taken; the proxy binary cannot listen\n", PROXY_PORT);
        return 1;
    }
    std::printf("load_test%s: %d idle connections, %d requests, %d tunnels of %llu MiB each way, "
                "deadline %lld s\n",
                options.quick ? " --quick" : "", options.idle, options.requests, options.tunnels,
                static_cast<unsigned long long>(options.tunnel_bytes >> 20), static_cast<long long>(options.deadline.count()));

    std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context origins_io;
    asio::io_context clients;
    auto origin_work = asio::make_work_guard(origins_io);
    auto client_work = asio::make_work_guard(clients);
    Failures failures;
    {
        Origins origins(origins_io);
        std::vector<std::thread> origin_threads = run_threads(origins_io, std::min<std::size_t>(4, cores / 4 + 1));
        std::vector<std::thread> client_threads = run_threads(clients, std::min<std::size_t>(4, cores / 4 + 1));

        run_main_proxy(options, clients, origins, watchdog, failures);
        run_limited_proxy(clients, origins, watchdog, failures);

        watchdog.phase("stopping the origins");
        origins.close();
        origin_work.reset();
        client_work.reset();
        origins_io.stop();
        clients.stop();
        for (std::thread& thread : origin_threads) {
            thread.join();
        }
        for (std::thread& thread : client_threads) {
            thread.join();
        }
    }
    std::printf("\ntotal %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    if (failures.reasons.empty()) {
        std::printf("load_test: PASSED\n");
        return 0;
    }
    std::printf("load_test: FAILED\n");
    for (const std::string& reason : failures.reasons) {
        std::printf("  %s\n", reason.c_str());
    }
    return 1;
}

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    std::optional<long> seconds;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        if (name == "--quick") {
            options.quick = true;
        } else if (name == "--seconds" && i + 1 < argc) {
            std::string_view value = argv[++i];
            long number = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (ec != std::errc() || end != value.data() + value.size() || number <= 0) {
                return std::nullopt;
            }
            seconds = number;
        } else {
            return std::nullopt;
        }
    }
    if (options.quick) {
        options.idle = 1'000;
        options.requests = 2'000;
        options.tunnels = 20;
        options.tunnel_bytes = std::uint64_t{1} << 20;
        options.latency_requests = 1'000;
        options.fault_rounds = 1;
        options.deadline = std::chrono::seconds(110);
    }
    if (seconds) {
        options.deadline = std::chrono::seconds(*seconds);
    }
    return options;
}

}  // namespace
}  // namespace proxy

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    auto options = proxy::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: load_test [--quick] [--seconds S]\n");
        return 2;
    }
    int status = proxy::run(*options);
    std::fflush(stdout);
    return status;
}
