#pragma once

// Lines bound for one descriptor, written whole and in order by a thread of their
// own, so that a console that does not keep up (a pipe nobody reads) never blocks
// whoever has something to say. The queue is bounded: once it is full, further lines
// are dropped and counted, and when there is room again the line
// "console: N lines dropped" stands where they would have been.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace proxy {

inline constexpr std::size_t CONSOLE_QUEUE_LINES{1024};
inline constexpr std::size_t CONSOLE_QUEUE_BYTES{256 * 1024};

// One write call where the descriptor takes the whole text, retried on short writes.
boost::system::error_code write_whole(int fd, std::string_view text);

class ConsoleQueue {
public:
    // `write_lock` is held for each write, so that a caller writing on the same
    // descriptor itself never interleaves with a queued line.
    ConsoleQueue(int fd, std::mutex& write_lock, std::size_t max_lines = CONSOLE_QUEUE_LINES,
                 std::size_t max_bytes = CONSOLE_QUEUE_BYTES);
    // Writes what is queued, then ends the thread.
    ~ConsoleQueue();
    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;

    // Starts the writer thread now rather than at the first line, which may come when
    // the process is short of resources (out of descriptors, the sanitizers' runtime
    // fails to start a thread properly). Where no thread can be started, lines are
    // written by whoever says them.
    void start();
    // Never waits for the descriptor. The text carries its own line end; no allocation
    // is made but the text's own. Where no thread can be started, the line is written
    // at once instead.
    void push(std::string text);
    // Waits until every line pushed so far, and the count of any dropped, is written
    // (or its write failed).
    void flush();
    // Lines waiting, not counting one being written.
    std::size_t queued() const;

private:
    struct Entry {
        std::string text;
        std::uint64_t dropped_before = 0;
    };

    void start_locked();
    void run();
    void write_now(const std::string& text);

    const int fd_;
    std::mutex& write_lock_;
    const std::size_t max_bytes_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the writer: work or stop
    std::condition_variable progress_;  // flush: the writer went idle
    std::vector<Entry> ring_;
    std::size_t head_ = 0;  // next entry to write
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;  // since the last count was handed on
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace proxy
