#pragma once

// The bytes the load test sends: made from a seed, and hashed however they are cut.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace proxy::load {

// splitmix64: the bytes of every body and stream come from a seed, so a run can be
// repeated and a sender can make any amount without keeping it.
struct Random {
    std::uint64_t state;

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    void fill(char* out, std::size_t n)
    {
        for (; n >= 8; n -= 8, out += 8) {
            std::uint64_t word = next();
            std::memcpy(out, &word, 8);
        }
        if (n > 0) {
            std::uint64_t word = next();
            std::memcpy(out, &word, n);
        }
    }
};

// A hash of a byte stream that does not depend on how the stream was cut into
// pieces: words are mixed eight bytes at a time, a partial word waits for the next piece.
class StreamHash {
public:
    void update(const char* data, std::size_t n)
    {
        length_ += n;
        while (carried_ > 0 && carried_ < 8 && n > 0) {
            carry_[carried_++] = *data++;
            --n;
        }
        if (carried_ == 8) {
            mix(word_of(carry_));
            carried_ = 0;
        }
        for (; n >= 8; n -= 8, data += 8) {
            mix(word_of(data));
        }
        std::memcpy(carry_, data, n);
        carried_ = n;
    }
    std::uint64_t value() const
    {
        StreamHash last = *this;
        if (last.carried_ > 0) {
            std::memset(last.carry_ + last.carried_, 0, 8 - last.carried_);
            last.mix(word_of(last.carry_));
        }
        last.mix(length_);
        return last.h_;
    }
    std::uint64_t length() const { return length_; }

private:
    static std::uint64_t word_of(const char* bytes)
    {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        return word;
    }
    void mix(std::uint64_t word)
    {
        h_ = (h_ ^ word) * 0x100000001b3;
        h_ ^= h_ >> 29;
    }

    std::uint64_t h_ = 0xcbf29ce484222325;
    std::uint64_t length_ = 0;
    char carry_[8] = {};
    std::size_t carried_ = 0;
};

std::uint64_t hash_of(const char* data, std::size_t n);

std::string hex(std::uint64_t value);

}  // namespace proxy::load
