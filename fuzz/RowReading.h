#pragma once

// What the row readers' fuzz targets share: reading every row as a stream does.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "render/RowStream.h"

namespace grel::fuzz {

// Every row of a picture `height` rows of `rowBytes` from `rows`, in uneven runs of one
// and seven rows, into `pixels`; false when a read fails.
inline bool readInUnevenRuns(detail::RowReader& rows, int height, std::size_t rowBytes, std::vector<std::uint8_t>& pixels)
{
    pixels.resize(rowBytes * std::size_t(height));
    std::vector<std::uint8_t*> table;
    for (int y = 0; y < height;) {
        const int count = std::min(y % 2 ? 7 : 1, height - y);
        table.clear();
        for (int i = 0; i < count; ++i)
            table.push_back(pixels.data() + rowBytes * std::size_t(y + i));
        if (!rows.read(y, count, table.data()))
            return false;
        y += count;
    }
    return true;
}

}  // namespace grel::fuzz
