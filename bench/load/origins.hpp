#pragma once

// The origins the proxy forwards to: an HTTP origin with a path for every behaviour
// under test, an echo origin for tunnels, and origins that end each connection at once.
// Each counts its connections, so that the end of a run can tell pooled from stuck.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"

namespace proxy::load {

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

const std::vector<char>& filler_bytes();

asio::awaitable<error_code> write_filler(tcp::socket& socket, std::uint64_t length);

// One listener on 127.0.0.1 with an ephemeral port, served on the origins' loop.
class Origin {
public:
    Origin(asio::io_context& io, OriginKind kind);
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

// The origins' connections the proxy keeps idle in its pool, and those held
// otherwise (an exchange the proxy neither finished nor dropped).
struct UpstreamHeld {
    long pooled = 0;
    long other = 0;
};

UpstreamHeld upstream_held(std::initializer_list<Origin*> origins);

}  // namespace proxy::load
