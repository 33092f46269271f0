#pragma once

// Storage that every exchange makes and drops again (its parsers, its response
// body), kept per thread for the next exchange instead of going back to malloc. A
// class takes part by deriving from Recycled<itself>; `new` and `delete` of it then
// use the thread's spare blocks, up to RECYCLED_SPARES of them, and malloc beyond.
// A block freed on another thread joins that thread's spares: they are all alike.

#include <array>
#include <cstddef>
#include <new>

namespace proxy {

inline constexpr std::size_t RECYCLED_SPARES{64};

// Under AddressSanitizer every object gets a block of its own, so that a use after
// its end is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RECYCLING{false};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool RECYCLING{false};
#else
inline constexpr bool RECYCLING{true};
#endif
#else
inline constexpr bool RECYCLING{true};
#endif

template <class T>
class Recycled {
public:
    static void* operator new(std::size_t size)
    {
        Spares& spares = thread_spares();
        if (RECYCLING && size == sizeof(T) && spares.count > 0) {
            return spares.blocks[--spares.count];
        }
        return ::operator new(size);
    }

    static void operator delete(void* block, std::size_t size)
    {
        Spares& spares = thread_spares();
        if (RECYCLING && size == sizeof(T) && spares.count < spares.blocks.size()) {
            spares.blocks[spares.count++] = block;
            return;
        }
        ::operator delete(block);
    }

private:
    struct Spares {
        std::array<void*, RECYCLED_SPARES> blocks{};
        std::size_t count = 0;

        Spares() = default;
        Spares(const Spares&) = delete;
        Spares& operator=(const Spares&) = delete;
        ~Spares()
        {
            while (count > 0) {
                ::operator delete(blocks[--count]);
            }
        }
    };

    // Inside a function: MinGW defines a thread-local static member of a template
    // once per file that uses it, and its linker then refuses the copies.
    static Spares& thread_spares()
    {
        thread_local Spares spares;
        return spares;
    }
};

}  // namespace proxy
