#pragma once

// The chunked coding's framing as written: a chunk's size line, the line end
// after its data, and the last chunk. Nothing is allocated per chunk.

#include <array>
#include <cstddef>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace proxy {

inline constexpr std::string_view LAST_CHUNK{"0\r\n\r\n"};
inline constexpr std::string_view CRLF{"\r\n"};

// "1a2b\r\n" into a fixed array: nothing is allocated per chunk.
struct ChunkLine {
    std::array<char, 20> text;
    std::size_t size = 0;

    explicit ChunkLine(std::size_t length)
    {
        static constexpr char DIGITS[] = "0123456789abcdef";
        char reversed[16];
        std::size_t n = 0;
        do {
            reversed[n++] = DIGITS[length & 0xf];
            length >>= 4;
        } while (length != 0);
        while (n > 0) {
            text[size++] = reversed[--n];
        }
        text[size++] = '\r';
        text[size++] = '\n';
    }

    boost::asio::const_buffer buffer() const { return boost::asio::buffer(text.data(), size); }
};

}  // namespace proxy
