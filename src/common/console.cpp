#include "common/console.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

namespace proxy {
namespace {

std::mutex output_lock;
std::mutex error_lock;

// One write call per line where the stream allows it, retried on short writes.
boost::system::error_code write_all(int fd, const std::string& text)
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
        if (n == 0) {
            return {EIO, boost::system::system_category()};
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::string with_line_end(std::string_view line)
{
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    return text;
}

}  // namespace

boost::system::error_code write_output_line(std::string_view line)
{
    std::string text = with_line_end(line);
    std::lock_guard lock(output_lock);
    return write_all(STDOUT_FILENO, text);
}

void write_error_line(std::string_view line)
{
    std::string text = with_line_end(line);
    std::lock_guard lock(error_lock);
    (void)write_all(STDERR_FILENO, text);
}

void fatal_stop(std::string_view message)
{
    write_error_line("fatal error on the main thread: " + std::string(message));
    std::_Exit(101);
}

}  // namespace proxy
