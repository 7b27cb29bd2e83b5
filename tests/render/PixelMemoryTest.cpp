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

}  // namespace
}  // namespace grel::detail
