#include "render/Loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <vips/vips8>

#include "render/CameraRaw.h"
#include "render/ColourProfiles.h"
#include "render/HeifTiles.h"
#include "render/JpegEntropy.h"
#include "render/JpegPixels.h"
#include "render/JpegRows.h"
#include "render/PngRows.h"
#include "render/RowStream.h"
#include "render/SourceNode.h"
#include "render/TiffRows.h"
#include "render/ThreadPool.h"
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

// A file whose header claims more pixels than this is refused before anything is
// decoded. It is several times the largest photo a camera takes, yet a few bytes of
// PNG header can claim a hundred times more: its thumbnail would decode row after row
// of missing data for minutes with over a gigabyte of buffers, and a region render or
// an export would first unpack it into a temporary file of tens of gigabytes.
constexpr double maxSourcePixels = double(1 << 30);

// No photo codec stores anywhere near this many samples (pixels times bands) in one
// byte (PNG's deflate reaches some eight thousand for a one-bit picture of one colour).
// A header claiming more belongs to a file cut off after its first bytes, whose decode
// would only fill a huge picture with nothing: a 90-byte PNG claiming a billion pixels
// of one long row took the converter ten seconds and seven gigabytes before it was
// refused, and a 5 KB libvips file claiming 196608 bands made every region buffer of a
// render gigabytes large.
constexpr double maxSamplesPerFileByte = 1e6;

// A vector picture (SVG, PDF) is drawn at the size it declares, however few bytes
// declare it: a 1.2 KB SVG claiming 30000 x 30000 took minutes and gigabytes to
// export. Its own ceiling is a large print's worth of pixels.
constexpr double maxVectorPixels = 100e6;

// The name of the libvips loader that read the image ("jpegload", "svgload", ...).
std::string_view loaderOf(const vips::VImage& image)
{
    return image.get_typeof("vips-loader") != 0 ? std::string_view(image.get_string("vips-loader")) : std::string_view();
}

bool isVector(const vips::VImage& image)
{
    const std::string_view loader = loaderOf(image);
    return loader == "svgload" || loader == "pdfload";
}

// Whether the path names a regular file (after symbolic links). Anything else is never
// opened: a FIFO blocks its reader until a writer comes, and a device like /dev/zero
// never ends.
bool isRegularFile(const std::filesystem::path& file)
{
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
}

// Options for libvips's loaders: a `strict` decode fails where the file ends early or
// its data is damaged, instead of filling the rest of the picture with grey.
vips::VOption* loadOptions(VipsAccess access, bool strict)
{
    vips::VOption* options = vips::VImage::option()->set("access", access);
    return strict ? options->set("fail_on", VIPS_FAIL_ON_TRUNCATED) : options;
}

// The file's header, read without decoding any pixels; nothing when the file is no
// image or claims too many pixels for one.
std::optional<vips::VImage> plausibleImage(const std::filesystem::path& file, VipsAccess access, bool strict = false)
{
    if (!vipsLoaderFor(file.c_str()))
        return std::nullopt;
    vips::VImage stored = vips::VImage::new_from_file(file.c_str(), loadOptions(access, strict));
    const double pixels = double(stored.width()) * double(stored.height());
    if (isVector(stored))
        return pixels > maxVectorPixels ? std::nullopt : std::optional(stored);
    std::error_code unknown;
    const std::uintmax_t bytes = std::filesystem::file_size(file, unknown);
    const double samples = pixels * double(stored.bands());
    if (pixels > maxSourcePixels || (!unknown && samples > double(bytes) * maxSamplesPerFileByte))
        return std::nullopt;
    return stored;
}

// The picture in the colours the preview's thumbnail gives it. libvips reads some files
// in another space than their display's: a float RGB TIFF as linear light (scRGB), a
// CIELAB TIFF as Lab. Its thumbnail converts them to sRGB; the full source is converted
// the same way, at 16 bits, so that the preview, the magnified view and the export
// agree.
vips::VImage inDeviceColours(const vips::VImage& image)
{
    switch (image.interpretation()) {
    case VIPS_INTERPRETATION_scRGB:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_HSV:
        return image.colourspace(VIPS_INTERPRETATION_RGB16);
    default:
        return image;
    }
}

// Whether libvips's JPEG loader read the image (whose decoder can reduce it as it
// decodes).
bool isJpeg(const vips::VImage& image)
{
    return loaderOf(image) == "jpegload";
}

// Whether libvips's HEIF loader read the image (HEIC, AVIF).
bool isHeif(const vips::VImage& image)
{
    return loaderOf(image) == "heifload";
}

// How many of a HEIF grid's tiles (a phone's photo) libheif decodes at once: four to an
// engine thread (libvips's loader leaves it at four in all). libheif waits for the
// oldest tile before it starts another, so with one tile per core a core idles
// whenever a later tile ends first.
int heifTileThreads()
{
    return 4 * detail::renderThreadCount();
}

