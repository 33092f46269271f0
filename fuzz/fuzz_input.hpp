#pragma once

// How a fuzz input says where to cut the bytes it carries, and how a target reports
// a broken invariant (a message, then abort(), which libFuzzer records as a crash).

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::fuzz {

// The first byte's low three bits give a count of piece sizes that follow, one byte
// each (1 to 64 bytes); the bytes after them are the text. The text is then given
// out in those pieces, and whatever is left in one last piece.
struct CutInput {
    std::vector<std::size_t> pieces;
    std::string_view text;
};

inline CutInput take_cuts(std::string_view data)
{
    CutInput out;
    if (data.empty()) {
        return out;
    }
    std::size_t count = static_cast<unsigned char>(data[0]) & 7u;
    data.remove_prefix(1);
    for (; count > 0 && !data.empty(); --count) {
        out.pieces.push_back((static_cast<unsigned char>(data[0]) & 63u) + 1);
        data.remove_prefix(1);
    }
    out.text = data;
    return out;
}

// Gives out a text's bytes in pieces: each read takes at most the current piece.
class PieceFeed {
public:
    // `every`: pieces of that size throughout (1: byte by byte); 0: the cut's pieces.
    PieceFeed(std::string_view text, std::vector<std::size_t> pieces, std::size_t every = 0)
        : text_(text), pieces_(std::move(pieces)), every_(every)
    {
    }

    // The next bytes that one read takes, at most `room`; empty at the end.
    std::string_view next(std::size_t room)
    {
        if (offered_ == text_.size() || room == 0) {
            return {};
        }
        if (left_in_piece_ == 0) {
            if (every_ != 0) {
                left_in_piece_ = every_;
            } else if (next_piece_ < pieces_.size()) {
                left_in_piece_ = pieces_[next_piece_++];
            } else {
                left_in_piece_ = text_.size() - offered_;
            }
        }
        std::size_t n = std::min({room, left_in_piece_, text_.size() - offered_});
        std::string_view out = text_.substr(offered_, n);
        offered_ += n;
        left_in_piece_ -= n;
        return out;
    }

    std::size_t offered() const { return offered_; }
    bool at_end() const { return offered_ == text_.size(); }

private:
    std::string_view text_;
    std::vector<std::size_t> pieces_;
    std::size_t every_;
    std::size_t next_piece_ = 0;
    std::size_t left_in_piece_ = 0;
    std::size_t offered_ = 0;
};

// The text with every byte outside printable ASCII escaped, for a report.
inline std::string escaped(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

[[noreturn]] inline void broken(std::string_view what, std::string_view input)
{
    std::fprintf(stderr, "invariant broken: %.*s\ninput: %s\n", static_cast<int>(what.size()), what.data(),
                 escaped(input).c_str());
    std::abort();
}

}  // namespace proxy::fuzz
