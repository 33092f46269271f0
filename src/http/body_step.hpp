#pragma once

// One step of reading a message body out of a connection's buffer, the same for
// requests and responses: Beast's parser is given what is buffered, the piece it
// reports is taken, and the bytes it used are consumed. A piece points into the
// buffer and stays valid until the buffer's next prepare().

#include <string_view>

#include <boost/beast/http/error.hpp>

#include "http/read_buffer.hpp"

namespace proxy {

struct BodyStep {
    enum class Kind { Piece, End, NeedMore, Broken };
    Kind kind = Kind::NeedMore;
    std::string_view piece;
};

// `Parser`: a Beast basic_parser whose body callbacks keep the last piece for take_body_piece().
template <class Parser>
BodyStep body_step(Parser& parser, ReadBuffer& buffer)
{
    for (;;) {
        if (parser.is_done()) {
            return {BodyStep::Kind::End, {}};
        }
        if (buffer.empty()) {
            return {};
        }
        boost::system::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(buffer.data().data(), buffer.size()), ec);
        std::string_view piece = parser.take_body_piece();
        if (ec && ec != boost::beast::http::error::need_more) {
            return {BodyStep::Kind::Broken, {}};
        }
        buffer.consume(used);
        if (!piece.empty()) {
            return {BodyStep::Kind::Piece, piece};
        }
        if (used == 0 && !parser.is_done()) {
            return {};
        }
    }
}

}  // namespace proxy
