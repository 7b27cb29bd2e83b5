#include "render/PixelMemory.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace grel::detail {
namespace {

// The bands of an export's reduced copy and codes, as PixelBlocks cuts them: one after
// another, some larger than a block, each held on after the blocks' owner is gone.
TEST(PixelBlocks, BuffersAreApartAlignedAndOutliveTheirOwner)
{
    const std::vector<std::size_t> counts = {20272, 101360, 1, 80960, 20272, 9 << 20, 63, 20272};
    std::vector<std::shared_ptr<float[]>> buffers;
    {
        PixelBlocks blocks;
        for (std::size_t n : counts)
            buffers.push_back(blocks.take<float>(n));
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto at = reinterpret_cast<std::uintptr_t>(buffers[i].get());
        EXPECT_EQ(at % 64, 0u) << i;
        for (std::size_t j = 0; j < i; ++j) {
            const auto other = reinterpret_cast<std::uintptr_t>(buffers[j].get());
            EXPECT_TRUE(at + counts[i] * sizeof(float) <= other || other + counts[j] * sizeof(float) <= at)
                << i << " overlaps " << j;
        }
        std::fill_n(buffers[i].get(), counts[i], float(i));
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i][0], float(i));
        EXPECT_EQ(buffers[i][counts[i] - 1], float(i));
    }
    // Every holder counted on its own, as the bands' reuse asks.
    EXPECT_EQ(buffers.front().use_count(), 1);
}

// The address sanitizer watches the mapped memory as it watches the heap: a write one
// value past a band of PixelBlocks, past a mapped bitmap, or into a bitmap after it was
// freed (its block kept for reuse) ends the program with its report.
TEST(PixelMemoryDeathTest, TheSanitizerCatchesWritesOutsideTheBuffers)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitized build watches memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t bitmapBytes = std::size_t(9) << 20;
    const auto writeTo = [](void* at) { *static_cast<volatile unsigned char*>(at) = 1; };
    EXPECT_DEATH(
        {
            PixelBlocks blocks;
            const std::shared_ptr<float[]> band = blocks.take<float>(100);
            const std::shared_ptr<float[]> next = blocks.take<float>(100);
            writeTo(band.get() + 99);
            writeTo(band.get() + 100);
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
            void* bitmap = mapPixelMemory(bitmapBytes);
            writeTo(static_cast<char*>(bitmap) + bitmapBytes - 1);
            writeTo(static_cast<char*>(bitmap) + bitmapBytes);
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
            void* bitmap = mapPixelMemory(bitmapBytes);
            unmapPixelMemory(bitmap, bitmapBytes);
            writeTo(bitmap);
        },
        "AddressSanitizer");
    // What is unmapped is usable again by whatever is mapped there next.
    void* bitmap = mapPixelMemory(bitmapBytes);
    unmapPixelMemory(bitmap, bitmapBytes);
    releaseKeptPixelMemory();
    bitmap = mapPixelMemory(bitmapBytes);
    writeTo(static_cast<char*>(bitmap) + bitmapBytes - 1);
    unmapPixelMemory(bitmap, bitmapBytes);
#endif
}

}  // namespace
}  // namespace grel::detail
