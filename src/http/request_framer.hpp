#pragma once

// How a request body goes on the wire to the origin: framed as the client framed
// it, by its length or in chunks. The buffers it makes point at the piece and at a
// chunk line the caller keeps; nothing is allocated per piece.

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/buffer.hpp>

#include "http/chunk_line.hpp"

namespace proxy {

enum class RequestFraming { None, Length, Chunked };

class RequestFramer {
public:
    RequestFramer(RequestFraming framing, std::optional<std::uint64_t> length)
        : framing_(framing), remaining_(length.value_or(0)), ended_(framing == RequestFraming::None)
    {
    }

    // The buffers that carry `piece` into `out` (at least 3 free), the body's end
    // when `piece` is empty; how many were written.
    std::size_t frame(boost::asio::const_buffer piece, std::optional<ChunkLine>& line,
                      std::span<boost::asio::const_buffer> out)
    {
        std::size_t count = 0;
        if (ended_) {
            return 0;
        }
        if (framing_ == RequestFraming::Chunked) {
            if (piece.size() == 0) {
                out[count++] = boost::asio::buffer(LAST_CHUNK);
                ended_ = true;
                return count;
            }
            line.emplace(piece.size());
            out[count++] = line->buffer();
            out[count++] = piece;
            out[count++] = boost::asio::buffer(CRLF);
            return count;
        }
        if (piece.size() > remaining_) {
            piece = boost::asio::buffer(piece, static_cast<std::size_t>(remaining_));
        }
        remaining_ -= piece.size();
        ended_ = remaining_ == 0 || piece.size() == 0;
        if (piece.size() > 0) {
            out[count++] = piece;
        }
        return count;
    }

    bool ended() const { return ended_; }
    bool chunked() const { return framing_ == RequestFraming::Chunked; }

private:
    RequestFraming framing_;
    std::uint64_t remaining_;
    bool ended_;
};

}  // namespace proxy
