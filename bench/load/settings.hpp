#pragma once

// The load test's sizes, limits and options, shared by its parts.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <sys/resource.h>

namespace proxy::load {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

inline constexpr std::uint16_t PROXY_PORT{18000};

inline constexpr std::size_t MAX_BODY{256 * 1024};

inline constexpr std::size_t SMALL_BODY{100};

// Announced by an origin that then breaks off after CUT_SENT bytes.
inline constexpr std::size_t CUT_ANNOUNCED{1 << 20};

inline constexpr std::size_t CUT_SENT{100 * 1024};

inline constexpr std::uint64_t BIG_RESPONSE{std::uint64_t{16} << 20};

inline constexpr std::chrono::milliseconds SLOW_ANSWER{500};

inline constexpr std::size_t WIRE_BUFFER{64 * 1024};

inline constexpr std::size_t STREAM_BLOCK{64 * 1024};

inline constexpr int LOAD_CONCURRENCY{64};

inline constexpr int TUNNEL_CONCURRENCY{16};

inline constexpr int LATENCY_CONNECTIONS{8};

inline constexpr int IDLE_OPENERS{64};

inline constexpr std::chrono::seconds START_LIMIT{20};

inline constexpr std::chrono::seconds EXCHANGE_LIMIT{30};

inline constexpr std::chrono::seconds FAULT_LIMIT{10};

inline constexpr std::chrono::seconds TUNNEL_LIMIT{120};

inline constexpr std::chrono::seconds SETTLE_LIMIT{15};

// A sanitizer build's leak check walks the whole heap at exit.
inline constexpr std::chrono::seconds EXIT_LIMIT{60};

// Low enough to meet in a few hundred connections; soft and hard alike, since the
// proxy raises its soft limit to the hard one.
inline constexpr rlim_t LOW_OPEN_FILES{256};

// Descriptors the proxy may hold at the end beyond its pooled upstream connections:
// a connection whose close is still on its way through a worker's loop.
inline constexpr long DESCRIPTOR_MARGIN{4};

// Time for an origin's unannounced close of a kept connection to reach the proxy.
inline constexpr std::chrono::milliseconds DROP_SETTLE{50};

// Readers of BIG_RESPONSE that read nothing for a while: 256 MiB left unread, of which
// the proxy may hold what its relay of one answer holds, times the readers.
inline constexpr int SLOW_READERS{16};

inline constexpr std::chrono::milliseconds SLOW_READ_PAUSE{1000};

// Growth allowed over a second pass once the allocator's caches and the pool are
// warm: the pass carries 10,000 requests, so a leak of 1 KiB per request exceeds it.
// The sanitizer's quarantine keeps up to 256 MiB of freed memory resident.
inline constexpr long STEADY_GROWTH_KIB{SANITIZED ? 320 * 1024 : 8 * 1024};

inline constexpr long SLOW_READ_GROWTH_KIB{SANITIZED ? 64 * 1024 : 32 * 1024};

struct Options {
    bool quick = false;
    int idle = 10'000;
    int requests = 20'000;
    int tunnels = 200;
    std::uint64_t tunnel_bytes = std::uint64_t{8} << 20;
    int latency_requests = 4'000;
    int fault_rounds = 3;
    std::chrono::seconds deadline{600};
};

}  // namespace proxy::load
