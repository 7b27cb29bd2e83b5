#include "render/Loading.h"

#include <vips/vips8>

#include "render/Vips.h"

namespace grel::Renderer {

namespace {

// The loaders' complaints about a file are no concern of the caller, who is told
// "nothing" instead; left in the buffer they would pile up for the life of the process.
template <typename Load>
auto withoutLibraryErrors(Load load) -> decltype(load())
{
    try {
        return load();
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace

std::optional<Image> loadThumbnail(const std::filesystem::path& file, int maxPixelSize)
{
    ensureVipsStarted();
    if (maxPixelSize < 1)
        return std::nullopt;
    return withoutLibraryErrors([&]() -> std::optional<Image> {
        // The thumbnail operation shrinks on load where the format allows it, applies
        // the orientation and reads the first page; copying it into memory decodes it
        // now, so that no preview render ever decodes the file again.
        vips::VImage thumbnail = vips::VImage::thumbnail(
            file.c_str(), maxPixelSize,
            vips::VImage::option()->set("height", maxPixelSize)->set("size", VIPS_SIZE_DOWN));
        return Image::fromVips(thumbnail.copy_memory());
    });
}

std::optional<vips::VImage> openFullSource(const std::filesystem::path& file)
{
    ensureVipsStarted();
    return withoutLibraryErrors([&]() -> std::optional<vips::VImage> {
        // Random access: region renders ask for rectangles in any order. The decoder
        // does not run until a render asks for pixels.
        vips::VImage stored = vips::VImage::new_from_file(
            file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
        return stored.autorot();
    });
}

std::optional<Image> loadFullSource(const std::filesystem::path& file)
{
    std::optional<vips::VImage> upright = openFullSource(file);
    if (!upright)
        return std::nullopt;
    return Image::fromVips(*upright);
}

}  // namespace grel::Renderer
