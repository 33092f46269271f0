#pragma once

// What differs between POSIX and Windows, each in one function or constant. CMake
// compiles platform_posix.cpp or platform_windows.cpp; the code that calls them does
// not ask which system it runs on.

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "common/async.hpp"

namespace proxy {

using native_socket = tcp::socket::native_handle_type;

// SOCKETS_MOVE_BETWEEN_LOOPS: whether an open socket can be handed to another event
// loop; Windows before 8.1, and Wine, refuse to release a socket from its completion
// port. LISTENER_REUSES_ADDRESS: SO_REUSEADDR on the listener, which on POSIX only
// allows rebinding over connections still closing, and on Windows would let a
// second listener share the port.
// ACCEPTED_SOCKETS_INHERIT_NO_DELAY: a socket accepted from a listener with
// TCP_NODELAY has it too, as on Linux and the BSDs; on Windows it is not relied on.
// EVERY_LOOP_ACCEPTS: whether each event loop can wait on the one listening socket
// through a descriptor of its own and accept from it; a Windows socket belongs to
// one completion port, so there one loop accepts and hands the connections out.
#ifdef _WIN32
inline constexpr bool SOCKETS_MOVE_BETWEEN_LOOPS = false;
inline constexpr bool LISTENER_REUSES_ADDRESS = false;
inline constexpr bool ACCEPTED_SOCKETS_INHERIT_NO_DELAY = false;
inline constexpr bool EVERY_LOOP_ACCEPTS = false;
#else
inline constexpr bool SOCKETS_MOVE_BETWEEN_LOOPS = true;
inline constexpr bool LISTENER_REUSES_ADDRESS = true;
inline constexpr bool ACCEPTED_SOCKETS_INHERIT_NO_DELAY = true;
inline constexpr bool EVERY_LOOP_ACCEPTS = true;
#endif

// Called first in main: POSIX raises the open-files limit and ignores SIGPIPE, so
// that a vanished peer shows up as a write error; Windows puts the console streams
// in binary mode, so that lines end in LF alone.
void prepare_process();

// A stream socket of `family` that no child process can inherit, not even one
// started by another thread meanwhile. On POSIX it is non-blocking from the start.
result<native_socket> open_stream_socket(int family);
void close_native_socket(native_socket socket);
// For sockets Asio opened: not inherited by child processes.
void make_not_inheritable(native_socket socket);
// A second descriptor of the same socket, not inheritable, where EVERY_LOOP_ACCEPTS;
// the socket stays open until both are closed.
result<native_socket> duplicate_socket(native_socket socket);

// For a socket that holds a descriptor of open_stream_socket or accept_stream, and
// no other: makes it non-blocking as Asio sees it, so that its reads without a wait
// return at once. On POSIX the descriptor already is, and Asio is only told so,
// together with the fact that no duplicate of it exists: its close then needs no
// call of its own to leave the event loop.
error_code adopt_non_blocking(tcp::socket& socket);

// The next connection waiting on `acceptor` (of `protocol`), as a socket of `loop`,
// non-blocking and not inheritable, without any other option set. Waits while none
// is there; a connection lost before it was taken is passed over.
asio::awaitable<result<tcp::socket>> accept_stream(tcp::acceptor& acceptor, tcp protocol, const executor& loop);

// Where EVERY_LOOP_ACCEPTS: one event loop's descriptor of the listening socket.
// It is watched level-triggered and exclusively: a new connection
// wakes one waiting loop, not all of them, and a loop takes one connection per
// turn of its event loop, with no call to arm the wait again.
class LoopListener {
public:
    // Takes `descriptor` (closed on failure) into `loop`'s event set.
    static result<LoopListener> open(const executor& loop, native_socket descriptor, tcp protocol);

    // The next connection, as a socket of `onto` (this loop, or another that should
    // take it), non-blocking and not inheritable, without any other option set. A
    // connection lost before it was taken is passed over.
    asio::awaitable<result<tcp::socket>> accept(const executor& onto);
    // Leaves the event set for `pause`: a listener with connections it cannot take
    // would otherwise wake the loop at every turn.
    asio::awaitable<void> pause(std::chrono::milliseconds pause);
    // A pending accept completes with operation_aborted.
    void close();
    bool is_open() const { return descriptor_.is_open(); }

private:
    LoopListener(tcp::socket descriptor, tcp protocol) : descriptor_(std::move(descriptor)), protocol_(protocol)
    {
    }
    error_code watch();

    // The listening descriptor, held as a socket: Asio's reactor state for it is all
    // that is used.
    tcp::socket descriptor_;
    tcp protocol_;
};

// Connects a socket of open_stream_socket to `address`, with no time limit; the
// error is the operating system's, or operation_aborted when abandoned.
asio::awaitable<error_code> connect_stream(tcp::socket& socket, const tcp::endpoint& address);

// Asks the kernel to tell, with each read of `socket`, whether anything is left to
// read (see drained_read.hpp); a listener passes it on to the sockets it accepts. A
// refusal is ignored: the reads then never claim to have drained the socket.
void allow_read_hints(native_socket socket);

// Idle time before the first keep-alive probe; a refusal is ignored.
void set_keepalive_idle(tcp::socket& socket, std::chrono::seconds idle);

// getaddrinfo's status when it means a system error (POSIX's EAI_SYSTEM): that error.
std::optional<error_code> system_lookup_error(int status);

// Processors this process may run on, at least 1.
std::size_t processor_count();

std::tm utc_calendar(std::time_t time);

// For a standard stream closed at start: whether `fd` is closed, and a descriptor
// of the null device to put under its number.
bool descriptor_closed(int fd);
int open_null_device();

// How the accept loop treats an OS error.
enum class AcceptErrorClass { Fatal, Exhausted, ConnectionLost };

// One OS error code: its kind's name ("AddrInUse") and its class on accept.
struct ErrorKindEntry {
    int code;
    std::string_view kind;
    AcceptErrorClass on_accept = AcceptErrorClass::Fatal;
};

// The OS's error codes by category. On POSIX both categories hold errno values;
// on Windows system_category holds Win32 and Winsock codes, and generic_category
// the C runtime's errno values.
std::span<const ErrorKindEntry> system_error_kinds();
std::span<const ErrorKindEntry> generic_error_kinds();

}  // namespace proxy
