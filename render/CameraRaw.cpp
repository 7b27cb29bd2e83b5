#include "render/CameraRaw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <libexif/exif-data.h>
#include <libraw/libraw.h>
#include <tiffio.h>

#include <ctime>

#if __has_include(<omp.h>)
#include <omp.h>
#define GREL_LIBRAW_THREADS_SETTABLE 1
#endif

#include "render/ThreadPool.h"
#include "render/TiffRows.h"

#include "render/Vips.h"

namespace grel::detail {

namespace {

// As many pixels as the loaders of other formats accept (see Loading.cpp): far more
// than any sensor has.
constexpr double maxRawPixels = double(1 << 30);

// LibRaw's picture of a file, freed with LibRaw's own call.
struct ProcessedImageFree {
    void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageFree>;

// The libvips loader that would read the file; nothing when none would.
std::optional<std::string_view> vipsLoader(const std::filesystem::path& file)
{
    // The converter plans a batch, and recognises RAW files in it, before it renders.
    const char* loader = vipsLoaderFor(file.c_str());
    return loader ? std::optional(std::string_view(loader)) : std::nullopt;
}

// Whether a file that libvips reads with `loader` may be a RAW file: its TIFF loader
// claims most RAW formats (TIFF files with the sensor data in a sub-image), and so may
// ImageMagick's; RAF, RW2, CR3 and others no loader claims. JPEG, PNG, WebP, HEIC and
// the rest never go to LibRaw.
bool mayBeRaw(const std::optional<std::string_view>& loader)
{
    return !loader || loader->starts_with("VipsForeignLoadTiff") || loader->starts_with("VipsForeignLoadMagick");
}

// Whether the first image of a TIFF file is an ordinary picture of `width` x `height`
// that libvips reads itself: grey, RGB, CMYK or YCbCr in a standard compression. Many
// camera RAW formats are TIFF files too, but keep the sensor data in another image (the
// first holds a preview), or as a colour mosaic, or in a compression of the camera's
// own. LibRaw also opens a plain 16-bit grey TIFF that names a camera maker (a film
// scan, a developed picture) as if it held a mosaic.
bool firstTiffImageIsOrdinary(const std::filesystem::path& file, int width, int height)
{
    // libtiff's complaints about a file only examined here are of no use to anyone.
    const TiffFile tiff = openQuietly(file, "r");
    if (!tiff)
        return false;
    std::uint32_t imageWidth = 0, imageHeight = 0;
    std::uint16_t photometric = 0, compression = COMPRESSION_NONE;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &imageWidth) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &imageHeight) ||
        !TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    const bool ordinaryColours = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
                                 photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_SEPARATED ||
                                 photometric == PHOTOMETRIC_YCBCR;
    return ordinaryColours && TIFFIsCODECConfigured(compression) && imageWidth == std::uint32_t(width) &&
           imageHeight == std::uint32_t(height);
}

// A truncated or corrupt file: LibRaw goes on decoding with what it can read, filling
// in the rest, and reports the damage through this callback (by default to standard
// error). A picture with made-up parts is not given out.
void noteDataError(void* damaged, const char*, int)
{
    *static_cast<bool*>(damaged) = true;
}

// An EXIF block of what LibRaw read of the shot: camera, lens, date and exposure, the
// entries a photo's other copies carry and photo managers sort by. LibRaw reads them
// from every RAW format, TIFF-based or not; libvips sees none of them.
std::string shotExif(const libraw_data_t& raw)
{
    const std::unique_ptr<ExifData, void (*)(ExifData*)> data(exif_data_new(), exif_data_unref);
    if (!data)
        return {};
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
    const ExifByteOrder order = EXIF_BYTE_ORDER_INTEL;
    auto add = [&](ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned components) -> unsigned char* {
        ExifMem* memory = exif_mem_new_default();
        ExifEntry* entry = exif_entry_new_mem(memory);
        const unsigned size = exif_format_get_size(format) * components;
        entry->data = static_cast<unsigned char*>(exif_mem_alloc(memory, size));
        entry->size = size;
        entry->tag = tag;
        entry->format = format;
        entry->components = components;
        exif_content_add_entry(data->ifd[ifd], entry);
        exif_entry_unref(entry);
        exif_mem_unref(memory);
        return entry->data;
    };
    auto text = [&](ExifIfd ifd, ExifTag tag, std::string_view value) {
        if (value.empty())
            return;
        unsigned char* bytes = add(ifd, tag, EXIF_FORMAT_ASCII, unsigned(value.size() + 1));
        std::memcpy(bytes, value.data(), value.size());
        bytes[value.size()] = 0;
    };
    auto rational = [&](ExifTag tag, double value, ExifLong denominator) {
        if (!(value > 0))
            return;
        exif_set_rational(add(EXIF_IFD_EXIF, tag, EXIF_FORMAT_RATIONAL, 1), order,
                          ExifRational{ExifLong(std::lround(value * denominator)), denominator});
    };
    const libraw_iparams_t& identity = raw.idata;
    const libraw_imgother_t& shot = raw.other;
    text(EXIF_IFD_0, EXIF_TAG_MAKE, identity.make);
    text(EXIF_IFD_0, EXIF_TAG_MODEL, identity.model);
    text(EXIF_IFD_0, EXIF_TAG_ARTIST, shot.artist);
    text(EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION, shot.desc);
    if (shot.timestamp > 0) {
        // LibRaw read the camera's local date and time as local time.
        std::tm local{};
        char date[32];
        if (localtime_r(&shot.timestamp, &local) && std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &local)) {
            text(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, date);
            text(EXIF_IFD_0, EXIF_TAG_DATE_TIME, date);
        }
    }
    // Exposure times below a second as 1/N, as cameras write them.
    if (shot.shutter > 0 && shot.shutter < 1)
        exif_set_rational(add(EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, EXIF_FORMAT_RATIONAL, 1), order,
                          ExifRational{1, ExifLong(std::lround(1 / shot.shutter))});
    else
        rational(EXIF_TAG_EXPOSURE_TIME, shot.shutter, 10);
    rational(EXIF_TAG_FNUMBER, shot.aperture, 10);
    rational(EXIF_TAG_FOCAL_LENGTH, shot.focal_len, 10);
    if (shot.iso_speed >= 1 && shot.iso_speed < 65536)
        exif_set_short(add(EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, EXIF_FORMAT_SHORT, 1), order,
                       ExifShort(std::lround(shot.iso_speed)));
    text(EXIF_IFD_EXIF, ExifTag(0xa434), raw.lens.Lens);  // LensModel
    if (data->ifd[EXIF_IFD_0]->count == 0 && data->ifd[EXIF_IFD_EXIF]->count == 0)
        return {};
    unsigned char* saved = nullptr;
    unsigned int length = 0;
    exif_data_save_data(data.get(), &saved, &length);
    std::string block(reinterpret_cast<const char*>(saved), length);
    std::free(saved);
    return block;
}

