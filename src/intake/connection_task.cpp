#include "intake/connection_task.hpp"

#include "common/console.hpp"
#include "handler/handle_request.hpp"
#include "intake/server_connection.hpp"

namespace proxy {
namespace {

// Each request gets its own copy of the handle.
struct RequestService {
    UpstreamClient client;

    asio::awaitable<Response> operator()(Request request) const
    {
        return handle_request(client, std::move(request));
    }
};

}  // namespace

asio::awaitable<void> connection_task(tcp::socket socket, UpstreamClient client)
{
    ServerConnection connection(std::move(socket), RequestService{std::move(client)});
    auto end = co_await connection.run();
    if (!end) {
        write_error_line("conn error: " + end.error().message());
    }
}

}  // namespace proxy
