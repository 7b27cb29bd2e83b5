#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "render/RowStream.h"

namespace grel::testing {

// Every row of a picture like `like` from `rows`, read in uneven runs as the stream's
// bands are cut; nothing when a read fails.
inline std::vector<std::uint8_t> decodedDirectly(detail::RowReader& rows, const vips::VImage& like)
{
    const std::size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(like.get_image());
    std::vector<std::uint8_t> bytes(rowBytes * like.height());
    std::vector<std::uint8_t*> table;
    for (int y = 0; y < like.height();) {
        const int count = std::min(y % 2 ? 5 : 64, like.height() - y);
        table.clear();
        for (int i = 0; i < count; ++i)
            table.push_back(bytes.data() + rowBytes * (y + i));
        if (!rows.read(y, count, table.data()))
            return {};
        y += count;
    }
    return bytes;
}

// Rows are read in order, once, and never past the picture's end.
inline void expectRowsReadInOrderOnce(detail::RowReader& rows, const vips::VImage& like)
{
    std::vector<std::uint8_t> row(VIPS_IMAGE_SIZEOF_LINE(like.get_image()));
    std::uint8_t* table[] = {row.data()};
    EXPECT_FALSE(rows.read(1, 1, table));
    EXPECT_TRUE(rows.read(0, 1, table));
    EXPECT_FALSE(rows.read(0, 1, table));
    EXPECT_FALSE(rows.read(1, like.height(), table));
}

}  // namespace grel::testing
