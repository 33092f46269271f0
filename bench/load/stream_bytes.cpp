/*
 * Hashes one whole buffer, and writes hash values as fixed-width hex.
 */
#include "load/stream_bytes.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace proxy::load {

std::uint64_t hash_of(const char* data, std::size_t n)
{
    StreamHash hash;
    hash.update(data, n);
    return hash.value();
}

std::string hex(std::uint64_t value)
{
    // Sixteen digits and the terminator take 17 bytes; 255 gives 00000000000000ff.
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace proxy::load
