#pragma once

// The kernel pipe one direction of a tunnel splices through on Linux: bytes go from
// the reading socket into the pipe and from the pipe into the writing socket without
// passing through user space. The pipe is the direction's one bounded buffer; it is
// made when the reader has data, closed once drained and its reader has waited a
// moment (PIPE_LINGER), and closed when the direction ends, dropping whatever it
// still holds.

#include <cstddef>
#include <utility>

#include "common/async.hpp"

namespace proxy {

// At the default 64 KiB many busy tunnels fell far behind a direct stream; 256 KiB
// also cost less CPU per byte than 128 KiB, and larger pipes measured no better. The
// kernel counts a pipe's size against its user's allowance while the pipe lives, busy
// or not; past that allowance it makes smaller pipes, which still work.
inline constexpr std::size_t RELAY_PIPE_SIZE{256 * 1024};

// The system calls of the splice path, so that tests can stand in for failures the
// kernel gives only on sockets that cannot splice. Both set errno on failure.
struct SpliceCalls {
    // Two ends, close-on-exec and non-blocking; 0 or -1.
    int (*make_pipe)(int ends[2]);
    // One non-blocking step of at most `size` bytes; the byte count, 0 at the end of
    // the stream, or -1.
    std::ptrdiff_t (*splice)(int from, int to, std::size_t size);
};

// The real calls on Linux; elsewhere (relay_pipe_portable.cpp) both fail with ENOSYS.
extern const SpliceCalls SYSTEM_SPLICE_CALLS;

// True when a splice into a reset connection cannot end the process: splice(2) has no
// MSG_NOSIGNAL, so it raises SIGPIPE, which the program must ignore or handle.
bool sigpipe_is_harmless();

class RelayPipe {
public:
    // Asks for RELAY_PIPE_SIZE; a pipe the system will not enlarge keeps its own size.
    static result<RelayPipe> make(const SpliceCalls& calls);

    RelayPipe(RelayPipe&& other) noexcept
        : read_end_(std::exchange(other.read_end_, -1)),
          write_end_(std::exchange(other.write_end_, -1)),
          capacity_(other.capacity_)
    {
    }
    RelayPipe& operator=(RelayPipe&&) = delete;
    ~RelayPipe();

    int read_end() const { return read_end_; }
    int write_end() const { return write_end_; }
    std::size_t capacity() const { return capacity_; }
    // Once the write end is closed, reads return what the pipe holds, then 0.
    void close_write_end();
    std::size_t read(asio::mutable_buffer buffer, error_code& ec);

private:
    RelayPipe(int read_end, int write_end, std::size_t capacity)
        : read_end_(read_end), write_end_(write_end), capacity_(capacity)
    {
    }

    int read_end_;
    int write_end_;
    std::size_t capacity_;
};

}  // namespace proxy
