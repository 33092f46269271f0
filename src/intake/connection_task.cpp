#include "intake/connection_task.hpp"

#include <memory>

#include "common/console.hpp"
#include "common/error_text.hpp"

namespace proxy {

asio::awaitable<void> connection_task(tcp::socket socket, Service service)
{
    // Until the client sends its first bytes or closes, the connection costs this
    // small frame and one wait: the server connection and its frames come after.
    // The wait's outcome is the server connection's to meet, on its first read.
    // Between requests the connection waits here again, with none of the server
    // connection's frames alive. The waits go through use_awaitable: awaited as
    // deferred operations (a small frame less each) they showed, with g++ 12 and
    // under load, a use-after-free of this connection that ended the process.
    auto [ready] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
    (void)ready;
    auto connection = std::make_unique<ServerConnection>(std::move(socket), std::move(service));
    result<ConnectionEnd> end = co_await connection->run_until_idle(true);
    while (end && *end == ConnectionEnd::Idle) {
        auto [readable] = co_await connection->socket().async_wait(tcp::socket::wait_read,
                                                                   use_nothrow);
        (void)readable;
        end = co_await connection->run_until_idle(true);
    }
    if (!end) {
        write_error_line("conn error: " + describe(end.error()));
    }
}

}  // namespace proxy
