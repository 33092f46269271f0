#pragma once

// What a client of the load test does once: one request with a random body, checked
// byte by byte against what the echo origin received and sent back, or one tunnel
// whose streams both ways are checked by hash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "load/settings.hpp"
#include "load/wire.hpp"

namespace proxy::load {

// The endpoints a client needs: the proxy, and the origins it asks the proxy for.
struct Targets {
    tcp::endpoint proxy{asio::ip::address_v4::loopback(), PROXY_PORT};
    std::string http;        // the HTTP origin's authority
    std::string echo;        // the tunnels' echo origin
    std::string closes;      // accepts and closes at once
    std::string resets;      // accepts and resets at once
    std::string refused;     // nothing listens there
    // Drops kept connections unannounced; kept apart from the load, whose requests could
    // otherwise meet such a connection in the pool (a POST is then rightly not resent).
    std::string dropping;
};

// A loopback port that nothing listens on: bound, then released.
std::string refused_authority();

enum class Verdict { Ok, Lost, Corrupted };

// How one echoed request goes.
struct Plan {
    std::size_t size = 0;
    bool chunked_request = false;
    bool chunked_reply = false;
    bool fresh = false;  // on a connection of its own
    bool close = false;  // asks for Connection: close
    std::uint64_t seed = 0;
};

// The plan in a few words, for a note.
std::string plan_text(const Plan& plan);

// A plan drawn from the seed: empty, tiny, edge-sized and random bodies, either framing
// each way, one in four on a new connection and half of those asking for the close.
Plan random_plan(std::uint64_t seed, std::size_t max_size);

// The buffers of one client task, made once.
struct ClientBuffers {
    std::vector<char> sent = std::vector<char>(MAX_BODY);
    std::vector<char> received = std::vector<char>(MAX_BODY);
};

struct Reply {
    int status = 0;
    std::string head;
    std::size_t body_size = 0;
    error_code failure;  // set when the reply ended before its framing said
};

// One reply: its head, and its body into out (dropped when out is null).
asio::awaitable<Reply> read_reply(Wire& wire, char* out, std::size_t limit);

// Sends one request with the plan's body through the proxy and checks what comes back.
asio::awaitable<Verdict> echo_exchange(Wire& wire, const std::string& authority, Plan plan, ClientBuffers& buffers,
                                       std::string& note);

// An echo exchange on a new connection, cut off at the limit.
asio::awaitable<Verdict> fresh_echo(tcp::endpoint proxy, std::string authority, Plan plan, ClientBuffers& buffers,
                                    std::string& note);

// A CONNECT tunnel to the echo origin at `target` carrying `bytes` each way, hashed
// both ways; with `early` the first block leaves behind the CONNECT head.
asio::awaitable<Verdict> tunnel_exchange(tcp::endpoint proxy, std::string target, std::uint64_t bytes,
                                         std::uint64_t seed, bool early, std::string& note);

}  // namespace proxy::load
