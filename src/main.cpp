// The entry point: builds the runtime, runs run_proxy on the main thread, and
// turns its end into the exit status.

#include <csignal>
#include <string>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/console.hpp"
#include "common/error_text.hpp"
#include "common/runtime.hpp"
#include "intake/listener.hpp"
#include "upstream/upstream_client.hpp"

namespace proxy {
namespace {

// Thousands of connections should work without the user tuning ulimit.
void raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

tcp::endpoint listen_endpoint()
{
    std::string_view text = LISTEN_ADDR;
    std::size_t colon = text.rfind(':');
    auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)));
    auto port = static_cast<unsigned short>(std::stoul(std::string(text.substr(colon + 1))));
    return {address, port};
}

asio::awaitable<error_code> run_proxy(executor workers)
{
    auto acceptor = bind_listener(co_await asio::this_coro::executor, listen_endpoint());
    if (!acceptor) {
        co_return acceptor.error();
    }
    if (auto ec = write_output_line("listening on http://" + std::string(LISTEN_ADDR))) {
        fatal_stop("failed printing to stdout: " + describe(ec));
    }
    UpstreamClient client;
    co_return co_await accept_loop(*acceptor, std::move(workers), client);
}

}  // namespace
}  // namespace proxy

int main()
{
    using namespace proxy;
    // A vanished console or peer must show up as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    auto runtime = Runtime::build();
    if (!runtime) {
        write_error_line("Failed building the Runtime: " + diagnostic(runtime.error()));
        return 101;
    }

    asio::io_context main_context(1);
    error_code outcome;
    asio::co_spawn(main_context, run_proxy((*runtime)->context().get_executor()),
                   [&outcome](std::exception_ptr, error_code ec) { outcome = ec; });
    main_context.run();

    (*runtime)->shutdown();
    runtime->reset();  // drops every task still alive, closing its connections
    write_error_line("Error: " + diagnostic(outcome));
    return 1;
}