// LibRaw's code for an X-Trans mosaic in place of a Bayer pattern.
constexpr unsigned xTransFilters = 9;

// LibRaw opened on a camera RAW file, set up for a decode; decoding happens in
// `decode`.
class RawDecoder {
public:
    // Camera white balance, sRGB primaries and tone curve, 16 bits per component,
    // exposure as shot. LibRaw's automatic brightening is left off: it stretches each
    // decode by its own histogram, so the preview (from half the sensor data), the
    // magnified view and the export would not agree.
    explicit RawDecoder(bool halfSize)
    {
        libraw_output_params_t& params = raw_->imgdata.params;
        params.use_camera_wb = 1;
        params.output_color = 1;  // sRGB
        params.output_bps = 16;
        params.gamm[0] = 1 / 2.4;  // sRGB's curve
        params.gamm[1] = 12.92;
        params.no_auto_bright = 1;
        params.half_size = halfSize ? 1 : 0;
        params.user_flip = -1;  // the file's orientation
        raw_->set_dataerror_handler(noteDataError, &damaged_);
    }

    bool open(const std::filesystem::path& file) { return raw_->open_file(file.c_str()) == LIBRAW_SUCCESS; }

    // Whether the opened file, which libvips reads as a TIFF, holds sensor data: DNG
    // tags, or a colour mosaic that is not the file's first, ordinary picture. A TIFF
    // that LibRaw opens without either is an ordinary picture, for libvips to read.
    bool hasSensorData(const std::filesystem::path& file) const
    {
        const libraw_iparams_t& identity = raw_->imgdata.idata;
        if (identity.dng_version != 0)
            return true;
        const libraw_image_sizes_t& sizes = raw_->imgdata.sizes;
        return identity.filters != 0 && !firstTiffImageIsOrdinary(file, sizes.raw_width, sizes.raw_height);
    }

