/*
 * Supplies the Windows versions of the program's platform calls: sockets, keepalive, processor
 * count, calendar time, descriptors and the error tables. Accepting goes through Asio's acceptor
 * in accept_stream, while the LoopListener members and duplicate_socket are stubs that report an
 * unsupported operation or do nothing. Failures come back as error codes, not exceptions, and a
 * Winsock failure carries the system category. That category matters, because the two tables are
 * keyed by different number spaces and a code must be looked up in the one for its category.
 */
#include "common/platform.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include "common/drained_read.hpp"

namespace proxy {
namespace {

using enum AcceptErrorClass;

// Win32 and Winsock codes, as system_category holds them.
const ErrorKindEntry SYSTEM_KINDS[] = {
    {ERROR_FILE_NOT_FOUND, "NotFound"},
    {ERROR_PATH_NOT_FOUND, "NotFound"},
    {ERROR_ACCESS_DENIED, "PermissionDenied"},
    {ERROR_NOT_ENOUGH_MEMORY, "OutOfMemory", Exhausted},
    {ERROR_OUTOFMEMORY, "OutOfMemory", Exhausted},
    {ERROR_NOT_SAME_DEVICE, "CrossesDevices"},
    {ERROR_WRITE_PROTECT, "ReadOnlyFilesystem"},
    {ERROR_HANDLE_DISK_FULL, "StorageFull"},
    {ERROR_DISK_FULL, "StorageFull"},
    {ERROR_FILE_EXISTS, "AlreadyExists"},
    {ERROR_ALREADY_EXISTS, "AlreadyExists"},
    {ERROR_INVALID_PARAMETER, "InvalidInput"},
    {ERROR_BROKEN_PIPE, "BrokenPipe"},
    {ERROR_NO_DATA, "BrokenPipe"},
    {ERROR_CALL_NOT_IMPLEMENTED, "Unsupported"},
    {ERROR_INVALID_NAME, "InvalidFilename"},
    {ERROR_FILENAME_EXCED_RANGE, "InvalidFilename"},
    {ERROR_DIR_NOT_EMPTY, "DirectoryNotEmpty"},
    {ERROR_BUSY, "ResourceBusy"},
    {ERROR_DIRECTORY, "NotADirectory"},
    {ERROR_SEM_TIMEOUT, "TimedOut"},
    {WAIT_TIMEOUT, "TimedOut"},
    {ERROR_TIMEOUT, "TimedOut"},
    {ERROR_OPERATION_ABORTED, "TimedOut"},
    {ERROR_NETWORK_UNREACHABLE, "NetworkUnreachable", ConnectionLost},
    {ERROR_HOST_UNREACHABLE, "HostUnreachable", ConnectionLost},
    // AcceptEx's word for a connection reset before it was taken.
    {ERROR_NETNAME_DELETED, "Uncategorized", ConnectionLost},
    {WSAEINTR, "Uncategorized", ConnectionLost},
    {WSAEACCES, "PermissionDenied"},
    {WSAEINVAL, "InvalidInput"},
    {WSAEWOULDBLOCK, "WouldBlock"},
    {WSAEMFILE, "Uncategorized", Exhausted},
    {WSAENOBUFS, "Uncategorized", Exhausted},
    {WSAEADDRINUSE, "AddrInUse"},
    {WSAEADDRNOTAVAIL, "AddrNotAvailable"},
    {WSAENETDOWN, "NetworkDown", ConnectionLost},
    {WSAENETUNREACH, "NetworkUnreachable", ConnectionLost},
    {WSAENETRESET, "Uncategorized", ConnectionLost},
    {WSAECONNABORTED, "ConnectionAborted", ConnectionLost},
    {WSAECONNRESET, "ConnectionReset", ConnectionLost},
    {WSAENOTCONN, "NotConnected"},
    {WSAETIMEDOUT, "TimedOut", ConnectionLost},
    {WSAECONNREFUSED, "ConnectionRefused"},
    {WSAEHOSTDOWN, "Uncategorized", ConnectionLost},
    {WSAEHOSTUNREACH, "HostUnreachable", ConnectionLost},
    {WSAEDQUOT, "FilesystemQuotaExceeded"},
};

// The C runtime's errno values, as generic_category holds them.
const ErrorKindEntry ERRNO_KINDS[] = {
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
};

// Call this straight after the Winsock call that failed, since a later call on the same thread can
// overwrite the stored code. The system category makes the number match the keys of SYSTEM_KINDS.
error_code last_socket_error()
{
    return error_code(::WSAGetLastError(), boost::system::system_category());
}

}  // namespace

void prepare_process()
{
    // In text mode the C runtime writes every LF as CRLF.
    (void)::_setmode(_fileno(stdout), _O_BINARY);
    (void)::_setmode(_fileno(stderr), _O_BINARY);
}

// The caller owns the socket returned and must release it, for instance with close_native_socket.
// The overlapped flag is needed for completion-port I/O, and refusing inheritance at creation
// leaves no moment in which a child process could pick up the handle.
result<native_socket> open_stream_socket(int family)
{
    // Winsock must be started before the first socket call; Asio starts it for
    // the life of the program when its first socket service is made.
    SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return last_socket_error();
    }
    return socket;
}

void close_native_socket(native_socket socket)
{
    ::closesocket(socket);
}

