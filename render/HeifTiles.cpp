#include "render/HeifTiles.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <libheif/heif.h>

namespace grel::detail {

namespace {

// libheif is opened with the first HEIF file rather than linked: loading it, its codecs'
// libraries (x265, de265, aom, dav1d) and their set-up added some 5 ms to the start of
// every program, every export of a JPEG included. (libvips's own loader of HEIF files
// loads the same library, so a HEIF file opens it either way.)
#define GREL_HEIF_FUNCTIONS(X)                                                                                    \
    X(heif_context_alloc)                                                                                          \
    X(heif_context_free)                                                                                           \
    X(heif_context_set_max_decoding_threads)                                                                       \
    X(heif_context_read_from_file)                                                                                 \
    X(heif_context_get_primary_image_handle)                                                                       \
    X(heif_image_handle_release)                                                                                   \
    X(heif_image_handle_has_alpha_channel)                                                                         \
    X(heif_image_handle_get_luma_bits_per_pixel)                                                                   \
    X(heif_image_handle_get_chroma_bits_per_pixel)                                                                 \
    X(heif_image_handle_get_width)                                                                                 \
    X(heif_image_handle_get_height)                                                                                \
    X(heif_image_handle_get_color_profile_type)                                                                    \
    X(heif_image_handle_get_raw_color_profile_size)                                                                \
    X(heif_image_handle_get_raw_color_profile)                                                                     \
    X(heif_decode_image)                                                                                           \
    X(heif_image_release)                                                                                          \
    X(heif_image_get_width)                                                                                        \
    X(heif_image_get_height)                                                                                       \
    X(heif_image_get_plane_readonly)

struct HeifLibrary {
#define GREL_HEIF_POINTER(name) decltype(&::name) name = nullptr;
    GREL_HEIF_FUNCTIONS(GREL_HEIF_POINTER)
#undef GREL_HEIF_POINTER
};

// The library's functions; nothing when it cannot be opened (every 1.x release has
// this name), and then no HEIF file decodes here.
const HeifLibrary* heifLibrary()
{
    static const std::optional<HeifLibrary> library = []() -> std::optional<HeifLibrary> {
        void* opened = ::dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!opened)
            return std::nullopt;
        HeifLibrary functions;
        bool complete = true;
#define GREL_HEIF_LOOKUP(name)                                                                                     \
    functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(opened, #name));                                  \
    complete = complete && functions.name != nullptr;
        GREL_HEIF_FUNCTIONS(GREL_HEIF_LOOKUP)
#undef GREL_HEIF_LOOKUP
        return complete ? std::optional<HeifLibrary>(functions) : std::nullopt;
    }();
    return library ? &*library : nullptr;
}

// For the objects made by the library, which is open once they exist.
const HeifLibrary& libheif() { return *heifLibrary(); }

struct ContextFree {
    void operator()(heif_context* context) const { libheif().heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { libheif().heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { libheif().heif_image_release(image); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Picture = std::unique_ptr<heif_image, ImageRelease>;

bool ok(heif_error error) { return error.code == heif_error_Ok; }

// The ICC profile libvips's loader attaches: one stored as such ('prof', or 'rICC'),
// not the colour description of a video stream ('nclx').
void attachProfile(const heif_image_handle* handle, vips::VImage& image)
{
    const heif_color_profile_type type = libheif().heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC)
        return;
    const std::size_t size = libheif().heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0)
        return;
    std::vector<unsigned char> profile(size);
    if (ok(libheif().heif_image_handle_get_raw_color_profile(handle, profile.data())))
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
}

// The file's primary picture, when it is one that decodes as libvips's loader decodes
// it: 8-bit colour without alpha.
struct OpenedHeif {
    Context context;
    Handle primary;
};

std::optional<OpenedHeif> openedHeif(const std::filesystem::path& file, int threads)
{
    if (!heifLibrary())
        return std::nullopt;
    Context context(libheif().heif_context_alloc());
    if (!context)
        return std::nullopt;
    libheif().heif_context_set_max_decoding_threads(context.get(), std::max(1, threads));
    if (!ok(libheif().heif_context_read_from_file(context.get(), file.c_str(), nullptr)))
        return std::nullopt;
    heif_image_handle* primary = nullptr;
    if (!ok(libheif().heif_context_get_primary_image_handle(context.get(), &primary)))
        return std::nullopt;
    Handle handle(primary);
    if (libheif().heif_image_handle_has_alpha_channel(primary) || libheif().heif_image_handle_get_luma_bits_per_pixel(primary) != 8 ||
        libheif().heif_image_handle_get_chroma_bits_per_pixel(primary) > 8)
        return std::nullopt;
    return OpenedHeif{std::move(context), std::move(handle)};
}

// The decoded picture: interleaved RGB rows `stride` bytes apart.
struct DecodedPicture {
    Picture picture;
    const std::uint8_t* pixels = nullptr;
    int width = 0, height = 0, stride = 0;
};

std::optional<DecodedPicture> decodedPicture(const OpenedHeif& heif)
{
    heif_image* decoded = nullptr;
    if (!ok(libheif().heif_decode_image(heif.primary.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)))
        return std::nullopt;
    DecodedPicture d{Picture(decoded)};
    d.width = libheif().heif_image_get_width(decoded, heif_channel_interleaved);
    d.height = libheif().heif_image_get_height(decoded, heif_channel_interleaved);
    d.pixels = libheif().heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &d.stride);
    if (!d.pixels || d.width != libheif().heif_image_handle_get_width(heif.primary.get()) ||
        d.height != libheif().heif_image_handle_get_height(heif.primary.get()) || d.stride < d.width * 3)
        return std::nullopt;
    return d;
}

// What a lazily decoded picture shares among the threads that read it: decoded by the
// first of them, the others waiting for it.
struct LazyHeif {
    // The loader's image, kept as long as the picture: its metadata (the profile's
    // bytes among them) belong to it.
    vips::VImage loaded;
    std::filesystem::path file;
    int threads;
    std::once_flag decoding;
    std::optional<DecodedPicture> decoded;
};

int generateFromHeif(VipsRegion* out, void*, void* a, void*, gboolean*)
{
    auto* heif = static_cast<LazyHeif*>(a);
    std::call_once(heif->decoding, [heif] {
        if (const std::optional<OpenedHeif> opened = openedHeif(heif->file, heif->threads))
            heif->decoded = decodedPicture(*opened);
    });
    const VipsRect& r = out->valid;
    const DecodedPicture* d = heif->decoded ? &*heif->decoded : nullptr;
    if (!d || r.left < 0 || r.top < 0 || r.left + r.width > d->width || r.top + r.height > d->height) {
        vips_error("heifload", "%s", "libheif could not decode the picture");
        return -1;
    }
    for (int y = r.top; y < r.top + r.height; ++y)
        std::memcpy(VIPS_REGION_ADDR(out, r.left, y), d->pixels + std::size_t(y) * std::size_t(d->stride) + std::size_t(r.left) * 3,
                    std::size_t(r.width) * 3);
    return 0;
}

}  // namespace

std::optional<vips::VImage> decodedHeif(const std::filesystem::path& file, int threads)
{
    const std::optional<OpenedHeif> heif = openedHeif(file, threads);
    if (!heif)
        return std::nullopt;
    std::optional<DecodedPicture> d = decodedPicture(*heif);
    if (!d)
        return std::nullopt;

    vips::VImage image;
    if (d->stride % 3 == 0) {
        // libvips reads the decoded plane where it is, padding and all, and releases it
        // with the image.
        image = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(d->pixels),
                                              std::size_t(d->stride) * std::size_t(d->height), d->stride / 3,
                                              d->height, 3, VIPS_FORMAT_UCHAR);
        g_signal_connect(image.get_image(), "postclose", G_CALLBACK(+[](VipsImage*, gpointer picture) {
                             libheif().heif_image_release(static_cast<heif_image*>(picture));
                         }),
                         d->picture.release());
        if (d->stride / 3 != d->width)
            image = image.extract_area(0, 0, d->width, d->height);
    } else {
        std::vector<std::uint8_t> rows(std::size_t(d->width) * 3 * std::size_t(d->height));
        for (int y = 0; y < d->height; ++y)
            std::memcpy(&rows[std::size_t(y) * std::size_t(d->width) * 3],
                        d->pixels + std::size_t(y) * std::size_t(d->stride), std::size_t(d->width) * 3);
        VipsImage* copied =
            vips_image_new_from_memory_copy(rows.data(), rows.size(), d->width, d->height, 3, VIPS_FORMAT_UCHAR);
        if (!copied)
            return std::nullopt;
        image = vips::VImage(copied);
    }
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    attachProfile(heif->primary.get(), image);
    return image;
}

std::optional<vips::VImage> lazyHeif(const std::filesystem::path& file, const vips::VImage& loaded, int threads)
{
    if (loaded.width() < 1 || loaded.bands() != 3 || loaded.format() != VIPS_FORMAT_UCHAR)
        return std::nullopt;
    {
        const std::optional<OpenedHeif> heif = openedHeif(file, threads);
        if (!heif || libheif().heif_image_handle_get_width(heif->primary.get()) != loaded.width() ||
            libheif().heif_image_handle_get_height(heif->primary.get()) != loaded.height())
            return std::nullopt;
    }
    VipsImage* out = vips_image_new();
    // The loader's fields and metadata (EXIF, XMP, the profile, ...), which the writers
    // carry over; the pixels are libheif's.
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_SMALLTILE, loaded.get_image(), nullptr)) {
        g_object_unref(out);
        return std::nullopt;
    }
    auto* heif = new LazyHeif{loaded, file, threads, {}, std::nullopt};
    g_signal_connect(out, "postclose",
                     G_CALLBACK(+[](VipsImage*, gpointer heif) { delete static_cast<LazyHeif*>(heif); }), heif);
    if (vips_image_generate(out, nullptr, generateFromHeif, nullptr, heif, nullptr)) {
        g_object_unref(out);
        return std::nullopt;
    }
    return vips::VImage(out);
}

}  // namespace grel::detail
