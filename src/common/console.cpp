#include "common/console.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

#include "common/console_queue.hpp"
#include "common/platform.hpp"

namespace proxy {
namespace {

std::mutex output_lock;
std::mutex error_lock;
std::atomic<bool> output_closed{false};

ConsoleQueue& error_queue()
{
    // Never destroyed: a thread may still have a line to say while the process ends.
    // Lines still queued at a normal exit are written out first.
    static ConsoleQueue* queue = [] {
        auto* made = new ConsoleQueue(STDERR_FILENO, error_lock);
        std::atexit([] { error_queue().flush(); });
        return made;
    }();
    return *queue;
}

std::string with_line_end(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    return text;
}

// The place of a call as "src/common/x.cpp:12", without the build machine's folders.
std::string place_of(std::string_view file, int line)
{
    if (std::size_t src = file.rfind("/src/"); src != std::string_view::npos) {
        file.remove_prefix(src + 1);
    }
    return std::string(file) + ":" + std::to_string(line);
}

}  // namespace

void start_error_writer()
{
    error_queue().start();
}

void reserve_standard_streams()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!descriptor_closed(fd)) {
            continue;
        }
        // The lowest free number is taken, and the lower streams are open by now.
        int null = open_null_device();
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        if (fd == STDOUT_FILENO) {
            output_closed = true;
        }
    }
}

boost::system::error_code write_output_line(std::string_view line)
{
    if (output_closed) {
        return {EBADF, boost::system::system_category()};
    }
    std::string text = with_line_end(line);
    std::lock_guard lock(output_lock);
    return write_whole(STDOUT_FILENO, text);
}

void write_error_line(std::string_view line)
{
    error_queue().push(with_line_end(line));
}

void flush_error_lines()
{
    error_queue().flush();
}

void write_last_error_line(std::string_view line)
{
    std::string text = with_line_end(line);
    error_queue().flush();
    std::lock_guard lock(error_lock);
    (void)write_whole(STDERR_FILENO, text);
}

void report_task_failure(std::exception_ptr failure)
{
    if (!failure) {
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        write_error_line(std::string("task failed: ") + e.what());
    } catch (...) {
        write_error_line("task failed: unknown failure");
    }
}

void fatal_stop(std::string_view message, const char* file, int line)
{
    write_last_error_line("fatal error on the main thread at " + place_of(file, line) + ": " + std::string(message));
    std::_Exit(101);
}

}  // namespace proxy
