/*
 * Makes, sizes, drains and closes the pipe of a spliced direction with Linux system calls.
 * Creation goes through the SpliceCalls table, while resizing, reading and closing call the kernel
 * directly. A RelayPipe owns both descriptors, and -1 marks an end that was moved away or already
 * closed.
 */
#include "tunnel/relay_pipe.hpp"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace proxy {
namespace {

int system_make_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK); }

std::ptrdiff_t system_splice(int from, int to, std::size_t size)
{
    return ::splice(from, nullptr, to, nullptr, size, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
}

void close_end(int end)
{
    if (end >= 0) {
        ::close(end);
    }
}

}  // namespace

const SpliceCalls SYSTEM_SPLICE_CALLS{system_make_pipe, system_splice};

bool sigpipe_is_harmless()
{
    struct sigaction current {};
    // A null new action only queries the disposition. SIG_IGN passes as well as a handler does,
    // and a failed query counts as not harmless.
    return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
}

result<RelayPipe> RelayPipe::make(const SpliceCalls& calls)
{
    int ends[2] = {-1, -1};
    if (calls.make_pipe(ends) != 0) {
        return error_code(errno, boost::system::system_category());
    }
    // Refused beyond the user's pipe allowance; the default size still works.
    ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(RELAY_PIPE_SIZE));
    int size = ::fcntl(ends[1], F_GETPIPE_SZ);
    if (size <= 0) {
        // Taken before the closes, which may overwrite errno.
        int cause = errno != 0 ? errno : EINVAL;
        close_end(ends[0]);
        close_end(ends[1]);
        return error_code(cause, boost::system::system_category());
    }
    return RelayPipe(ends[0], ends[1], static_cast<std::size_t>(size));
}

RelayPipe::~RelayPipe()
{
    close_end(read_end_);
    close_end(write_end_);
}

void RelayPipe::close_write_end()
{
    close_end(write_end_);
    // Keeps the destructor from closing a number that may by then belong to another descriptor.
    write_end_ = -1;
}

std::size_t RelayPipe::read(asio::mutable_buffer buffer, error_code& ec)
{
    ec = {};
    // An empty pipe whose write end is still open gives EAGAIN in ec rather than waiting.
    ssize_t n = ::read(read_end_, buffer.data(), buffer.size());
    if (n >= 0) {
        return static_cast<std::size_t>(n);
    }
    ec = error_code(errno, boost::system::system_category());
    return 0;
}

}  // namespace proxy