// Whether the JPEG decoder's reduction by `shrink` leaves both sides at least one pixel:
// libvips's loader rounds each side down, and an empty side ends the process in its
// sanity check (a 3200 x 1 panorama strip reduced by 2).
bool keepsBothSides(int width, int height, int shrink)
{
    return width / shrink >= 1 && height / shrink >= 1;
}

// The largest reduction (8, 4 or 2) that a JPEG decoder can apply in its inverse DCT
// while the longer side stays at least `maxPixelSize`; 1 for other formats. libvips's
// thumbnail operation keeps a factor of two in hand for its resampling, so that a
// 6000-pixel photo is decoded whole for a 1600-pixel preview; the decoder's own
// reduction is an area average, as good an input for the final resampling (lanczos3)
// and far cheaper to decode.
int jpegShrink(const vips::VImage& stored, int maxPixelSize)
{
    if (!isJpeg(stored))
        return 1;
    const int longer = std::max(stored.width(), stored.height());
    for (int shrink : {8, 4, 2})
        if (longer / shrink >= maxPixelSize && keepsBothSides(stored.width(), stored.height(), shrink))
            return shrink;
    return 1;
}

// Whether the file's orientation turns or flips its stored picture (which autorot then
// applies).
bool isTurned(const vips::VImage& stored)
{
    return stored.get_typeof(VIPS_META_ORIENTATION) != 0 && stored.get_int(VIPS_META_ORIENTATION) > 1;
}

// Whether making the stored picture upright reads its rows in another order than top
// to bottom: every orientation but the stored one and its left-right mirror.
bool needsRowsOutOfOrder(const vips::VImage& stored)
{
    return stored.get_typeof(VIPS_META_ORIENTATION) != 0 && stored.get_int(VIPS_META_ORIENTATION) > 2;
}

// The file's own decoder for a one-pass read of `upright`, when that is the picture as
// stored (upright, not converted): libjpeg, libpng or libtiff reading straight into
// the rows instead of through libvips. libpng and libtiff stop where the file is
// damaged, as libvips's loaders do only when told to (`stopsAtDamage`): otherwise
// libvips reads the file, filling in what it cannot decode its own way.
std::unique_ptr<detail::RowReader> directRows(const std::filesystem::path& file, const vips::VImage& upright,
                                              std::shared_ptr<detail::DamageLog> damage, bool stopsAtDamage)
{
    const std::string_view loader = loaderOf(upright);
    const bool png = loader == "pngload", tiff = loader == "tiffload";
    if ((!isJpeg(upright) && !((png || tiff) && stopsAtDamage)) || detail::isConvertedToSRGB(upright))
        return nullptr;
    const vips::VImage stored =
        vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    if (isTurned(stored))
        return nullptr;
    if (stored.width() != upright.width() || stored.height() != upright.height())
        return nullptr;
    if (png)
        return detail::PngRows::open(file, stored);
    if (tiff)
        return detail::TiffRows::open(file, stored);
    return detail::JpegRows::open(file, 1, stored, std::move(damage));
}

// The whole of a file's bytes; nothing when it cannot be read, changes size as it is
// read, or is larger than `limit`.
std::optional<PixelBytes> fileBytes(const std::filesystem::path& file, std::size_t limit)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<PixelBytes> bytes;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && std::size_t(status.st_size) <= limit) {
        bytes.emplace(std::size_t(status.st_size));
        std::size_t done = 0;
        while (done < bytes->size()) {
            const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        char more = 0;
        if (done != bytes->size() || ::read(fd, &more, 1) != 0)
            bytes.reset();
    }
    ::close(fd);
    return bytes;
}

