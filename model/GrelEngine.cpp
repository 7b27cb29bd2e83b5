#include "model/GrelEngine.h"

#include <memory>
#include <mutex>
#include <optional>

#include "render/Loading.h"

namespace grel {

namespace {
// At or above this scale the region is rendered at full resolution.
constexpr double fullResolutionScale = 0.999;
}

namespace {

// `rect` (bottom-up) of `picture`, an image of the photo with its extent at (0, 0).
std::optional<BitmapImage> renderRectOf(const Image& source, const Image& picture, const Rect& rect, double scale)
{
    // The request is bottom-up; the engine's images are top-down.
    const double photoHeight = picture.extent().height;
    const Rect topDown{rect.x, photoHeight - rect.y - rect.height, rect.width, rect.height};
    Image region = picture.cropped(topDown).translated(-topDown.x, -topDown.y);
    if (scale < fullResolutionScale)
        region = region.scaled(scale);
    auto bitmap = Renderer::renderBitmap(region);
    // Pixels the file could no longer give came out black: not a picture of the photo.
    if (!bitmap || source.sourceReadFailed())
        return std::nullopt;
    return Renderer::makeImage(std::move(*bitmap));
}

// The conversion of the last region's photo and record, kept for the next region of the
// same (a pan at 1:1, a zoom): the reduced copy of the whole photo that the wide blurs
// read, and the codes of the point pass (a small photo's whole, a large one's for the
// rows of its first region), are then computed once instead of for every region (24 MP,
// full chain: 116 ms a region with a new conversion, 60 ms with the same one).
class RegionConversions {
public:
    Image conversionOf(const Image& source, const Adjustments& adjustments)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!conversion_ || source_ != source.node() || !(adjustments_ == adjustments)) {
            conversion_ = Renderer::applyAdjustments(source, adjustments);
            source_ = source.node();
            adjustments_ = adjustments;
        }
        return *conversion_;
    }
    void forget()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        conversion_.reset();
        source_.reset();
    }

private:
    std::mutex lock_;
    std::shared_ptr<const detail::ImageNode> source_;
    Adjustments adjustments_;
    std::optional<Image> conversion_;
};

Image atOrigin(const Image& image)
{
    const Rect extent = image.extent();
    return image.translated(-extent.x, -extent.y);
}

}  // namespace

std::optional<BitmapImage> renderRegion(const Image& source, const Adjustments& adjustments, const Rect& rect,
                                        double scale)
{
    return renderRectOf(source, Renderer::applyAdjustments(source, adjustments), rect, scale);
}

std::optional<BitmapImage> renderOriginalRegion(const Image& source, const Rect& rect, double scale)
{
    return renderRectOf(source, atOrigin(source), rect, scale);
}

std::optional<BitmapImage> renderOriginalPreview(const Image& source)
{
    auto bitmap = Renderer::renderBitmap(atOrigin(source));
    if (!bitmap)
        return std::nullopt;
    return Renderer::makeImage(std::move(*bitmap));
}

GrelEngine GrelEngine::standard()
{
    GrelEngine engine;
    engine.loadThumbnail = Renderer::loadCheckedThumbnail;
    engine.loadFullSource = Renderer::loadFullSource;
    engine.renderPreview = Renderer::renderPreview;
    engine.autoLevels = Renderer::autoLevels;
    auto regions = std::make_shared<RegionConversions>();
    engine.renderRegion = [regions](const Image& source, const Adjustments& adjustments, const Rect& rect,
                                    double scale) {
        return renderRectOf(source, regions->conversionOf(source, adjustments), rect, scale);
    };
    engine.forgetRegions = [regions] { regions->forget(); };
    engine.renderOriginalRegion = grel::renderOriginalRegion;
    engine.renderOriginalPreview = grel::renderOriginalPreview;
    // The save dialog has already asked whether an existing file may be replaced.
    engine.exportImage = [](const std::filesystem::path& source, const Adjustments& adjustments,
                            const std::filesystem::path& destination, FileType type, ExportOptions options) {
        // Done or failed, the memory the export freed goes back to the system.
        struct GiveBack {
            ~GiveBack() { Renderer::releaseFreedMemory(); }
        } giveBack;
        Renderer::exportImage(source, adjustments, destination, type, options, ExistingFile::replace);
    };
    return engine;
}

}  // namespace grel