    const libraw_data_t& data() const { return raw_->imgdata; }

    // Whether a half-size decode of the opened file gives every edge pixel every colour.
    bool halvesWhole() const { return raw_->imgdata.idata.filters != xTransFilters; }

    // The picture's upright size, before any decoding. Only for a decoder that goes no
    // further: LibRaw cannot decode after it has been asked this.
    std::pair<int, int> uprightSize()
    {
        if (raw_->adjust_sizes_info_only() != LIBRAW_SUCCESS)
            return {0, 0};
        return {raw_->imgdata.sizes.iwidth, raw_->imgdata.sizes.iheight};
    }

    // The demosaiced, upright picture; nothing when the file cannot be decoded whole.
    ProcessedImage decode()
    {
        if (raw_->unpack() != LIBRAW_SUCCESS || damaged_)
            return nullptr;
#ifdef GREL_LIBRAW_THREADS_SETTABLE
        // LibRaw's parallel loops (OpenMP) take as many threads as the engine has, not
        // one per core of the machine: that many starting and spinning for every decode
        // cost a small file 180 ms instead of 1 ms on a busy machine, and take the cores
        // of a converter told to use two.
        omp_set_num_threads(renderThreadCount());
#endif
        if (raw_->dcraw_process() != LIBRAW_SUCCESS || damaged_)
            return nullptr;
        int error = LIBRAW_SUCCESS;
        ProcessedImage image(raw_->dcraw_make_mem_image(&error));
        if (!image || error != LIBRAW_SUCCESS || image->type != LIBRAW_IMAGE_BITMAP || image->colors != 3 ||
            image->bits != 16)
            return nullptr;
        return image;
    }

private:
    // Hundreds of kilobytes: not for a worker thread's stack.
    std::unique_ptr<LibRaw> raw_ = std::make_unique<LibRaw>();
    bool damaged_ = false;
};

