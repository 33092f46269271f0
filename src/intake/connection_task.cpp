#include "intake/connection_task.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "common/console.hpp"
#include "common/drained_read.hpp"
#include "common/error_text.hpp"

namespace proxy {
namespace {

void serve_when_readable(std::unique_ptr<ServerConnection> connection);

// Serves until the connection ends or goes idle. An idle connection waits with a
// plain handler that owns it, so that no coroutine frame stays alive between
// requests; the wait's outcome is the server connection's to meet, on its next read.
asio::awaitable<void> serve(std::unique_ptr<ServerConnection> connection)
{
    result<ConnectionEnd> end = co_await connection->run_until_idle(true);
    if (end && *end == ConnectionEnd::Idle) {
        serve_when_readable(std::move(connection));
        co_return;
    }
    if (!end) {
        write_error_line("conn error: " + describe(end.error()));
    }
}

void serve_when_readable(std::unique_ptr<ServerConnection> connection)
{
    auto buffer = connection->idle_buffer();
    tcp::socket& socket = connection->socket();
    auto on_bytes = [connection = std::move(connection)](const error_code&, std::size_t n) mutable {
        if (n == 0) {
            // An end, a reset or an error while idle: no request was under way, and the
            // connection ends here, silently.
            return;
        }
        connection->arrived_while_idle(n);
        auto executor = connection->socket().get_executor();
        asio::co_spawn(executor, serve(std::move(connection)), report_task_failure);
    };
    socket.async_read_some(until_drained(socket, buffer), std::move(on_bytes));
}

}  // namespace

void connection_task(tcp::socket socket, Service service)
{
    // The first bytes are read as those of any idle connection are: most clients have
    // sent their request by the time it is accepted, and a read, unlike a readiness
    // wait, needs no call to arm the socket in epoll. A client that sends nothing
    // costs its server connection meanwhile.
    serve_when_readable(std::make_unique<ServerConnection>(std::move(socket), std::move(service)));
}

}  // namespace proxy
