#include "support/test_platform.hpp"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

namespace proxy::testing {

std::optional<std::string_view> platform_gap(Gap gap)
{
    switch (gap) {
    case Gap::DescriptorLimit: return "Windows has no open-files limit to lower";
    case Gap::SpliceRelay: return "Windows has no splice(2): every tunnel takes the user-space path";
    case Gap::ResetReadsAsError: return "under Wine a reset reads as an ordinary end of stream";
    case Gap::DescriptorCount: return "under Wine GetProcessHandleCount answers 0";
    case Gap::StalledPipe: return "Windows pipes take no size and have no non-blocking end";
    case Gap::SocketsStayOnTheirLoop: return "under Wine a socket cannot leave its completion port (error 10045)";
    }
    // Reached only by a value outside the enumerators, since each of them returns its reason
    // above.
    return std::nullopt;
}

std::size_t open_descriptor_count()
{
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

std::size_t thread_count()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // A thread snapshot spans the whole system whatever process id it is given, so the owner
        // has to be compared here.
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) {
            ++count;
        }
    }
    ::CloseHandle(snapshot);
    return count;
}

bool is_inheritable(native_socket socket)
{
    DWORD flags = 0;
    // A failed query reads as not inheritable.
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Winsock has no call that reads the non-blocking mode back.
void break_listening_socket(tcp::acceptor& listener, native_socket)
{
    // One loop accepts here, from the listener itself.
    error_code ignored;
    // The overload taking an error code keeps a failed close from throwing into the test.
    listener.close(ignored);
}

std::optional<bool> is_non_blocking(native_socket)
{
    return std::nullopt;
}

// SIO_KEEPALIVE_VALS sets the idle time but nothing reads it back.
std::optional<int> keepalive_idle_of(tcp::socket&)
{
    return std::nullopt;
}

bool is_socket(int)
{
    return false;
}

OpenFileLimit::OpenFileLimit(std::size_t) {}
OpenFileLimit::~OpenFileLimit() = default;
DescriptorsTaken::DescriptorsTaken() = default;
DescriptorsTaken::~DescriptorsTaken() = default;

PipeEnds stalled_pipe(std::size_t)
{
    // Both ends keep their default of -1, so there is nothing to close.
    return {};
}

long read_without_waiting(int, char*, std::size_t)
{
    return -1;
}

void close_descriptor(int) {}

}  // namespace proxy::testing
