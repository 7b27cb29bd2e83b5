// Bytes as a PNG or TIFF file, decoded by our own row readers in uneven runs of rows;
// where both they and libvips's loader (told to stop at damage) decode the whole
// picture, and the file's data fills it, the pixels must be the same.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <tiffio.h>
#include <vips/vips8>

#include "FuzzSupport.h"
#include "RowReading.h"
#include "render/PngRows.h"
#include "render/TiffRows.h"
#include "render/Vips.h"

namespace {

// Larger pictures are skipped: reading them says nothing more and takes long.
constexpr double mostPixels = 16e6;

std::vector<std::uint8_t> libvipsPixels(const vips::VImage& loaded)
{
    try {
        std::size_t size = 0;
        void* data = loaded.write_to_memory(&size);
        std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        g_free(data);
        return bytes;
    } catch (const vips::VError&) {
        vips_error_clear();
        return {};
    }
}

// Whether libtiff fills every strip or tile of the first picture when it decodes it
// without an error. It does not always: a deflate stream that ends early leaves the
// rest of the buffer as it was, and what the buffer held then differs between
// libvips's loader (its cache's memory) and our reader. Each is decoded into memory
// filled with zeros and into memory filled with ones.
bool tiffFillsEveryPiece(const std::filesystem::path& file)
{
    const grel::detail::TiffFile tiff = grel::detail::openQuietly(file, "rm");
    if (!tiff)
        return false;
    const bool tiled = TIFFIsTiled(tiff.get());
    const tmsize_t bytes = tiled ? TIFFTileSize(tiff.get()) : TIFFStripSize(tiff.get());
    const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
    if (bytes <= 0 || bytes > (tmsize_t(1) << 26))
        return false;
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(bytes)), ones(static_cast<std::size_t>(bytes));
    for (std::uint32_t piece = 0; piece < pieces; ++piece) {
        std::fill(zeros.begin(), zeros.end(), 0);
        std::fill(ones.begin(), ones.end(), 0xff);
        const auto decode = [&](std::vector<std::uint8_t>& into) {
            return tiled ? TIFFReadEncodedTile(tiff.get(), piece, into.data(), bytes)
                         : TIFFReadEncodedStrip(tiff.get(), piece, into.data(), bytes);
        };
        const tmsize_t first = decode(zeros), second = decode(ones);
        if (first < 0 || first != second || !std::equal(zeros.begin(), zeros.begin() + first, ones.begin()))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    grel::ensureVipsStarted();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    grel::fuzz::endBeforeThreadIdsComeRound();
    const std::filesystem::path file = grel::fuzz::writtenFile("picture", data, size);
    vips::VImage loaded;
    try {
        loaded = vips::VImage::new_from_file(
            file.c_str(),
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    } catch (const vips::VError&) {
        vips_error_clear();
        return 0;
    }
    if (double(loaded.width()) * loaded.height() > mostPixels || loaded.get_typeof("vips-loader") == 0)
        return 0;
    const std::string_view loader = loaded.get_string("vips-loader");
    std::unique_ptr<grel::detail::RowReader> rows;
    if (loader == "pngload")
        rows = grel::detail::PngRows::open(file, loaded);
    else if (loader == "tiffload")
        rows = grel::detail::TiffRows::open(file, loaded);
    if (!rows)
        return 0;
    std::vector<std::uint8_t> pixels;
    const bool whole =
        grel::fuzz::readInUnevenRuns(*rows, loaded.height(), VIPS_IMAGE_SIZEOF_LINE(loaded.get_image()), pixels);
    rows.reset();
    if (whole && (loader != "tiffload" || tiffFillsEveryPiece(file))) {
        const std::vector<std::uint8_t> expected = libvipsPixels(loaded);
        if (!expected.empty() && expected != pixels)
            std::abort();
    }
    vips_error_clear();
    return 0;
}
