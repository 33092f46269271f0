#include "common/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "common/drained_read.hpp"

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

error_code last_error()
{
    return error_code(errno, boost::system::system_category());
}

// Asio keeps what it knows of a socket (whether it is non-blocking, whether its
// descriptor may have a duplicate) in flags of its implementation, which only a
// class derived from the socket may reach.
struct SocketState : tcp::socket {
    static asio::detail::socket_ops::state_type& of(tcp::socket& socket)
    {
        auto implementation = &SocketState::impl_;
        return (socket.*implementation).get_implementation().state_;
    }
    static asio::detail::epoll_reactor::per_descriptor_data& reactor_data_of(tcp::socket& socket)
    {
        auto implementation = &SocketState::impl_;
        return (socket.*implementation).get_implementation().reactor_data_;
    }
};

using asio::detail::epoll_reactor;

// The reactor's own epoll descriptor, which Asio keeps private: named through an
// explicit instantiation, where access is not checked.
int epoll_reactor::*epoll_descriptor();
template <int epoll_reactor::*Member>
struct EpollDescriptor {
    friend int epoll_reactor::*epoll_descriptor() { return Member; }
};
template struct EpollDescriptor<&epoll_reactor::epoll_fd_>;

epoll_reactor& reactor_of(tcp::socket& socket)
{
    return asio::use_service<epoll_reactor>(asio::query(socket.get_executor(), asio::execution::context));
}

// One accept4 as an operation of Asio's reactor. It is started speculative, so it
// is queued without re-arming the descriptor; having taken a connection it reports
// the descriptor exhausted, so that the next one is queued without a try, to run
// when the level-triggered watch says another is waiting.
template <class Handler>
class AcceptOperation : public asio::detail::reactor_op {
public:
    AcceptOperation(int listener, Handler handler)
        : reactor_op(error_code(), &AcceptOperation::perform, &AcceptOperation::complete),
          listener_(listener),
          handler_(std::move(handler))
    {
    }

    static AcceptOperation* make(int listener, Handler handler)
    {
        asio::detail::recycling_allocator<AcceptOperation> allocator;
        AcceptOperation* memory = allocator.allocate(1);
        return new (memory) AcceptOperation(listener, std::move(handler));
    }

private:
    static status perform(reactor_op* base)
    {
        auto* self = static_cast<AcceptOperation*>(base);
        for (;;) {
            self->accepted_ = ::accept4(self->listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (self->accepted_ >= 0) {
                return done_and_exhausted;
            }
            int error = errno;
            // As Asio's own accept does: a connection that went away before it was
            // taken is not the listener's failure.
            if (error == ECONNABORTED || error == EPROTO || error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return not_done;
            }
            self->ec_ = error_code(error, boost::system::system_category());
            return done;
        }
    }

    static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t)
    {
        auto* self = static_cast<AcceptOperation*>(base);
        Handler handler(std::move(self->handler_));
        error_code ec = self->ec_;
        int accepted = self->accepted_;
        self->~AcceptOperation();
        asio::detail::recycling_allocator<AcceptOperation> allocator;
        allocator.deallocate(self, 1);
        if (owner == nullptr) {
            // Dropped with its loop: a connection taken meanwhile is closed.
            if (accepted >= 0) {
                ::close(accepted);
            }
            return;
        }
        std::move(handler)(ec, accepted);
    }

    int listener_;
    int accepted_ = -1;
    Handler handler_;
};

// The events of a socket's last readiness report stay in its reactor entry, a field
// of the operation that entry derives from privately.
struct ReadinessField : asio::detail::scheduler_operation {
    static constexpr auto field() { return &ReadinessField::task_result_; }
};

// The descriptor as a socket of `loop`; closed when it cannot be registered.
result<tcp::socket> socket_of(int fd, tcp protocol, const executor& loop)
{
    tcp::socket socket(loop);
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    return socket;
}

// A descriptor just accepted, as a socket that Asio knows non-blocking.
result<tcp::socket> accepted_socket(int fd, tcp protocol, const executor& loop)
{
    auto socket = socket_of(fd, protocol, loop);
    if (socket) {
        (void)adopt_non_blocking(*socket);
    }
    return socket;
}

// A peer address means a connect that has finished.
bool has_peer(int fd)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace

DrainedRead until_drained(tcp::socket& socket, asio::mutable_buffer buffer)
{
    // The report is written by the loop's own thread: read it from there only.
    const auto* loop = socket.get_executor().target<asio::io_context::executor_type>();
    if (loop != nullptr && loop->running_in_this_thread()) {
        auto* entry = SocketState::reactor_data_of(socket);
        if (entry != nullptr) {
            // A C-style cast reaches the private base.
            auto* operation = (asio::detail::scheduler_operation*)entry;
            return DrainedRead(buffer, &(operation->*ReadinessField::field()));
        }
    }
    return DrainedRead(buffer, nullptr);
}

bool receive_drained(int fd, const DrainedRead& read, int flags, error_code& ec, std::size_t& n, bool& drained)
{
    asio::mutable_buffer buffer = read.buffer();
    iovec piece{buffer.data(), buffer.size()};
#ifdef TCP_CM_INQ
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
#endif
    for (;;) {
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
#ifdef TCP_CM_INQ
        message.msg_control = control;
        message.msg_controllen = sizeof control;
#endif
        ssize_t received = ::recvmsg(fd, &message, flags);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            }
            ec = last_error();
            n = 0;
            drained = true;  // as Asio marks a failed read
            return true;
        }
        n = static_cast<std::size_t>(received);
        if (n == 0) {
            ec = asio::error::eof;
            drained = true;
            return true;
        }
        ec = {};
        drained = false;
