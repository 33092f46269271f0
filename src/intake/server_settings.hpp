#pragma once

// The limits of every client connection's HTTP/1.1 server side.

#include <cstddef>

#include "http/read_buffer.hpp"

namespace proxy {

inline constexpr std::size_t WRITE_QUEUE_MAX{417792};
inline constexpr std::size_t MAX_HEADER_FIELDS{100};
inline constexpr std::size_t MAX_TARGET_LENGTH{65534};
// What an idle connection reads its next request's first bytes into: most request
// heads fit, and a larger one takes one more read.
inline constexpr std::size_t IDLE_READ_SIZE{512};

}  // namespace proxy