// The third argument gives new values only for the flags named in the second, so other handle
// flags stay as they are. It serves sockets that Asio opened, which lack the no-inherit flag used
// in open_stream_socket.
void make_not_inheritable(native_socket socket)
{
    ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), HANDLE_FLAG_INHERIT, 0);
}

DrainedRead until_drained(tcp::socket&, asio::mutable_buffer buffer)
{
    // Completion ports report reads, not readiness: nothing to spare.
    return DrainedRead(buffer, nullptr);
}

void allow_read_hints(native_socket) {}

// Fails without touching the descriptor, so the caller still owns it.
result<native_socket> duplicate_socket(native_socket)
{
    return make_error_code(asio::error::operation_not_supported);
}

// Never used here: EVERY_LOOP_ACCEPTS is false.
result<LoopListener> LoopListener::open(const executor&, native_socket descriptor, tcp)
{
    // The descriptor is consumed even though opening fails, so the caller must not close it again.
    close_native_socket(descriptor);
    return make_error_code(asio::error::operation_not_supported);
}

error_code LoopListener::watch()
{
    return make_error_code(asio::error::operation_not_supported);
}

// Being a coroutine, it delivers the error when awaited, not at the call.
asio::awaitable<result<tcp::socket>> LoopListener::accept(const executor&)
{
    co_return make_error_code(asio::error::operation_not_supported);
}

// Completes at once, whatever the duration.
asio::awaitable<void> LoopListener::pause(std::chrono::milliseconds)
{
    co_return;
}

void LoopListener::close()
{
    // A failed close is dropped here, so callers learn nothing of it.
    error_code ignored;
    descriptor_.close(ignored);
}

void set_keepalive_idle(tcp::socket& socket, std::chrono::seconds idle)
{
    // Windows has no per-socket option for the idle time alone: this sets it with
    // the probe interval, which stays at the system's default of one second.
    tcp_keepalive values{};
    values.onoff = 1;
    // The field holds 32 bits of milliseconds, so longer times are capped instead of wrapping. 60
    // seconds gives 60000, while 4294968 seconds would be 4294968000 and becomes 4294967295.
    auto milliseconds = std::min<std::chrono::milliseconds::rep>(
        std::chrono::milliseconds(idle).count(), std::numeric_limits<ULONG>::max());
    values.keepalivetime = static_cast<ULONG>(milliseconds);
    values.keepaliveinterval = 1000;
    // WSAIoctl demands a place for the byte count when no overlapped structure is passed, even
    // though the count is not used.
    DWORD returned = 0;
    (void)::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                     nullptr, nullptr);
}

error_code adopt_non_blocking(tcp::socket& socket)
{
    error_code ec;
    socket.non_blocking(true, ec);
    return ec;
}

// The new socket is bound to the given loop, not to the acceptor's executor, so its later
// operations complete on that loop.
asio::awaitable<result<tcp::socket>> accept_stream(tcp::acceptor& acceptor, tcp, const executor& loop)
{
    auto [ec, socket] = co_await acceptor.async_accept(loop, use_nothrow);
    if (ec) {
        co_return ec;
    }
    // Done before the socket is handed on, because the accepted handle may be inheritable by child
    // processes.
    make_not_inheritable(socket.native_handle());
    (void)adopt_non_blocking(socket);
    co_return std::move(socket);
}

// Both parameters are references, so the caller must keep the socket and the address alive until
// the await finishes.
asio::awaitable<error_code> connect_stream(tcp::socket& socket, const tcp::endpoint& address)
{
    auto [ec] = co_await socket.async_connect(address, use_nothrow);
    co_return ec;
}

// No lookup status is turned into a system error here, so lookup reports each failure under the
// resolver category.
std::optional<error_code> system_lookup_error(int)
{
    return std::nullopt;
}

std::size_t processor_count()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
        return 1;
    }
    // Each set bit is one processor the process may use: a mask of 11110000 gives 4. A zero mask,
    // which Windows can report for a process spanning several processor groups, gives 1, so the
    // result is at least one.
    int count = std::popcount(static_cast<std::uint64_t>(process));
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::tm utc_calendar(std::time_t time)
{
    // Microsoft's gmtime_s takes the result first and the time second, the reverse of the C
    // standard's order. Filling a local avoids the buffer that plain gmtime reuses.
    std::tm utc{};
    ::gmtime_s(&utc, &time);
    return utc;
}

bool descriptor_closed(int fd)
{
    // The runtime answers -1 for a descriptor that is not open. Its -2, for a standard stream with
    // no console or file behind it, counts as open.
    return ::_get_osfhandle(fd) == -1;
}

// Opened for reading and writing, so it can stand in for input or output. The caller owns the
// descriptor, and -1 means the open failed.
int open_null_device()
{
    return ::_open("NUL", _O_RDWR | _O_BINARY);
}

std::span<const ErrorKindEntry> system_error_kinds()
{
    return SYSTEM_KINDS;
}

// Must not be mixed with the system table: 17 is EEXIST here, "AlreadyExists", but
// ERROR_NOT_SAME_DEVICE there, "CrossesDevices".
std::span<const ErrorKindEntry> generic_error_kinds()
{
    return ERRNO_KINDS;
}

}  // namespace proxy
