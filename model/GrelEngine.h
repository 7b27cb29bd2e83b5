#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "record/Adjustments.h"
#include "render/Bitmap.h"
#include "render/Export.h"
#include "render/Geometry.h"
#include "render/Image.h"
#include "render/Loading.h"
#include "render/Renderer.h"

namespace grel {

// The full-resolution rendering of `rect` of the converted photo: `rect` is in the
// photo's bottom-up coordinates (origin bottom-left, y up), `scale` the device pixels
// per photo pixel (applied only below 0.999). The conversion sees the whole photo, so
// the pixels equal the same rectangle of a full export render. Nothing when the
// rectangle has no whole pixel, or when the source could not give all its pixels.
std::optional<BitmapImage> renderRegion(const Image& source, const Adjustments& adjustments, const Rect& rect,
                                        double scale);
// The same rectangle of the photo as it is, in colour, for comparing before and after.
std::optional<BitmapImage> renderOriginalRegion(const Image& source, const Rect& rect, double scale);
// The whole image as it is, unconverted; nothing when it has no whole pixel.
std::optional<BitmapImage> renderOriginalPreview(const Image& source);

// The engine calls the model makes. Every member runs on a pool thread, possibly
// several at once, and gets only copies and immutable images. Tests replace members to count,
// hold back and release computations.
struct GrelEngine {
    std::function<std::optional<Renderer::Thumbnail>(const std::filesystem::path& file, int maxPixelSize)>
        loadThumbnail;
    std::function<std::optional<Image>(const std::filesystem::path& file)> loadFullSource;
    std::function<std::optional<RenderResult>(const Image& source, const Adjustments& adjustments)> renderPreview;
    std::function<std::optional<std::pair<double, double>>(const Image& source, const Adjustments& adjustments,
                                                           double clipFraction)>
        autoLevels;
    std::function<std::optional<BitmapImage>(const Image& source, const Adjustments& adjustments, const Rect& rect,
                                             double scale)>
        renderRegion;
    // The photo is put away: what renderRegion keeps of it for the next region may go.
    // Optional.
    std::function<void()> forgetRegions;
    std::function<std::optional<BitmapImage>(const Image& source, const Rect& rect, double scale)>
        renderOriginalRegion;
    std::function<std::optional<BitmapImage>(const Image& source)> renderOriginalPreview;
    // Throws on failure; what() is the message for the user.
    std::function<void(const std::filesystem::path& source, const Adjustments& adjustments,
                       const std::filesystem::path& destination, FileType type, ExportOptions options)>
        exportImage;

    // The real engine of render/.
    static GrelEngine standard();
};

}  // namespace grel
