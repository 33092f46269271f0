#pragma once

// A few emptied containers of one kind kept per thread, so that the next message's
// head takes one with its room already allocated. Bounded: beyond `N` they are freed.

#include <array>
#include <cstddef>
#include <utility>

#include "common/recycled.hpp"

namespace proxy {

template <class T, std::size_t N>
class SpareList {
public:
    // An emptied container with room, if one is kept.
    bool take(T& into)
    {
        if (count_ == 0) {
            return false;
        }
        into = std::move(items_[--count_]);
        return true;
    }

    void give(T&& item)
    {
        if (RECYCLING && count_ < N) {
            item.clear();
            items_[count_++] = std::move(item);
        }
    }

private:
    std::array<T, N> items_{};
    std::size_t count_ = 0;
};

}  // namespace proxy
