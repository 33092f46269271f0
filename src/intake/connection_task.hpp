#pragma once

// One task per accepted client connection: runs its HTTP/1.1 server connection
// and writes "conn error: " when it ends with an error.

#include "common/async.hpp"
#include "intake/server_connection.hpp"

namespace proxy {

asio::awaitable<void> connection_task(tcp::socket socket, Service service);

}  // namespace proxy
