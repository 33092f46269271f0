/*
 * Answers the tests' questions about descriptors, threads and sockets from /proc and plain system
 * calls, and reports no gap for any case. The two limit classes move only the soft open-files
 * limit: each saves it when constructed and puts it back when destroyed, so nested objects must
 * end in reverse order. The limit is process-wide, so other threads feel it too.
 */
#include "support/test_platform.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace proxy::testing {
namespace {

std::size_t count_entries(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

}  // namespace

std::optional<std::string_view> platform_gap(Gap)
{
    return std::nullopt;
}

std::size_t open_descriptor_count()
{
    // The listing holds a descriptor of its own while it runs, and that one is counted too; the
    // difference between two counts is unaffected.
    return count_entries("/proc/self/fd");
}

std::size_t thread_count()
{
    return count_entries("/proc/self/task");
}

bool is_inheritable(native_socket socket)
{
    // A failed fcntl gives -1, which has every bit set, so a bad descriptor reads as not
    // inheritable.
    return (::fcntl(socket, F_GETFD) & FD_CLOEXEC) == 0;
}

void break_listening_socket(tcp::acceptor&, native_socket descriptor)
{
    // The socket leaves the listening state for every descriptor of it.
    ::shutdown(descriptor, SHUT_RDWR);
}

std::optional<bool> is_non_blocking(native_socket socket)
{
    return (::fcntl(socket, F_GETFL) & O_NONBLOCK) != 0;
}

std::optional<int> keepalive_idle_of(tcp::socket& socket)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &length) != 0) {
        return -1;
    }
    return value;
}

bool is_socket(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

OpenFileLimit::OpenFileLimit(std::size_t spare)
{
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    saved_ = limit.rlim_cur;
    limit.rlim_cur = open_descriptor_count() + spare;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

OpenFileLimit::~OpenFileLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = saved_;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

DescriptorsTaken::DescriptorsTaken()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    saved_ = limit.rlim_cur;
    int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    EXPECT_GE(first, 0);
    taken_.push_back(first);
    // The limit bounds descriptor numbers, not how many are open: with first at 10 it becomes 18,
    // so at most 11 to 17 are left to fill before EMFILE.
    limit.rlim_cur = static_cast<rlim_t>(first) + 8;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 64; ++i) {
        int fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            EXPECT_EQ(errno, EMFILE);
            break;
        }
        taken_.push_back(fd);
    }
}

DescriptorsTaken::~DescriptorsTaken()
{
    for (int fd : taken_) {
        ::close(fd);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = saved_;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

PipeEnds stalled_pipe(std::size_t holds)
{
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // The kernel rounds the size up and returns what it set, so `holds` must be a size it grants
    // exactly: with 4096-byte pages 4096 passes, while 5000 becomes 8192 and fails the check.
    EXPECT_EQ(::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(holds)), static_cast<int>(holds));
    return {ends[0], ends[1]};
}

long read_without_waiting(int fd, char* data, std::size_t size)
{
    return static_cast<long>(::read(fd, data, size));
}

void close_descriptor(int fd)
{
    ::close(fd);
}

}  // namespace proxy::testing
