#pragma once

// A CONNECT tunnel once it is admitted: waits for the client connection to be
// handed over, then relays raw bytes both ways until both directions have ended.
// An end of stream is passed on as a shutdown of the other side's sending
// direction; an error in either direction closes both connections at once.

#include "common/async.hpp"
#include "http/request.hpp"
#include "http/upgrade.hpp"
#include "tunnel/copy_stream.hpp"

namespace proxy {

// Detached by the handler. Writes "upgrade error: " when the switch fails; the
// upstream connection is then closed without a byte written to it.
asio::awaitable<void> tunnel_task(Request request, tcp::socket upstream);

// Both connections close when it returns. Both must live on the same strand.
asio::awaitable<void> run_tunnel(UpgradedConnection client, tcp::socket upstream, RelayOptions options = {});
// The same after a protocol switch: bytes either side sent behind its head go first.
asio::awaitable<void> run_tunnel(UpgradedConnection client, UpgradedConnection upstream, RelayOptions options = {});

}  // namespace proxy