// Decodes the file; nothing unless the picture has the expected size.
ProcessedImage decodeRaw(const std::filesystem::path& file, bool halfSize, int width, int height)
{
    try {
        RawDecoder decoder(halfSize);
        if (!decoder.open(file))
            return nullptr;
        ProcessedImage image = decoder.decode();
        if (!image || (!halfSize && (image->width != width || image->height != height)))
            return nullptr;
        return image;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The decoded picture of a full source, made on the first read of its pixels and
// shared by every read after it.
struct LazyRawPicture {
    std::filesystem::path file;
    int width = 0;
    int height = 0;
    std::once_flag decoding;
    ProcessedImage decoded;  // null once a decode failed
};

int generateRawPixels(VipsRegion* out, void*, void* held, void*, gboolean*)
{
    LazyRawPicture& picture = **static_cast<std::shared_ptr<LazyRawPicture>*>(held);
    std::call_once(picture.decoding,
                   [&] { picture.decoded = decodeRaw(picture.file, false, picture.width, picture.height); });
    if (!picture.decoded) {
        vips_error("grelworks", "%s", "the camera RAW file could not be decoded");
        return -1;
    }
    const VipsRect& r = out->valid;
    constexpr std::size_t pixelBytes = 3 * sizeof(std::uint16_t);
    const auto* data = picture.decoded->data;
    for (int y = r.top; y < r.top + r.height; ++y)
        std::memcpy(VIPS_REGION_ADDR(out, r.left, y),
                    data + (std::size_t(y) * std::size_t(picture.width) + std::size_t(r.left)) * pixelBytes,
                    std::size_t(r.width) * pixelBytes);
    return 0;
}

void releaseRawPicture(VipsImage*, gpointer held)
{
    delete static_cast<std::shared_ptr<LazyRawPicture>*>(held);
}

// 72 dots per inch, as libvips gives a file that records no resolution.
constexpr double defaultPixelsPerMillimetre = 72.0 / 25.4;

vips::VImage asVips(const libraw_processed_image_t& image)
{
    VipsImage* copied =
        vips_image_new_from_memory_copy(image.data, image.data_size, image.width, image.height, 3, VIPS_FORMAT_USHORT);
    if (!copied)
        throw vips::VError();
    return vips::VImage(copied).copy(vips::VImage::option()
                  ->set("interpretation", VIPS_INTERPRETATION_RGB16)
                  ->set("xres", defaultPixelsPerMillimetre)
                  ->set("yres", defaultPixelsPerMillimetre));
}

}  // namespace

std::optional<CameraRawFile> cameraRawFile(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return std::nullopt;
    const std::optional<std::string_view> loader = vipsLoader(file);
    if (!mayBeRaw(loader))
        return std::nullopt;
    RawDecoder probe(false);
    if (!probe.open(file) || (loader && !probe.hasSensorData(file)))
        return std::nullopt;
    const bool halvesWhole = probe.halvesWhole();
    std::string exif = shotExif(probe.data());
    const auto [width, height] = probe.uprightSize();
    if (width < 1 || height < 1 || double(width) * double(height) > maxRawPixels)
        return std::nullopt;
    return CameraRawFile{file, width, height, halvesWhole, std::move(exif)};
}

bool isCameraRaw(const std::filesystem::path& file)
{
    return cameraRawFile(file).has_value();
}

vips::VImage openCameraRaw(const CameraRawFile& raw)
{
    auto picture = std::make_shared<LazyRawPicture>();
    picture->file = raw.file;
    picture->width = raw.width;
    picture->height = raw.height;

    VipsImage* image = vips_image_new();
    vips_image_init_fields(image, picture->width, picture->height, 3, VIPS_FORMAT_USHORT, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_RGB16, defaultPixelsPerMillimetre, defaultPixelsPerMillimetre);
    vips_image_pipelinev(image, VIPS_DEMAND_STYLE_ANY, nullptr);
    // The decoded picture must outlive every request libvips makes, so the image holds it.
    auto* held = new std::shared_ptr<LazyRawPicture>(picture);
    g_signal_connect(image, "close", G_CALLBACK(releaseRawPicture), held);
    if (vips_image_generate(image, nullptr, generateRawPixels, nullptr, held, nullptr) != 0) {
        g_object_unref(image);
        throw vips::VError();
    }
    if (!raw.exif.empty())
        vips_image_set_blob_copy(image, VIPS_META_EXIF_NAME, raw.exif.data(), raw.exif.size());
    return vips::VImage(image);
}

std::optional<vips::VImage> cameraRawThumbnail(const CameraRawFile& raw, int maxPixelSize)
{
    if (maxPixelSize < 1)
        return std::nullopt;
    const auto& [file, width, height, halvesWhole, exif] = raw;
    const int longer = std::max(width, height);
    // The size the full picture is reduced to, as for any other photo: aspect kept,
    // never enlarged, each side at least one pixel.
    int targetWidth = width, targetHeight = height;
    if (longer > maxPixelSize) {
        const double scale = double(maxPixelSize) / longer;
        targetWidth = std::max(1, int(std::lround(width * scale)));
        targetHeight = std::max(1, int(std::lround(height * scale)));
    }
    // Half resolution skips the demosaicing and three quarters of the work after it.
    const bool halfSize = longer / 2 >= std::max(targetWidth, targetHeight);
    const ProcessedImage decoded = decodeRaw(file, halfSize, width, height);
    if (!decoded)
        return std::nullopt;
    vips::VImage picture = asVips(*decoded);
    // The edge pixels that a half-size decode of an X-Trans mosaic leaves partly
    // uncoloured (on whichever side the file's orientation turned them) repeat their
    // neighbours instead.
    if (halfSize && !halvesWhole && picture.width() > 2 && picture.height() > 2)
        picture = picture.crop(1, 1, picture.width() - 2, picture.height() - 2)
                      .embed(1, 1, picture.width(), picture.height(),
                             vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    if (picture.width() != targetWidth || picture.height() != targetHeight) {
        picture = picture.resize(double(targetWidth) / picture.width(),
                                 vips::VImage::option()
                                     ->set("vscale", double(targetHeight) / picture.height())
                                     ->set("kernel", VIPS_KERNEL_LANCZOS3));
        // libvips rounds the resampled size itself; the edge pixels fill a rounding gap.
        if (picture.width() != targetWidth || picture.height() != targetHeight)
            picture = picture.embed(0, 0, targetWidth, targetHeight,
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return picture.copy_memory();
}

}  // namespace grel::detail
