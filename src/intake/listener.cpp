#include "intake/listener.hpp"

#include <cerrno>

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/console.hpp"
#include "common/error_text.hpp"
#include "intake/connection_task.hpp"

namespace proxy {
namespace {

// The proxy starts no child processes, but a descriptor must not leak into one.
void close_on_exec(int fd)
{
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

AcceptFailure classify_accept_error(const error_code& ec)
{
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return AcceptFailure::Retry;
    }
    if (ec.category() != boost::system::system_category()) {
        return AcceptFailure::Fatal;
    }
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The event loop's watch limit, met when the accepted socket is registered.
    case ENOSPC: return AcceptFailure::Exhausted;
    // accept(2): the network errors of the pending connection are reported here too.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return AcceptFailure::ConnectionLost;
    default: return AcceptFailure::Fatal;
    }
}

result<tcp::acceptor> bind_listener(const executor& ex, const tcp::endpoint& endpoint, int backlog)
{
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return ec;
    }
    close_on_exec(acceptor.native_handle());
    // On POSIX this only allows rebinding over connections still closing; a second
    // active listener is refused all the same.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(backlog, ec);
    }
    if (ec) {
        return ec;
    }
    return acceptor;
}

asio::awaitable<error_code> accept_loop(tcp::acceptor& acceptor, std::vector<executor> loops, Service service)
{
    if (loops.empty()) {
        co_return make_error_code(asio::error::invalid_argument);
    }
    asio::steady_timer pause(acceptor.get_executor());
    std::size_t next = 0;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(loops[next], use_nothrow);
        if (ec) {
            switch (classify_accept_error(ec)) {
            case AcceptFailure::Retry: continue;
            case AcceptFailure::Exhausted:
                write_error_line("accept error: " + describe(ec));
                pause.expires_after(ACCEPT_EXHAUSTED_PAUSE);
                (void)co_await pause.async_wait(use_nothrow);
                continue;
            case AcceptFailure::ConnectionLost: write_error_line("accept error: " + describe(ec)); continue;
            case AcceptFailure::Fatal: co_return ec;
            }
        }
        close_on_exec(socket.native_handle());
        // A response body goes out in large writes, each ending in a part segment;
        // with Nagle's algorithm each such tail waited for the client's
        // acknowledgement, which held large downloads to a fraction of the link. The
        // bytes are the same either way.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        next = next + 1 == loops.size() ? 0 : next + 1;
        connection_task(std::move(socket), service);
    }
}

}  // namespace proxy
