#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include <vips/vips8>

namespace grel::detail {

// Camera RAW files (DNG, CR2, CR3, NEF, ARW, RAF, ORF, RW2 and the others LibRaw
// knows), recognised by their contents rather than their names. Many are TIFF files
// to libvips, which would read the small preview stored in them or the sensor's
// colour mosaic as a grey picture; LibRaw demosaics the sensor data instead.
bool isCameraRaw(const std::filesystem::path& file);

// The file-name extensions (lower case, without the dot) of the camera RAW formats
// that cameras write and LibRaw reads, for file choosers; the files themselves are
// recognised by their contents.
inline constexpr std::array<std::string_view, 24> cameraRawExtensions = {
    "3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "iiq", "k25", "kdc", "mef",
    "mos", "mrw", "nef", "nrw", "orf", "pef", "raf", "rw2", "rwl", "sr2", "srf", "srw"};

// The demosaiced picture of a camera RAW file, upright (the file's flip applied), with
// the camera's white balance, in sRGB, 16 bits per component (RGB). Decoding waits for
// the first read of any pixel, then decodes the whole picture once; a failed decode
// fails that read and every later one. Nothing when the file is no RAW LibRaw can open
// or claims implausibly many pixels.
std::optional<vips::VImage> openCameraRaw(const std::filesystem::path& file);

// The same picture reduced so that its longer side is at most `maxPixelSize` (never
// enlarged), decoded now: from the sensor data at half resolution (one pixel per block
// of the colour mosaic) where that is still large enough, then resampled to the size
// the full picture would be reduced to. Never the preview image stored in the file.
std::optional<vips::VImage> cameraRawThumbnail(const std::filesystem::path& file, int maxPixelSize);

}  // namespace grel::detail