// A JPEG's thumbnail by the engine's own decoder, at the size of libvips's thumbnail of
// `loaded` (the file as libvips's loader opened it, reduced `shrink` times), `planned`:
// the entropy-coded data decoded on every engine thread at once (libjpeg decodes it on
// one, and a 24-megapixel photo's preview waited some 80 ms on one core for it), the
// picture reduced from each block's frequencies and resampled, then turned
// upright. Nothing where that decoder does not take the file or finds it damaged:
// libjpeg then decodes it and tells what is wrong.
std::optional<vips::VImage> ownJpegThumbnail(const std::filesystem::path& file, const vips::VImage& loaded, int shrink,
                                             int maxPixelSize, const vips::VImage& planned)
{
    // The picture's data take under two bytes a sample at the least compression: four,
    // and 16 MB of metadata, bound a file that holds the picture alone. A longer one holds
    // more after it (a phone's motion photo, anything appended), which libjpeg never
    // reads, and this decoder would read whole.
    const double samples =
        double(loaded.width()) * shrink * double(loaded.height()) * shrink * double(loaded.bands());
    const std::optional<PixelBytes> bytes = fileBytes(file, std::size_t(std::min(4 * samples + 16e6, 4e9)));
    if (!bytes)
        return std::nullopt;
    const int threads = detail::renderThreadCount();
    const std::optional<detail::JpegCoefficients> coefficients =
        detail::decodeJpegCoefficients(std::span<const std::uint8_t>(bytes->data(), bytes->size()), 8 / shrink,
                                       threads);
    if (!coefficients)
        return std::nullopt;
    const int width = loaded.width(), height = loaded.height(), bands = loaded.bands();
    if (int(coefficients->components.size()) != bands || loaded.format() != VIPS_FORMAT_UCHAR)
        return std::nullopt;
    const bool turned = isTurned(loaded) && loaded.get_int(VIPS_META_ORIENTATION) >= 5;
    const int outWidth = turned ? planned.height() : planned.width();
    const int outHeight = turned ? planned.width() : planned.height();
    // libvips's thumbnail scales both sides by the one factor that fits the longer side
    // into the box, never up and never below a pixel, and rounds the sides from it.
    const double factor = std::max(1.0, double(std::max(width, height)) / maxPixelSize);
    const detail::ResampledSize size{outWidth, outHeight, std::min(factor, double(width)),
                                     std::min(factor, double(height))};
    // An image in memory (which copy_memory takes as it is) with the picture's
    // interpretation, resolution and profile, turned where the file says so.
    VipsImage* memory = vips_image_new_memory();
    vips_image_init_fields(memory, outWidth, outHeight, bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, loaded.xres(),
                           loaded.yres());
    vips::VImage thumbnail(memory);
    if (vips_image_write_prepare(memory) != 0)
        throw vips::VError();
    // libvips's loader cuts off the partial pixels that a reduction leaves at the right
    // and the bottom; the thumbnail is made from its picture. The reduced picture is
    // resampled as it is made, never whole in memory.
    if (!detail::reducedAndResampledJpegPixelsInto(*coefficients, width, height, size,
                                                   static_cast<std::uint8_t*>(VIPS_IMAGE_ADDR(memory, 0, 0)), threads))
        return std::nullopt;
    if (loaded.get_typeof(VIPS_META_ICC_NAME) != 0) {
        std::size_t length = 0;
        const void* profile = loaded.get_blob(VIPS_META_ICC_NAME, &length);
        vips_image_set_blob_copy(memory, VIPS_META_ICC_NAME, profile, length);
    }
    if (!isTurned(loaded))
        return thumbnail;
    thumbnail.set(VIPS_META_ORIENTATION, loaded.get_int(VIPS_META_ORIENTATION));
    return thumbnail.autorot();
}

}  // namespace

