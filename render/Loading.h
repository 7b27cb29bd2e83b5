#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "render/Damage.h"
#include "render/Image.h"

namespace grel::Renderer {

// The longest side, in pixels, of the preview source.
inline constexpr int previewMaxPixelSize = 1600;

// The first image of the file, upright, reduced so that its longer side is at most
// `maxPixelSize` (never enlarged), decoded into memory now. Nothing when the file
// cannot be read as an image.
std::optional<Image> loadThumbnail(const std::filesystem::path& file, int maxPixelSize);

// loadThumbnail's image, and what is wrong with the file when it is damaged: the
// image then holds what could be decoded, the rest as the decoder filled it.
struct Thumbnail {
    Image image;
    std::optional<Damage> damage;
};
std::optional<Thumbnail> loadCheckedThumbnail(const std::filesystem::path& file, int maxPixelSize);

// The first image of the file at full resolution, upright; decoding waits for a
// render. Nothing when the file cannot be read as an image.
std::optional<Image> loadFullSource(const std::filesystem::path& file);

// What loadFullSource wraps: the file opened lazily by libvips, upright, with the
// file's metadata (EXIF, IPTC, ...) that the writers carry over. Nothing when the
// file cannot be read as an image. Random access unless `sequential` (top to bottom,
// decoded as it is read: for a single pass over the whole picture). A `strict` decode
// fails where the file is damaged (a file cut short), instead of going on with grey.
std::optional<vips::VImage> openFullSource(const std::filesystem::path& file, bool sequential = false,
                                           bool strict = false);

// `upright`, opened from `file` by openFullSource, as a recipe's source that can have
// the file's decoder make reduced copies of it (JPEG). loadFullSource's result. A
// `streamed` source (of a file opened for sequential reading) is decoded ahead of its
// readers, top to bottom, from now on; damage that its own decoder meets on the way is
// noted in `damage` when given. A source that `stopsAtDamage` (opened strict) may fail
// there instead, as libvips's decoders do.
Image fullSourceImage(const std::filesystem::path& file, const vips::VImage& upright, bool streamed = false,
                      std::shared_ptr<detail::DamageLog> damage = nullptr, bool stopsAtDamage = false);

}  // namespace grel::Renderer
