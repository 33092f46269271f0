#pragma once

// One direction of a tunnel: bytes from a reader to a writer through one bounded
// buffer made when the reader has data. Reads and writes are non-blocking
// attempts; the direction sleeps only when neither side can make progress, and yields
// now and then when both always can, so a busy tunnel cannot starve its neighbours.
//
// On Linux the buffer is a pipe that bytes are spliced through, in steps as large as
// the pipe; TCP has no write boundaries, so no peer can tell. The pipe is kept while
// the reader only pauses and goes once it has waited PIPE_LINGER. The user-space path of
// RELAY_BUFFER_SIZE steps carries the bytes read behind the CONNECT head, and the
// whole direction wherever a pipe cannot be made or a socket cannot splice.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/async.hpp"
#include "http/upgrade.hpp"
#include "tunnel/relay_pipe.hpp"

namespace proxy {

inline constexpr std::size_t RELAY_BUFFER_SIZE{8192};
// Rounds of ready reads and writes before the direction lets others run.
inline constexpr unsigned RELAY_BUDGET{32};
// How long a drained pipe outlasts its reader's wait: a pause longer than this is
// idleness, and the pipe goes; a shorter one is a busy stream's breath.
inline constexpr std::chrono::milliseconds PIPE_LINGER{2};

enum class RelayMode { Portable, Splice };

#ifdef __linux__
inline constexpr RelayMode DEFAULT_RELAY_MODE{RelayMode::Splice};
#else
inline constexpr RelayMode DEFAULT_RELAY_MODE{RelayMode::Portable};
#endif

// How a direction moves its bytes; tests choose the path and may stand in for the
// system calls. The splice path is taken only while SIGPIPE cannot end the process.
struct RelayOptions {
    RelayMode mode = DEFAULT_RELAY_MODE;
    const SpliceCalls* calls = &SYSTEM_SPLICE_CALLS;
};

// The reading end of a direction: a plain socket, or the upgraded client connection,
// whose first bytes are those read behind its CONNECT head.
class RelaySource {
public:
    explicit RelaySource(tcp::socket& socket) : socket_(socket) {}
    explicit RelaySource(UpgradedConnection& upgraded) : socket_(upgraded.socket()), upgraded_(&upgraded) {}

    // 0 with ec == would_block when nothing is ready; 0 with eof at the end.
    std::size_t try_read(asio::mutable_buffer buffer, error_code& ec);
    bool has_prefix() const { return upgraded_ != nullptr && upgraded_->has_prefix(); }
    tcp::socket& socket() { return socket_; }

private:
    tcp::socket& socket_;
    UpgradedConnection* upgraded_ = nullptr;
};

// Copies until the reader's end of stream, written out in full, and returns the
// byte total; or returns the first read or write error, dropping what the buffer
// holds. Never shuts down or closes either side: that is the caller's decision.
asio::awaitable<result<std::uint64_t>> copy_stream(RelaySource& from, tcp::socket& to, RelayOptions options = {});

}  // namespace proxy
