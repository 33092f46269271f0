#include "http/read_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "http/read_buffer.hpp"

namespace proxy {

bool ReadBuffer::full() const
{
    return size() >= READ_BUFFER_MAX;
}

void ReadBuffer::consume(std::size_t n)
{
    begin_ += std::min(n, size());
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

boost::asio::mutable_buffer ReadBuffer::prepare()
{
    if (!storage_) {
        storage_ = std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL);
        capacity_ = READ_BUFFER_INITIAL;
    }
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
        storage_ = std::move(bigger);
        capacity_ = grown;
    }
    return {storage_.get() + end_, capacity_ - end_};
}

boost::asio::mutable_buffer ReadBuffer::prepare_at_least(std::size_t capacity)
{
    capacity = std::min(capacity, READ_BUFFER_MAX);
    if (capacity_ < capacity) {
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (!empty()) {
            std::memcpy(bigger.get(), storage_.get() + begin_, size());
        }
        end_ -= begin_;
        begin_ = 0;
        storage_ = std::move(bigger);
        capacity_ = capacity;
    }
    return prepare();
}

void ReadBuffer::release()
{
    if (empty()) {
        storage_.reset();
        capacity_ = begin_ = end_ = 0;
    }
}

std::string ReadBuffer::take_all()
{
    std::string bytes(data());
    begin_ = end_ = 0;
    release();
    return bytes;
}

}  // namespace proxy
