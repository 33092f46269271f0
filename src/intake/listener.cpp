#include "intake/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/console.hpp"
#include "common/error_text.hpp"
#include "common/platform.hpp"
#include "intake/connection_task.hpp"

namespace proxy {

AcceptFailure classify_accept_error(const error_code& ec)
{
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return AcceptFailure::Retry;
    }
    const ErrorKindEntry* entry =
        ec.category() == boost::system::system_category() ? find_error_kind(ec) : nullptr;
    switch (entry != nullptr ? entry->on_accept : AcceptErrorClass::Fatal) {
    case AcceptErrorClass::Exhausted: return AcceptFailure::Exhausted;
    // The network errors of the pending connection are reported on accept too.
    case AcceptErrorClass::ConnectionLost: return AcceptFailure::ConnectionLost;
    case AcceptErrorClass::Fatal: return AcceptFailure::Fatal;
    }
    return AcceptFailure::Fatal;
}

result<tcp::acceptor> bind_listener(const executor& ex, const tcp::endpoint& endpoint, int backlog)
{
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return ec;
    }
    make_not_inheritable(acceptor.native_handle());
    if (LISTENER_REUSES_ADDRESS) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (ACCEPTED_SOCKETS_INHERIT_NO_DELAY) {
        // Nothing for the listener itself, which sends nothing: each accepted socket
        // starts with it and needs no call of its own. A refusal leaves that to the
        // accept loop.
        error_code ignored;
        acceptor.set_option(tcp::no_delay(true), ignored);
    }
    // Accepted sockets inherit it.
    allow_read_hints(acceptor.native_handle());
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
    error_code unknown;
    tcp::endpoint bound = acceptor.local_endpoint(unknown);
    tcp protocol = unknown ? tcp::v4() : bound.protocol();
    tcp::no_delay inherited(false);
    acceptor.get_option(inherited, unknown);
    std::size_t next = 0;
    for (;;) {
        auto socket = co_await accept_stream(acceptor, protocol, loops[next]);
        if (!socket) {
            error_code ec = socket.error();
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
        // A response body goes out in large writes, each ending in a part segment;
        // with Nagle's algorithm each such tail waited for the client's
        // acknowledgement, which held large downloads to a fraction of the link. The
        // bytes are the same either way. Where the listener has it, so has the socket.
        if (!inherited.value()) {
            error_code ignored;
            socket->set_option(tcp::no_delay(true), ignored);
        }
        next = next + 1 == loops.size() ? 0 : next + 1;
        connection_task(std::move(*socket), service);
    }
}

}  // namespace proxy
