#include "common/console_queue.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/test_platform.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;
using namespace std::chrono_literals;

// A console nobody reads until the test says so: a pipe of one page, its reading end
// non-blocking, the writer's end blocking as a real console's is.
struct StalledConsole {
    int read_end = -1;
    int write_end = -1;

    explicit StalledConsole(std::size_t holds = 4096)
    {
        PipeEnds ends = stalled_pipe(holds);
        read_end = ends.read_end;
        write_end = ends.write_end;
    }
    ~StalledConsole()
    {
        close_descriptor(read_end);
        close_descriptor(write_end);
    }
    StalledConsole(const StalledConsole&) = delete;
    StalledConsole& operator=(const StalledConsole&) = delete;

    // Reads exactly `size` bytes, polling.
    asio::awaitable<std::string> read(std::size_t size)
    {
        std::string text;
        char chunk[4096];
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
            long n = read_without_waiting(read_end, chunk, std::min(sizeof chunk, size - text.size()));
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
            } else {
                co_await sleep_for(1ms);
            }
        }
        co_return text;
    }
    // Whatever is there, without waiting.
    std::string read_available()
    {
        std::string text;
        char chunk[4096];
        long n;
        while ((n = read_without_waiting(read_end, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }
};

// Longer than the pipe holds: the writer is stuck in it until the test reads.
std::string blocking_line(char fill) { return std::string(6000, fill) + "\n"; }

asio::awaitable<void> until_taken(const ConsoleQueue& queue, std::size_t left)
{
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (queue.queued() > left && std::chrono::steady_clock::now() < deadline) {
        co_await sleep_for(1ms);
    }
    EXPECT_EQ(queue.queued(), left);
}

// What the console got, compared with what it should have got; a stuck line at the
// front is compared apart, so that a failure shows the short lines only.
void expect_console(const std::string& got, const std::string& expected, std::size_t front)
{
    EXPECT_TRUE(got.substr(0, front) == expected.substr(0, front));
    EXPECT_EQ(got.size() < front ? "" : got.substr(front), expected.substr(front));
}

struct BoundCase {
    std::string_view name;
    std::size_t max_lines, max_bytes;
    std::size_t kept;  // of the short lines pushed behind the second stuck line
};
const BoundCase BOUND_CASES[] = {
    {"line_bound", 8, 1 << 20, 7},
    {"byte_bound", 100, 6001 + 35, 3},
};

// Ten bytes each.
std::string short_line(std::size_t i) { return "line " + std::to_string(1000 + i) + "\n"; }

// A stalled console: pushes return at once, lines past the bound are dropped, and the
// count stands where they would have been, before any line that came after the gap.
asio::awaitable<void> drops_and_counts_past_the_bound()
{
    for (const BoundCase& c : BOUND_CASES) {
        SCOPED_TRACE(c.name);
        StalledConsole console;
        std::mutex lock;
        ConsoleQueue queue(console.write_end, lock, c.max_lines, c.max_bytes);
        queue.push(blocking_line('a'));
        co_await until_taken(queue, 0);
        queue.push(blocking_line('b'));
        for (std::size_t i = 0; i < c.kept + 6; ++i) {
            queue.push(short_line(i));
        }
        EXPECT_EQ(queue.queued(), c.kept + 1);

        // The first stuck line out, the second one stuck in its place: room again, while
        // the lines before the gap still wait.
        expect_console(co_await console.read(6001), blocking_line('a'), 6001);
        co_await until_taken(queue, c.kept);
        queue.push("after the gap\n");

        std::string expected = blocking_line('b');
        for (std::size_t i = 0; i < c.kept; ++i) {
            expected += short_line(i);
        }
        expected += "console: 6 lines dropped\nafter the gap\n";
        expect_console(co_await console.read(expected.size()), expected, 6001);
        queue.flush();
        EXPECT_EQ(console.read_available(), "");
    }
}

TEST(ConsoleQueue, DropsAndCountsPastTheBound)
{
    if (auto reason = platform_gap(Gap::StalledPipe)) {
        GTEST_SKIP() << *reason;
    }
    run_bounded(drops_and_counts_past_the_bound());
}

// Nothing comes after the gap: the count is told once the queue has room again.
asio::awaitable<void> trailing_gap_is_told()
{
    StalledConsole console;
    std::mutex lock;
    ConsoleQueue queue(console.write_end, lock, 2);
    queue.push(blocking_line('a'));
    co_await until_taken(queue, 0);
    for (std::size_t i = 0; i < 5; ++i) {
        queue.push(short_line(i));
    }
    std::string expected = blocking_line('a') + short_line(0) + short_line(1) + "console: 3 lines dropped\n";
    expect_console(co_await console.read(expected.size()), expected, 6001);
    queue.push("later\n");
    queue.flush();
    EXPECT_EQ(console.read_available(), "later\n");
}

TEST(ConsoleQueue, TrailingGapIsTold)
{
    if (auto reason = platform_gap(Gap::StalledPipe)) {
        GTEST_SKIP() << *reason;
    }
    run_bounded(trailing_gap_is_told());
}

// A console that keeps up loses nothing: flush and the end both wait for every line.
asio::awaitable<void> flush_and_end_write_everything()
{
    StalledConsole console(1 << 20);
    std::string expected;
    {
        std::mutex lock;
        ConsoleQueue queue(console.write_end, lock);
        for (std::size_t i = 0; i < 500; ++i) {
            queue.push(short_line(i));
            expected += short_line(i);
        }
        queue.flush();
        EXPECT_EQ(console.read_available(), expected);
        expected.clear();
        for (std::size_t i = 0; i < 500; ++i) {
            queue.push(short_line(i));
            expected += short_line(i);
        }
    }
    EXPECT_EQ(console.read_available(), expected);
    co_return;
}

TEST(ConsoleQueue, FlushAndEndWriteEverything)
{
    if (auto reason = platform_gap(Gap::StalledPipe)) {
        GTEST_SKIP() << *reason;
    }
    run_bounded(flush_and_end_write_everything());
}

}  // namespace
}  // namespace proxy
