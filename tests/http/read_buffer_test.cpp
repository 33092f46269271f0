/*
 * Checks how a read buffer grows, reuses consumed space and gives its storage back. The tests
 * write a repeating alphabet through prepare and commit, with a running counter kept by the
 * caller, so bytes lost or moved wrongly show up as a break in the letters. Each body is a
 * coroutine that run_bounded drives to its end.
 */
#include "http/read_buffer.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/read_buffer.hpp"
#include "support/loopback.hpp"

namespace proxy {
namespace {

using namespace proxy::testing;

// Fills the free space with consecutive letters, continuing from `next`.
std::size_t fill(ReadBuffer& buffer, std::size_t& next)
{
    // Commits the whole prepared span, so the next prepare has to compact, grow or return nothing;
    // a result of 0 means the limit is reached.
    auto space = buffer.prepare();
    char* bytes = static_cast<char*>(space.data());
    for (std::size_t i = 0; i < space.size(); ++i) {
        bytes[i] = static_cast<char>('a' + (next++ % 26));
    }
    buffer.commit(space.size());
    return space.size();
}

// `first` is the count of bytes consumed so far. An empty buffer passes, so sizes are checked
// separately.
bool holds_letters_from(const ReadBuffer& buffer, std::size_t first)
{
    std::string_view data = buffer.data();
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != static_cast<char>('a' + ((first + i) % 26))) {
            return false;
        }
    }
    return true;
}

asio::awaitable<void> grows_by_doubling_to_the_limit()
{
    ReadBuffer buffer;
    EXPECT_EQ(buffer.capacity(), 0u);
    std::vector<std::size_t> capacities;
    std::size_t next = 0;
    // A full buffer makes fill return 0 and ends the loop before another capacity is recorded; 20
    // only bounds a buffer that never fills.
    for (int i = 0; i < 20 && fill(buffer, next) > 0; ++i) {
        capacities.push_back(buffer.capacity());
    }
    std::vector<std::size_t> expected = {8192, 16384, 32768, 65536, 131072, 262144, READ_BUFFER_MAX};
    EXPECT_EQ(capacities, expected);
    EXPECT_TRUE(buffer.full());
    EXPECT_EQ(buffer.size(), READ_BUFFER_MAX);
    EXPECT_EQ(buffer.prepare().size(), 0u);
    EXPECT_TRUE(holds_letters_from(buffer, 0));
    co_return;
}

TEST(ReadBuffer, GrowsByDoublingToTheLimit) { run_bounded(grows_by_doubling_to_the_limit()); }

// Consumed space at the front is reused before the storage grows.
asio::awaitable<void> compacts_before_growing()
{
    ReadBuffer buffer;
    std::size_t next = 0;
    fill(buffer, next);
    buffer.consume(8000);
    // The 192 unread bytes leave 8192 - 192 = 8000 free without new storage.
    EXPECT_EQ(buffer.prepare().size(), 8000u);
    EXPECT_EQ(buffer.capacity(), 8192u);
    EXPECT_EQ(buffer.size(), 192u);
    EXPECT_TRUE(holds_letters_from(buffer, 8000));

    // Once the front is full again it grows, keeping the data.
    fill(buffer, next);
    buffer.consume(1);
    EXPECT_EQ(buffer.prepare().size(), 1u);
    // Nothing was written into the prepared byte, so nothing is added; the fill below supplies it.
    buffer.commit(0);
    fill(buffer, next);
    EXPECT_EQ(buffer.prepare().size(), 8192u);
    EXPECT_EQ(buffer.capacity(), 16384u);
    EXPECT_TRUE(holds_letters_from(buffer, 8001));
    co_return;
}

TEST(ReadBuffer, CompactsBeforeGrowing) { run_bounded(compacts_before_growing()); }

// An idle connection holds no storage: released when empty, never while data waits.
asio::awaitable<void> releases_its_storage_only_when_empty()
{
    ReadBuffer buffer;
    std::size_t next = 0;
    for (int i = 0; i < 3; ++i) {
        fill(buffer, next);
    }
    EXPECT_EQ(buffer.capacity(), 32768u);
    // Ten unread bytes are enough to make release keep all 32768.
    buffer.consume(buffer.size() - 10);
    buffer.release();
    EXPECT_EQ(buffer.capacity(), 32768u);
    EXPECT_EQ(buffer.size(), 10u);

    buffer.consume(10);
    EXPECT_TRUE(buffer.empty());
    buffer.release();
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.prepare().size(), READ_BUFFER_INITIAL);

    buffer.commit(5);
    // Taking the content also gives up the storage, with no release call.
    std::string taken = buffer.take_all();
    EXPECT_EQ(taken.size(), 5u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u);
    co_return;
}

TEST(ReadBuffer, ReleasesItsStorageOnlyWhenEmpty) { run_bounded(releases_its_storage_only_when_empty()); }

}  // namespace
}  // namespace proxy
