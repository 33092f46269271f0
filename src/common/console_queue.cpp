/*
 * Lines pushed by callers wait in a fixed ring until one background thread writes them to a
 * descriptor, so callers do not wait on the write while that thread exists. One mutex guards the
 * ring and its counters and is released during each write, which takes a separate lock supplied by
 * the creator. When the ring or byte budget is full, lines are counted instead of stored, and the
 * count is written where the gap occurred.
 */
#include "common/console_queue.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace proxy {

boost::system::error_code write_whole(int fd, std::string_view text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, boost::system::system_category()};
        }
        // Treated as an error, since retrying without progress could loop forever.
        if (n == 0) {
            return {EIO, boost::system::system_category()};
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// At least one slot is kept, because ring positions are taken modulo the ring's size.
ConsoleQueue::ConsoleQueue(int fd, std::mutex& write_lock, std::size_t max_lines, std::size_t max_bytes)
    : fd_(fd), write_lock_(write_lock), max_bytes_(max_bytes), ring_(max_lines == 0 ? 1 : max_lines)
{
}

ConsoleQueue::~ConsoleQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The mutex is already released here: the thread needs it to drain the ring and end, so
    // joining while holding it would deadlock.
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ConsoleQueue::start()
{
    std::lock_guard lock(mutex_);
    start_locked();
}

void ConsoleQueue::start_locked()
{
    if (!thread_.joinable()) {
        try {
            // On failure thread_ stays unjoinable, so the next push tries again.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
}

void ConsoleQueue::push(std::string text)
{
    {
        std::lock_guard lock(mutex_);
        start_locked();
        if (thread_.joinable()) {
            // One line longer than the byte limit still goes into an empty queue.
            if (count_ == ring_.size() || (count_ > 0 && bytes_ + text.size() > max_bytes_)) {
                ++dropped_;
                return;
            }
            // With 4 slots, head_ 3 and count_ 2, the line goes into slot (3 + 2) % 4 = 1.
            Entry& entry = ring_[(head_ + count_) % ring_.size()];
            // Must come before the move, which empties text.
            bytes_ += text.size();
            entry.text = std::move(text);
            // After 3 drops, the next accepted line carries the 3, so the notice precedes it.
            entry.dropped_before = std::exchange(dropped_, 0);
            ++count_;
            wake_.notify_one();
            return;
        }
    }
    // No thread to be had: the line is not lost, it only costs its caller the wait.
    write_now(text);
}

void ConsoleQueue::flush()
{
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [this] { return !thread_.joinable() || (count_ == 0 && dropped_ == 0 && !writing_); });
}

std::size_t ConsoleQueue::queued() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

void ConsoleQueue::write_now(const std::string& text)
{
    std::lock_guard lock(write_lock_);
    // A console that fails to take a line has nowhere left to report it.
    (void)write_whole(fd_, text);
}

void ConsoleQueue::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return count_ > 0 || dropped_ > 0 || stopping_; });
        // Only stopping_ can have ended the wait here, so queued lines are written before the
        // thread ends.
        if (count_ == 0 && dropped_ == 0) {
            return;
        }
        std::string text;
        std::uint64_t dropped = 0;
        if (count_ > 0) {
            Entry& entry = ring_[head_];
            text = std::move(entry.text);
            entry.text = std::string();
            dropped = std::exchange(entry.dropped_before, 0);
            head_ = (head_ + 1) % ring_.size();
            --count_;
            bytes_ -= text.size();
        } else {
            // Nothing came after the gap: its count is told now.
            dropped = std::exchange(dropped_, 0);
        }
        // Set before unlocking, so flush does not take an empty ring for finished output.
        writing_ = true;
        lock.unlock();
        if (dropped > 0) {
            write_now("console: " + std::to_string(dropped) + " lines dropped\n");
        }
        if (!text.empty()) {
            write_now(text);
        }
        text = std::string();
        lock.lock();
        writing_ = false;
        if (count_ == 0 && dropped_ == 0) {
            progress_.notify_all();
        }
    }
}

}  // namespace proxy
