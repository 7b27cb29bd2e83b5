#pragma once

#include <filesystem>
#include <optional>

#include <vips/vips8>

namespace grel::detail {

// The primary picture of a HEIF file (HEIC, AVIF) decoded now by libheif, with the
// tiles of a grid (as phones store their photos) decoded on `threads` threads at once;
// libvips's loader leaves libheif at its own four. The same pixels as libvips's loader
// gives: RGB at 8 bits, the file's rotation and mirror applied, its ICC profile
// attached. Nothing when the picture has more than 8 bits or alpha (libvips's loader
// reads those its own way), or when libheif cannot decode it.
std::optional<vips::VImage> decodedHeif(const std::filesystem::path& file, int threads);

// The same picture decoded when a render first reads it, for any number of reads in any
// order: `loaded`, libvips's loader's image of the file, with its fields and metadata,
// and libheif's pixels. Nothing where decodedHeif would give nothing before decoding.
std::optional<vips::VImage> lazyHeif(const std::filesystem::path& file, const vips::VImage& loaded, int threads);

}  // namespace grel::detail
