#pragma once

#include <filesystem>
#include <memory>

#include <vips/vips8>

#include "render/RowStream.h"

// libtiff's handle, as tiffio.h declares it.
struct tiff;

namespace grel::detail {

// libtiff's handle on `file` opened with `mode` ("r", or "rm" not to map it), its
// complaints passed over (a failed call says enough); nothing when it cannot be opened.
using TiffFile = std::unique_ptr<::tiff, void (*)(::tiff*)>;
TiffFile openQuietly(const std::filesystem::path& file, const char* mode);

// The first picture of a TIFF file decoded top to bottom by libtiff itself, row by row
// (or row of tiles by row of tiles), straight into its reader's rows. libvips's loader
// decodes with the same library into its own strips or tiles and keeps a cache of
// them for a one-pass read, which then copies them again; decoding directly keeps a
// row (or a row of tiles) in memory at most. The pixels are the same.
class TiffRows final : public RowReader {
public:
    // A reader for `file` as libvips's loader opened it into `loaded`, or nothing where
    // that loader does more than decode and unpack the samples (JPEG or YCbCr data,
    // CMYK, CIELAB, floating-point or signed samples, premultiplied alpha, separate
    // planes, ...), `loaded` is not that picture, or libtiff cannot open the file. A
    // read fails where the file is damaged (cut short, corrupt data), as libvips's
    // loader does. Orientation is not applied.
    static std::unique_ptr<TiffRows> open(const std::filesystem::path& file, const vips::VImage& loaded);
    ~TiffRows() override;

    bool read(int y, int count, std::uint8_t* const* rows) override;

    struct Decoder;

private:
    explicit TiffRows(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace grel::detail
