#include "render/HeifTiles.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <libheif/heif.h>

namespace grel::detail {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Picture = std::unique_ptr<heif_image, ImageRelease>;

bool ok(heif_error error) { return error.code == heif_error_Ok; }

// The ICC profile libvips's loader attaches: one stored as such ('prof', or 'rICC'),
// not the colour description of a video stream ('nclx').
void attachProfile(const heif_image_handle* handle, vips::VImage& image)
{
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC)
        return;
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0)
        return;
    std::vector<unsigned char> profile(size);
    if (ok(heif_image_handle_get_raw_color_profile(handle, profile.data())))
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
}

}  // namespace

std::optional<vips::VImage> decodedHeif(const std::filesystem::path& file, int threads)
{
    const Context context(heif_context_alloc());
    if (!context)
        return std::nullopt;
    heif_context_set_max_decoding_threads(context.get(), std::max(1, threads));
    if (!ok(heif_context_read_from_file(context.get(), file.c_str(), nullptr)))
        return std::nullopt;
    heif_image_handle* primary = nullptr;
    if (!ok(heif_context_get_primary_image_handle(context.get(), &primary)))
        return std::nullopt;
    const Handle handle(primary);
    if (heif_image_handle_has_alpha_channel(primary) || heif_image_handle_get_luma_bits_per_pixel(primary) != 8 ||
        heif_image_handle_get_chroma_bits_per_pixel(primary) > 8)
        return std::nullopt;

    heif_image* decoded = nullptr;
    if (!ok(heif_decode_image(primary, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)))
        return std::nullopt;
    Picture picture(decoded);
    const int width = heif_image_get_width(decoded, heif_channel_interleaved);
    const int height = heif_image_get_height(decoded, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (!pixels || width != heif_image_handle_get_width(primary) || height != heif_image_handle_get_height(primary) ||
        stride < width * 3)
        return std::nullopt;

    vips::VImage image;
    if (stride % 3 == 0) {
        // libvips reads the decoded plane where it is, padding and all, and releases it
        // with the image.
        image = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(pixels), std::size_t(stride) * height,
                                              stride / 3, height, 3, VIPS_FORMAT_UCHAR);
        g_signal_connect(image.get_image(), "postclose",
                         G_CALLBACK(+[](VipsImage*, gpointer picture) { heif_image_release(static_cast<heif_image*>(picture)); }),
                         picture.release());
        if (stride / 3 != width)
            image = image.extract_area(0, 0, width, height);
    } else {
        std::vector<std::uint8_t> rows(std::size_t(width) * 3 * std::size_t(height));
        for (int y = 0; y < height; ++y)
            std::memcpy(&rows[std::size_t(y) * std::size_t(width) * 3], pixels + std::size_t(y) * std::size_t(stride),
                        std::size_t(width) * 3);
        VipsImage* copied = vips_image_new_from_memory_copy(rows.data(), rows.size(), width, height, 3, VIPS_FORMAT_UCHAR);
        if (!copied)
            return std::nullopt;
        image = vips::VImage(copied);
    }
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    attachProfile(primary, image);
    return image;
}

}  // namespace grel::detail
