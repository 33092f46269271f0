#pragma once

// One task per accepted client connection: runs its HTTP/1.1 server connection
// and writes "conn error: " when it ends with an error. It starts when the client
// first sends or closes, on the socket's own executor, and may be started from any
// thread.

#include "common/async.hpp"
#include "intake/server_connection.hpp"

namespace proxy {

void connection_task(tcp::socket socket, Service service);

}  // namespace proxy
