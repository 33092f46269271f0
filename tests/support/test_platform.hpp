#pragma once

// What the tests do differently on POSIX and on Windows, each in one function, and
// the one table of cases that cannot hold on this system with the reason why. A
// test names its gap and skips with that reason:
//
//     if (auto reason = platform_gap(Gap::ResetReadsAsEnd)) { GTEST_SKIP() << *reason; }
//
// On Linux there is no gap: every case runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace proxy::testing {

enum class Gap {
    // The open-files limit, and taking every free descriptor under it.
    DescriptorLimit,
    // The splice relay and its stand-in system calls.
    SpliceRelay,
    // A reset from the peer that must read as an error.
    ResetReadsAsError,
    // Counting the process's open descriptors or handles.
    DescriptorCount,
    // A pipe of one page whose reading end does not block: a console nobody reads.
    StalledPipe,
    // Handing an open socket to another event loop.
    SocketsStayOnTheirLoop,
};

std::optional<std::string_view> platform_gap(Gap gap);

// The process's open descriptors, or handles on Windows.
std::size_t open_descriptor_count();
// The process's threads.
std::size_t thread_count();
// Whether a child process would inherit the socket.
bool is_inheritable(native_socket socket);
// Whether the socket itself is non-blocking, where the system can tell it (not
// what Asio believes of it).
std::optional<bool> is_non_blocking(native_socket socket);
// The keep-alive idle time in seconds, where the system can tell it.
std::optional<int> keepalive_idle_of(tcp::socket& socket);
// Breaks the listening socket under `listener` (or under the loops' descriptors
// of it, when an accept loop has taken it out): every accept on it then fails.
void break_listening_socket(tcp::acceptor& listener, native_socket descriptor);
// Whether `fd` is a socket; for the splice relay's stand-in calls.
bool is_socket(int fd);

// Lowers the open-files limit to the descriptors open now and `spare` more; the
// destructor restores it.
class OpenFileLimit {
public:
    explicit OpenFileLimit(std::size_t spare);
    ~OpenFileLimit();
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

private:
    std::uint64_t saved_ = 0;
};

// Takes every free descriptor under a lowered limit, so that none can be made until
// it is released.
// A pipe whose writing end blocks once it holds `holds` bytes, and whose reading end
// never blocks; the test must first have checked for Gap::StalledPipe.
struct PipeEnds {
    int read_end = -1;
    int write_end = -1;
};
PipeEnds stalled_pipe(std::size_t holds);
// Up to `size` bytes, or -1 when nothing is there yet.
long read_without_waiting(int fd, char* data, std::size_t size);
void close_descriptor(int fd);

class DescriptorsTaken {
public:
    DescriptorsTaken();
    ~DescriptorsTaken();
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    std::uint64_t saved_ = 0;
    std::vector<int> taken_;
};

}  // namespace proxy::testing
