#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <vips/vips8>

#include "render/Damage.h"
#include "render/RowStream.h"

namespace grel::detail {

// A JPEG file decoded top to bottom by libjpeg itself, straight into its reader's rows.
// libvips's loader decodes with the same library and the same settings, one row at a
// time into its own strips, which a one-pass reader then copies again: decoding
// directly takes about a fifth less time for a large photo. The pixels are the same.
class JpegRows final : public RowReader {
public:
    // A reader for `file` as libvips's loader opened it into `loaded` (reduced `shrink`
    // times by the decoder, the partial blocks at the right and bottom cut off), or
    // nothing where that loader does more than decode (CMYK) or `loaded` is not that
    // picture, or libjpeg cannot start on the file. Orientation is not applied.
    // Damage met on the way (a file cut short, corrupt data) is decoded through, as
    // libvips's loader does by default, and noted in `damage` when given.
    static std::unique_ptr<JpegRows> open(const std::filesystem::path& file, int shrink,
                                          const vips::VImage& loaded, std::shared_ptr<DamageLog> damage = nullptr);
    ~JpegRows() override;

    bool read(int y, int count, std::uint8_t* const* rows) override;

    // The whole of that picture decoded into memory, or nothing where `open` gives no
    // reader or the decoder fails. Fields as `loaded`'s; no metadata.
    static std::optional<vips::VImage> decodeInMemory(const std::filesystem::path& file, int shrink,
                                                      const vips::VImage& loaded,
                                                      std::shared_ptr<DamageLog> damage = nullptr);

    struct Decoder;

private:
    explicit JpegRows(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace grel::detail
