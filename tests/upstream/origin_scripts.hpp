#pragma once

// Scripted origins that the upstream suites share: one that holds its answers until
// two connections are open, one that answers slowly, and a resolver whose lookups
// after the first are slow.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "support/origin.hpp"

namespace proxy::testing {

// Holds every answer until two connections are open, then names its connection.
inline asio::awaitable<void> hold_until_two(std::shared_ptr<int> accepted, std::shared_ptr<OriginConnection> c)
{
    ++*accepted;
    for (;;) {
        std::string request = co_await c->read_request();
        if (request.empty()) {
            co_return;
        }
        while (*accepted < 2) {
            co_await sleep_for(std::chrono::milliseconds(5));
        }
        co_await sleep_for(std::chrono::milliseconds(30));
        std::string body = "conn " + std::to_string(c->number());
        co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n" + body);
    }
}

// Answers each request after a pause; the first on connection 1 after a longer one.
inline asio::awaitable<void> answer_slowly_once(std::shared_ptr<OriginConnection> c)
{
    for (bool first = true;; first = false) {
        std::string request = co_await c->read_request();
        if (request.empty()) {
            co_return;
        }
        if (first && c->number() == 1) {
            co_await sleep_for(std::chrono::milliseconds(100));
        }
        co_await sleep_for(std::chrono::milliseconds(20));
        co_await c->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nconn " + std::to_string(c->number()));
    }
}

inline asio::awaitable<result<std::vector<tcp::endpoint>>> slow_after_first(std::shared_ptr<int> lookups, tcp::endpoint origin,
                                                                      std::string, std::uint16_t port)
{
    if (++*lookups > 1) {
        co_await sleep_for(std::chrono::milliseconds(300));
    }
    co_return std::vector<tcp::endpoint>{tcp::endpoint(origin.address(), port)};
}

}  // namespace proxy::testing
