/*
 * Holds received bytes between begin_ and end_ in one block that is allocated on demand, grows up
 * to READ_BUFFER_MAX and returns to the thread's spare list when it has the initial size. A reader
 * calls prepare for free room at the tail, and consume advances the front. prepare,
 * prepare_at_least and release may move or give up the block, which ends views into it.
 */
#include "http/read_buffer.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>

#include "http/read_buffer.hpp"

namespace proxy {
namespace {

// Blocks of the initial size given back on this thread. An idle connection holds no
// buffer, and its next request takes one from here rather than from the allocator;
// the count bounds what a thread keeps.
struct SpareBlocks {
    std::array<std::unique_ptr<char[]>, 32> blocks;
    std::size_t count = 0;
};
thread_local SpareBlocks spare_blocks;

std::unique_ptr<char[]> initial_block()
{
    SpareBlocks& spare = spare_blocks;
    if (spare.count > 0) {
        return std::move(spare.blocks[--spare.count]);
    }
    return std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL);
}

void give_back(std::unique_ptr<char[]> block, std::size_t capacity)
{
    SpareBlocks& spare = spare_blocks;
    // A block that is refused here is freed when the parameter goes out of scope.
    if (block && capacity == READ_BUFFER_INITIAL && spare.count < spare.blocks.size()) {
        spare.blocks[spare.count++] = std::move(block);
    }
}

}  // namespace

ReadBuffer::~ReadBuffer()
{
    give_back(std::move(storage_), capacity_);
}

bool ReadBuffer::full() const
{
    return size() >= READ_BUFFER_MAX;
}

void ReadBuffer::consume(std::size_t n)
{
    begin_ += std::min(n, size());
    // Resetting the offsets gives the next prepare the whole block without a move. The bytes
    // themselves stay in place, which lets body_step return a piece it has already consumed.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

boost::asio::mutable_buffer ReadBuffer::prepare()
{
    if (!storage_) {
        storage_ = initial_block();
        capacity_ = READ_BUFFER_INITIAL;
    }
    // Bytes are moved only when the tail has no room. That frees space, so the growth below is for
    // a block that is full from its first byte.
    if (end_ == capacity_ && begin_ > 0) {
        std::memmove(storage_.get(), storage_.get() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_ && capacity_ < READ_BUFFER_MAX) {
        std::size_t grown = std::min(capacity_ * 2, READ_BUFFER_MAX);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), storage_.get() + begin_, size());
        end_ -= begin_;
        begin_ = 0;
        // capacity_ must still be the old block's size here, since give_back decides by it; it is
        // updated afterwards.
        give_back(std::exchange(storage_, std::move(bigger)), capacity_);
        capacity_ = grown;
    }
    // With READ_BUFFER_MAX unconsumed bytes this is an empty buffer, so callers need to check
    // full() before reading.
    return {storage_.get() + end_, capacity_ - end_};
}

boost::asio::mutable_buffer ReadBuffer::prepare_at_least(std::size_t capacity)
{
    capacity = std::min(capacity, READ_BUFFER_MAX);
    // The capacity is the size of the whole block, not of the free room. Without storage yet, this
    // skips the initial block and allocates the requested size at once.
    if (capacity_ < capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (!empty()) {
            std::memcpy(bigger.get(), storage_.get() + begin_, size());
        }
        end_ -= begin_;
        begin_ = 0;
        give_back(std::exchange(storage_, std::move(bigger)), capacity_);
        capacity_ = capacity;
    }
    return prepare();
}

void ReadBuffer::release()
{
    if (empty()) {
        give_back(std::move(storage_), capacity_);
        storage_.reset();
        capacity_ = begin_ = end_ = 0;
    }
}

std::string ReadBuffer::take_all()
{
    // The copy must come first, because release gives the block away. Zeroing the offsets makes
    // the buffer empty, without which release would do nothing.
    std::string bytes(data());
    begin_ = end_ = 0;
    release();
    return bytes;
}

}  // namespace proxy
