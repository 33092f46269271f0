#include "common/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace proxy {
namespace {

using enum AcceptErrorClass;

const ErrorKindEntry ERRNO_KINDS[] = {
    {EPERM, "PermissionDenied", ConnectionLost},  // accept(2): a firewall rule
    {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted", ConnectionLost},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory", Exhausted},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    // The event loop's watch limit, met when the accepted socket is registered.
    {ENOSPC, "StorageFull", Exhausted},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown", ConnectionLost},
    {ENETUNREACH, "NetworkUnreachable", ConnectionLost},
    {ECONNABORTED, "ConnectionAborted", ConnectionLost},
    {ECONNRESET, "ConnectionReset", ConnectionLost},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut", ConnectionLost},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable", ConnectionLost},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
    {EMFILE, "Uncategorized", Exhausted},
    {ENFILE, "Uncategorized", Exhausted},
    {ENOBUFS, "Uncategorized", Exhausted},
    // accept(2): the network errors of the pending connection are reported there too.
    {EPROTO, "Uncategorized", ConnectionLost},
    {ENOPROTOOPT, "Uncategorized", ConnectionLost},
    {EHOSTDOWN, "Uncategorized", ConnectionLost},
    {ENONET, "Uncategorized", ConnectionLost},
    {EOPNOTSUPP, "Uncategorized", ConnectionLost},
};

}  // namespace

void prepare_process()
{
    // Thousands of connections should work without the user tuning ulimit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

result<native_socket> open_stream_socket(int family)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return error_code(errno, boost::system::system_category());
    }
    return fd;
}

void close_native_socket(native_socket socket)
{
    ::close(socket);
}

void make_not_inheritable(native_socket socket)
{
    int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0) {
        ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    }
}

void set_keepalive_idle(tcp::socket& socket, std::chrono::seconds idle)
{
    auto seconds = std::min<std::chrono::seconds::rep>(idle.count(), std::numeric_limits<int>::max());
    int value = static_cast<int>(seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value);
}

void defer_local_port(tcp::socket& socket)
{
    int no_port = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
}

std::optional<error_code> system_lookup_error(int status)
{
    if (status == EAI_SYSTEM) {
        return error_code(errno, boost::system::system_category());
    }
    return std::nullopt;
}

std::size_t processor_count()
{
    // The mask grows until it holds every processor the kernel knows of.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            return 1;
        }
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        int got = sched_getaffinity(0, size, set);
        int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        bool too_small = got != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (!too_small) {
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
    }
    return 1;
}

std::tm utc_calendar(std::time_t time)
{
    std::tm utc{};
    gmtime_r(&time, &utc);
    return utc;
}

bool descriptor_closed(int fd)
{
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

int open_null_device()
{
    return ::open("/dev/null", O_RDWR);
}

std::span<const ErrorKindEntry> system_error_kinds()
{
    return ERRNO_KINDS;
}

std::span<const ErrorKindEntry> generic_error_kinds()
{
    return ERRNO_KINDS;
}

}  // namespace proxy
