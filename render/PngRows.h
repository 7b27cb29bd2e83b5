#pragma once

#include <filesystem>
#include <memory>

#include <vips/vips8>

#include "render/RowStream.h"

namespace grel::detail {

// A PNG file decoded top to bottom by libpng itself, straight into its reader's rows.
// libvips's loader decodes with the same library and the same transforms into its own
// strips and keeps a cache of them for a one-pass read, which then copies them again;
// decoding directly keeps none of that in memory. The pixels are the same.
class PngRows final : public RowReader {
public:
    // A reader for `file` as libvips's loader opened it into `loaded`, or nothing where
    // that loader does more than decode row by row (an interlaced file, which it
    // decodes whole into memory first), `loaded` is not that picture, or libpng cannot
    // start on the file. A read fails where the file is damaged (cut short, corrupt
    // data), as libvips's loader does when told to stop at a truncation.
    static std::unique_ptr<PngRows> open(const std::filesystem::path& file, const vips::VImage& loaded);
    ~PngRows() override;

    bool read(int y, int count, std::uint8_t* const* rows) override;

    struct Decoder;

private:
    explicit PngRows(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace grel::detail
