#include <gtest/gtest.h>

#include <atomic>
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
    const int height = 3 * (RowStream::rowsKeptBehind(37) + RowStream::decodedAhead);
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
    const int height = 3 * (RowStream::rowsKeptBehind(64) + RowStream::decodedAhead);
    RowStream stream(rowNumbers(64, height), 1);
    stream.beginStreaming();
    std::atomic<int> next{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            std::vector<const std::uint8_t*> rows;
            for (int strip = next++; strip * 16 < height; strip = next++) {
                const int y = strip * 16;
                // A margin above and below, as a blur reads.
                const int top = std::max(0, y - 20);
                const int bottom = std::min(height, y + 36);
                if (!stream.acquire(top, bottom - top, rows) || !rowsAreTheirNumbers(rows, top, 64))
                    ++wrong;
                stream.release(top);
            }
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(stream.failed());
}

}  // namespace
}  // namespace grel::testing