#ifdef TCP_CM_INQ
        // A reset that came with the bytes leaves nothing to read but its error, and
        // raises no event after them: the next read must look.
        if (n < buffer.size() && read.readiness() != nullptr && (*read.readiness() & (EPOLLERR | EPOLLHUP)) == 0) {
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_TCP && header->cmsg_type == TCP_CM_INQ) {
                    int left = 0;
                    std::memcpy(&left, CMSG_DATA(header), sizeof left);
                    drained = left == 0;
                }
            }
        }
#endif
        return true;
    }
}

void allow_read_hints(native_socket socket)
{
#ifdef TCP_INQ
    int on = 1;
    (void)::setsockopt(socket, SOL_TCP, TCP_INQ, &on, sizeof on);
#else
    (void)socket;
#endif
}

result<LoopListener> LoopListener::open(const executor& loop, native_socket descriptor, tcp protocol)
{
    auto held = socket_of(descriptor, protocol, loop);
    if (!held) {
        return held.error();
    }
    // The accept of a loop that finds nothing must return at once.
    error_code ec;
    held->native_non_blocking(true, ec);
    if (ec) {
        return ec;
    }
    LoopListener listener(std::move(*held), protocol);
    if (auto watch_ec = listener.watch()) {
        return watch_ec;
    }
    return listener;
}

error_code LoopListener::watch()
{
    // Asio registers every descriptor edge-triggered and shared; this one is
    // registered again, level-triggered and exclusive, under Asio's own state.
    int epoll = reactor_of(descriptor_).*epoll_descriptor();
    int fd = descriptor_.native_handle();
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = SocketState::reactor_data_of(descriptor_);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0) {
        return {};
    }
    // A kernel before 4.5: every loop is woken, and all but one find nothing.
    event.events = EPOLLIN;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0) {
        return {};
    }
    return last_error();
}

asio::awaitable<result<tcp::socket>> LoopListener::accept(const executor& onto)
{
    if (!descriptor_.is_open()) {
        co_return make_error_code(asio::error::bad_descriptor);
    }
    auto start = [this](auto handler) {
        using Operation = AcceptOperation<decltype(handler)>;
        Operation* operation = Operation::make(descriptor_.native_handle(), std::move(handler));
        reactor_of(descriptor_).start_op(epoll_reactor::read_op, descriptor_.native_handle(),
                                         SocketState::reactor_data_of(descriptor_), operation, false, true);
    };
    auto [ec, fd] = co_await asio::async_initiate<decltype(use_nothrow), void(error_code, int)>(start, use_nothrow);
    if (ec) {
        co_return ec;
    }
    co_return accepted_socket(fd, protocol_, onto);
}

asio::awaitable<void> LoopListener::pause(std::chrono::milliseconds pause)
{
    int epoll = reactor_of(descriptor_).*epoll_descriptor();
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, descriptor_.native_handle(), nullptr);
    asio::steady_timer timer(descriptor_.get_executor(), pause);
    (void)co_await timer.async_wait(use_nothrow);
    if (descriptor_.is_open()) {
        (void)watch();
    }
}

void LoopListener::close()
{
    error_code ignored;
    descriptor_.close(ignored);
}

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
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return last_error();
    }
    return fd;
}

error_code adopt_non_blocking(tcp::socket& socket)
{
    namespace ops = asio::detail::socket_ops;
    // Without the duplicate flag, Asio's close leaves the descriptor's removal from
    // the event loop to the kernel, which does it when the last copy closes.
    ops::state_type& state = SocketState::of(socket);
    state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                         ~ops::possible_dup);
    return {};
}

asio::awaitable<result<tcp::socket>> accept_stream(tcp::acceptor& acceptor, tcp protocol, const executor& loop)
{
    if (!acceptor.native_non_blocking()) {
        error_code ec;
        acceptor.native_non_blocking(true, ec);
        if (ec) {
            co_return ec;
        }
    }
    for (;;) {
        // Both flags at the accept: no call per connection to set them afterwards.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            co_return accepted_socket(fd, protocol, loop);
        }
        int error = errno;
        // As Asio's own accept does: a connection that went away before it was taken
        // is not the listener's failure.
        if (error == ECONNABORTED || error == EPROTO) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            co_return error_code(error, boost::system::system_category());
        }
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_nothrow);
        if (ec) {
            co_return ec;
        }
    }
}

asio::awaitable<error_code> connect_stream(tcp::socket& socket, const tcp::endpoint& address)
{
    int fd = socket.native_handle();
    if (::connect(fd, address.data(), static_cast<socklen_t>(address.size())) == 0) {
        co_return error_code();
    }
    if (errno != EINPROGRESS) {
        co_return last_error();
    }
    // To an origin on this host the handshake has run inside the connect call: one
    // look at the peer address then spares arming the socket for output and a turn
    // of the event loop, and the request follows the handshake sooner.
    if (has_peer(fd)) {
        co_return error_code();
    }
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
        if (ec) {
            co_return ec;
        }
        // Only without a peer is the wake-up looked at closer (Asio's connect polls and
        // reads the error every time).
        if (has_peer(fd)) {
            co_return error_code();
        }
        pollfd poll_fd{fd, POLLOUT, 0};
        if (::poll(&poll_fd, 1, 0) == 0) {
            continue;
        }
        int error = 0;
        socklen_t error_size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) {
            co_return last_error();
        }
        co_return error_code(error != 0 ? error : ENOTCONN, boost::system::system_category());
    }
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

result<native_socket> duplicate_socket(native_socket socket)
{
    int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    return fd;
}

void set_keepalive_idle(tcp::socket& socket, std::chrono::seconds idle)
{
    auto seconds = std::min<std::chrono::seconds::rep>(idle.count(), std::numeric_limits<int>::max());
    int value = static_cast<int>(seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value);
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