std::optional<Thumbnail> loadCheckedThumbnail(const std::filesystem::path& file, int maxPixelSize)
{
    ensureVipsStarted();
    if (maxPixelSize < 1 || !isRegularFile(file))
        return std::nullopt;
    // The whole file is decoded, so the decoders meet any damage in it: libjpeg's
    // warnings are noted as it decodes through them; libvips's loaders are told to stop
    // at it, and the file is then decoded again as far as it goes.
    const auto damage = std::make_shared<detail::DamageLog>();
    const auto decode = [&](bool strict) -> std::optional<vips::VImage> {
        const std::optional<vips::VImage> stored = plausibleImage(file, VIPS_ACCESS_SEQUENTIAL, strict);
        if (!stored)
            return std::nullopt;
        // The thumbnail operation shrinks on load where the format allows it, applies
        // the orientation and reads the first page; copying it into memory decodes it
        // now, so that no preview render ever decodes the file again.
        auto options = [&](bool loads) {
            vips::VOption* o = vips::VImage::option()->set("height", maxPixelSize)->set("size", VIPS_SIZE_DOWN);
            return strict && loads ? o->set("fail_on", VIPS_FAIL_ON_TRUNCATED) : o;
        };
        // A JPEG is decoded ahead of the resampling by a thread of its own, by libjpeg
        // directly where that gives libvips's pixels (its decoder serves one thread at a
        // time): on two cores the open then takes about the decode's time instead of
        // the decode's and the resampling's.
        vips::VImage thumbnail;
        if (isJpeg(*stored)) {
            const int shrink = jpegShrink(*stored, maxPixelSize);
            const vips::VImage loaded = vips::VImage::new_from_file(
                file.c_str(), loadOptions(VIPS_ACCESS_SEQUENTIAL, strict)->set("shrink", shrink));
            // A picture that the decoder reduces, in a file that the engine's own decoder
            // takes whole, is decoded by it, to the size of libvips's thumbnail (only
            // built, never run). A smaller one decodes quickly anyway, with libjpeg's
            // pixels, which its full source has too.
            std::optional<vips::VImage> own;
            if (strict && shrink >= 2)
                own = ownJpegThumbnail(file, loaded, shrink, maxPixelSize,
                                       loaded.thumbnail_image(maxPixelSize, options(false)));
            thumbnail = own ? std::move(*own)
                            : detail::readAheadImage(loaded, detail::JpegRows::open(file, shrink, loaded, damage))
                                  .thumbnail_image(maxPixelSize, options(false));
        } else if (isHeif(*stored)) {
            // A HEIF's picture, never the thumbnail stored beside it: libvips's thumbnail
            // operation takes one larger than the preview instead, though it may show
            // another cut or an older edit of the photo. libheif decodes the picture on
            // all the engine's threads; what it does not decode the same way as libvips's
            // loader, that loader reads.
            std::optional<vips::VImage> picture;
            if (strict)
                picture = detail::decodedHeif(file, heifTileThreads());
            if (!picture)
                picture = vips::VImage::new_from_file(file.c_str(), loadOptions(VIPS_ACCESS_SEQUENTIAL, strict));
            thumbnail = picture->thumbnail_image(maxPixelSize, options(false));
        } else
            thumbnail = vips::VImage::thumbnail(file.c_str(), maxPixelSize, options(true));
        return detail::inSRGB(thumbnail).copy_memory();
    };
    return withoutLibraryErrors([&]() -> std::optional<Thumbnail> {
        if (const std::optional<detail::CameraRawFile> raw = detail::cameraRawFile(file)) {
            const std::optional<vips::VImage> reduced = detail::cameraRawThumbnail(*raw, maxPixelSize);
            return reduced ? std::optional(Thumbnail{Image::fromVips(*reduced), std::nullopt}) : std::nullopt;
        }
        try {
            const std::optional<vips::VImage> whole = decode(true);
            if (!whole)
                return std::nullopt;
            const std::optional<Damage> seen = damage->first();
            return Thumbnail{Image::fromVips(*whole), seen ? seen : detail::damageOfFileEnd(file)};
        } catch (const vips::VError&) {
            vips_error_clear();
        }
        const std::optional<vips::VImage> partial = decode(false);
        if (!partial)
            return std::nullopt;
        return Thumbnail{Image::fromVips(*partial),
                         damage->first().value_or(detail::damageOfFileThatFailedToDecode(file))};
    });
}

std::optional<Image> loadThumbnail(const std::filesystem::path& file, int maxPixelSize)
{
    std::optional<Thumbnail> thumbnail = loadCheckedThumbnail(file, maxPixelSize);
    return thumbnail ? std::optional(std::move(thumbnail->image)) : std::nullopt;
}

std::optional<vips::VImage> openFullSource(const std::filesystem::path& file, bool sequential, bool strict)
{
    ensureVipsStarted();
    if (!isRegularFile(file))
        return std::nullopt;
    return withoutLibraryErrors([&]() -> std::optional<vips::VImage> {
        if (const std::optional<detail::CameraRawFile> raw = detail::cameraRawFile(file))
            return detail::openCameraRaw(*raw);
        // Random access: region renders ask for rectangles in any order. The decoder
        // does not run until a render asks for pixels.
        std::optional<vips::VImage> stored =
            plausibleImage(file, sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM, strict);
        if (!stored)
            return std::nullopt;
        // A HEIF's tiles decoded side by side on the engine's threads when a render first
        // reads the picture, with libvips's loader's metadata.
        if (isHeif(*stored))
            if (std::optional<vips::VImage> tiled = detail::lazyHeif(file, *stored, heifTileThreads()))
                stored = std::move(tiled);
        // A turn or a vertical flip needs the stored picture's bottom rows, or whole
        // columns, before its top rows are done with, which one top-to-bottom pass
        // cannot give: such a picture is decoded top to bottom into memory and turned
        // there (as a random-access decoder keeps it too).
        if (sequential && needsRowsOutOfOrder(*stored))
            return detail::inSRGB(inDeviceColours(stored->copy_memory().autorot()));
        return detail::inSRGB(inDeviceColours(stored->autorot()));
    });
}

Image fullSourceImage(const std::filesystem::path& file, const vips::VImage& upright, bool streamed,
                      std::shared_ptr<detail::DamageLog> damage, bool stopsAtDamage)
{
    ensureVipsStarted();
    std::unique_ptr<detail::RowReader> rows;
    if (streamed)
        rows = withoutLibraryErrors([&] { return std::optional(directRows(file, upright, damage, stopsAtDamage)); }).value_or(nullptr);
    return Image(detail::SourceNode::make(upright, streamed, std::move(rows)));
}

std::optional<Image> loadFullSource(const std::filesystem::path& file)
{
    std::optional<vips::VImage> upright = openFullSource(file);
    if (!upright)
        return std::nullopt;
    return fullSourceImage(file, *upright);
}

}  // namespace grel::Renderer
