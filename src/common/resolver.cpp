/*
 * Turns a host name into stream endpoints by running the blocking getaddrinfo call as a job on the
 * blocking pool. The awaiting coroutine gets either the endpoints or an error, which is in the
 * resolver's own category unless the platform maps the status to a system error.
 */
#include "common/resolver.hpp"

#include <cstring>

// getaddrinfo's declarations: <netdb.h> on POSIX, <ws2tcpip.h> on Windows.
#include <boost/asio/detail/socket_types.hpp>

#include "common/blocking_pool.hpp"
#include "common/platform.hpp"

namespace proxy {
namespace {

class ResolverCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int value) const override
    {
        return std::string("failed to lookup address information: ") + ::gai_strerror(value);
    }
};

result<std::vector<tcp::endpoint>> lookup(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the port is filled in below. On failure there is no list to free,
    // which lets the error paths return directly.
    int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (auto system = system_lookup_error(status)) {
        return *system;
    }
    if (status != 0) {
        return error_code(status, resolver_category());
    }
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
            continue;
        }
        tcp::endpoint endpoint;
        // The family check above ensures the address fits the endpoint. The port must be set after
        // this copy, which overwrites the whole address, port included.
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.port(port);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return endpoints;
}

}  // namespace

const boost::system::error_category& resolver_category()
{
    // One shared instance, because error codes compare categories by address.
    static const ResolverCategory category;
    return category;
}

asio::awaitable<result<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::uint16_t port)
{
    auto job = [host = std::move(host), port] { return lookup(host, port); };
    co_return co_await run_blocking<std::vector<tcp::endpoint>>(std::move(job));
}

}  // namespace proxy
