// The entry point: builds the runtime, runs run_proxy on the main thread, and
// turns its end into the exit status.

#include <charconv>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "common/console.hpp"
#include "common/error_text.hpp"
#include "common/platform.hpp"
#include "common/runtime.hpp"
#include "intake/listener.hpp"
#include "handler/handle_request.hpp"

namespace proxy {
namespace {

// LISTEN_ADDR is a literal address and port; it is never looked up by name.
result<tcp::endpoint> listen_endpoint()
{
    std::string_view text = LISTEN_ADDR;
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return make_error_code(asio::error::invalid_argument);
    }
    error_code ec;
    auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    unsigned short port = 0;
    std::string_view port_text = text.substr(colon + 1);
    auto [end, parse_ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec || parse_ec != std::errc() || end != port_text.data() + port_text.size()) {
        return make_error_code(asio::error::invalid_argument);
    }
    return tcp::endpoint(address, port);
}

asio::awaitable<error_code> run_proxy(std::vector<executor> loops)
{
    auto endpoint = listen_endpoint();
    if (!endpoint) {
        co_return endpoint.error();
    }
    auto acceptor = bind_listener(co_await asio::this_coro::executor, *endpoint);
    if (!acceptor) {
        co_return acceptor.error();
    }
    if (auto ec = write_output_line("listening on http://" + std::string(LISTEN_ADDR))) {
        fatal_stop("failed printing to stdout: " + describe(ec));
    }
    UpstreamClient client;
    // Named first: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    RequestService service{std::move(client)};
    co_return co_await accept_loop(*acceptor, std::move(loops), std::move(service));
}

}  // namespace
}  // namespace proxy

// Command-line arguments are ignored.
int main()
{
    using namespace proxy;
    reserve_standard_streams();
    start_error_writer();
    prepare_process();

    auto runtime = Runtime::build();
    if (!runtime) {
        fatal_stop("Failed building the Runtime: " + diagnostic(runtime.error()));
    }

    error_code outcome;
    try {
        outcome = (*runtime)->block_on(run_proxy((*runtime)->worker_loops()));
    } catch (const std::exception& e) {
        fatal_stop(std::string("run_proxy failed: ") + e.what());
    }

    // Every task still alive is dropped, closing its connections, before the outcome is told.
    runtime->reset();
    write_last_error_line("Error: " + diagnostic(outcome));
    return 1;
}
