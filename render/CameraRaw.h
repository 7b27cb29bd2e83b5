#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

namespace grel::detail {

// Camera RAW files (DNG, CR2, CR3, NEF, ARW, RAF, ORF, RW2 and the others LibRaw
// knows), recognised by their contents rather than their names. Many are TIFF files
// to libvips, which would read the small preview stored in them or the sensor's
// colour mosaic as a grey picture; LibRaw demosaics the sensor data instead.
struct CameraRawFile {
    std::filesystem::path file;
    int width = 0;  // the picture's upright size, before any decoding
    int height = 0;
    // Whether a half-size decode (one pixel per 2 x 2 photosites) gives whole edges: not
    // for Fujifilm's X-Trans mosaic, where LibRaw leaves every third pixel of the first
    // stored column without red and blue.
    bool halvesWhole = true;
    // What the file records of the shot (camera, lens, date, exposure) as an EXIF block,
    // for the export to carry; empty when it records nothing.
    std::string exif;
};
// Nothing when the file is no RAW file LibRaw can open, or claims implausibly many
// pixels.
std::optional<CameraRawFile> cameraRawFile(const std::filesystem::path& file);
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
// fails that read and every later one. With the file's EXIF block, as libvips gives it
// for other formats.
vips::VImage openCameraRaw(const CameraRawFile& raw);

// The same picture reduced so that its longer side is at most `maxPixelSize` (never
// enlarged), decoded now: from the sensor data at half resolution (one pixel per block
// of the colour mosaic) where that is still large enough, then resampled to the size
// the full picture would be reduced to. Never the preview image stored in the file.
// Nothing when the file cannot be decoded whole.
std::optional<vips::VImage> cameraRawThumbnail(const CameraRawFile& raw, int maxPixelSize);

}  // namespace grel::detail
