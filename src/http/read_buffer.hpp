#pragma once

// A connection's input buffer. It holds no storage while empty, starts at
// READ_BUFFER_INITIAL and grows to at most READ_BUFFER_MAX. Views into the data
// stay valid until the next prepare(), which may move it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

namespace proxy {

// The same for client and upstream connections.
inline constexpr std::size_t READ_BUFFER_INITIAL{8192};
inline constexpr std::size_t READ_BUFFER_MAX{417792};
// The buffer a body is read into once it keeps filling the initial one: large steps
// for large bodies, the small buffer for everything else.
inline constexpr std::size_t BODY_READ_SIZE{64 * 1024};

class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(ReadBuffer&&) noexcept = default;
    ReadBuffer& operator=(ReadBuffer&&) = delete;
    ~ReadBuffer();

    std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    bool full() const;
    // The storage held, 0 when released.
    std::size_t capacity() const { return capacity_; }

    void consume(std::size_t n);
    // Free space behind the data, made by compacting or growing; empty when full().
    boost::asio::mutable_buffer prepare();
    // As prepare(), but first grows the storage to at least `capacity` (at most
    // READ_BUFFER_MAX), for a stream that keeps filling whatever it is given.
    boost::asio::mutable_buffer prepare_at_least(std::size_t capacity);
    void commit(std::size_t n) { end_ += n; }
    // Gives the storage back; only when the buffer is empty.
    void release();
    std::string take_all();

private:
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace proxy
