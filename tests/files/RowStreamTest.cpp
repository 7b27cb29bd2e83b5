#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "render/RowStream.h"
#include "render/Vips.h"

namespace grel::testing {
namespace {

using detail::RowStream;

// A lazily computed picture whose every byte is its row number, modulo 256.
vips::VImage rowNumbers(int width, int height)
{
    ensureVipsStarted();
    return (vips::VImage::xyz(width, height)[1] % 256).cast(VIPS_FORMAT_UCHAR);
}

bool rowsAreTheirNumbers(const std::vector<const std::uint8_t*>& rows, int first, int width)
{
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int x = 0; x < width; ++x)
            if (rows[i][x] != std::uint8_t((first + int(i)) % 256))
                return false;
    return true;
}

TEST(RowStream, KeepsEveryRowUntilStreamingThenRecyclesWhatIsFarBehind)
{
    ensureVipsStarted();  // the rows kept depend on libvips's thread count
    const int height = 3 * (RowStream::rowsKeptBehind(37) + RowStream::rowsDecodedAhead(37));
    RowStream stream(rowNumbers(37, height), 1);
    std::vector<const std::uint8_t*> rows;

    // A first pass over the whole picture, then the strips from the top again.
    for (int y = 0; y < height; y += 500) {
        ASSERT_TRUE(stream.acquire(y, std::min(500, height - y), rows));
        EXPECT_TRUE(rowsAreTheirNumbers(rows, y, 37));
        stream.release(y);
    }
    stream.beginStreaming();
    for (int y = 0; y < height; y += 16) {
        ASSERT_TRUE(stream.acquire(y, std::min(16, height - y), rows)) << y;
        ASSERT_TRUE(rowsAreTheirNumbers(rows, y, 37)) << y;
        stream.release(y);
    }
    EXPECT_FALSE(stream.failed());

    // Rows from the top are gone by now: asking again is refused and remembered.
    EXPECT_FALSE(stream.acquire(0, 16, rows));
    EXPECT_TRUE(stream.failed());
    // Rows outside the picture are no read at all.
    EXPECT_FALSE(stream.acquire(height - 1, 2, rows));
}

TEST(RowStream, ReadersOnSeveralThreadsEachGetTheirRowsWhileTheyHoldThem)
{
    ensureVipsStarted();
    const int height = 3 * (RowStream::rowsKeptBehind(64) + RowStream::rowsDecodedAhead(64));
    RowStream stream(rowNumbers(64, height), 1);
    stream.beginStreaming();
    int next = 0;
    std::atomic<int> wrong{0};
    // As libvips's workers fill a writer's two buffers in turn, no reader starts a strip
    // more than the rows kept behind (less a band and the margins) below the lowest strip
    // still being read, however the threads are scheduled.
    const int spread = RowStream::rowsKeptBehind(64) - RowStream::bandRows - 56;
    std::mutex lock;
    std::condition_variable moved;
    std::multiset<int> reading;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            std::vector<const std::uint8_t*> rows;
            for (;;) {
                int y = 0;
                {
                    // The strip is taken and counted as being read in one step.
                    std::unique_lock<std::mutex> hold(lock);
                    moved.wait(hold, [&] { return reading.empty() || next * 16 - *reading.begin() <= spread; });
                    y = 16 * next++;
                    if (y >= height)
                        break;
                    reading.insert(y);
                }
                // A margin above and below, as a blur reads.
                const int top = std::max(0, y - 20);
                const int bottom = std::min(height, y + 36);
                if (!stream.acquire(top, bottom - top, rows) || !rowsAreTheirNumbers(rows, top, 64))
                    ++wrong;
                stream.release(top);
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    reading.erase(reading.find(y));
                }
                moved.notify_all();
            }
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(stream.failed());
}

}  // namespace
}  // namespace grel::testing
