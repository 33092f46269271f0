#pragma once

// The load test's two runs of the proxy binary: the main run (latency, idle
// connections, verified load with faults, slow readers, the end state, a second pass),
// and a run with a low open-files limit. Each adds what failed to `failures`.

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "load/origins.hpp"
#include "load/report.hpp"
#include "load/settings.hpp"
#include "load/watchdog.hpp"

namespace proxy::load {

// The proxy run with the whole load; it ends the proxy through its exit path and
// judges its standard error.
void run_main_proxy(const Options& options, asio::io_context& clients, Origins& all, Watchdog& watchdog,
                    Failures& failures);

// The proxy run with a low open-files limit: client connections held open until
// it cannot accept more, then a request whose origin needs a new connection.
void run_limited_proxy(asio::io_context& clients, Origins& all, Watchdog& watchdog, Failures& failures);

}  // namespace proxy::load
