// Bytes as a JPEG file, decoded by our own row reader at every reduction libvips's
// loader offers, in uneven runs of rows, and into memory.
#include <algorithm>
#include <vector>

#include <vips/vips8>

#include "FuzzSupport.h"
#include "RowReading.h"
#include "render/JpegRows.h"
#include "render/Vips.h"

namespace {

// Larger pictures are skipped: reading them says nothing more and takes long.
constexpr double mostPixels = 16e6;

bool reducible(const std::filesystem::path& file, int shrink)
{
    try {
        const vips::VImage stored = vips::VImage::new_from_file(file.c_str());
        return std::min(stored.width(), stored.height()) >= shrink;
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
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
    using grel::detail::JpegRows;
    const std::filesystem::path file = grel::fuzz::writtenFile("photo.jpg", data, size);
    for (const int shrink : {1, 2, 8}) {
        // Reductions that would leave a side without pixels are never asked of the
        // loader (libvips stops the process on such a picture).
        if (shrink > 1 && !reducible(file, shrink))
            break;
        vips::VImage loaded;
        try {
            loaded = vips::VImage::new_from_file(
                file.c_str(), vips::VImage::option()->set("shrink", shrink)->set("access", VIPS_ACCESS_SEQUENTIAL));
        } catch (const vips::VError&) {
            vips_error_clear();
            return 0;
        }
        if (double(loaded.width()) * loaded.height() > mostPixels)
            return 0;
        if (std::unique_ptr<JpegRows> rows = JpegRows::open(file, shrink, loaded)) {
            std::vector<std::uint8_t> pixels;
            grel::fuzz::readInUnevenRuns(*rows, loaded.height(), VIPS_IMAGE_SIZEOF_LINE(loaded.get_image()), pixels);
        }
        JpegRows::decodeInMemory(file, shrink, loaded);
        vips_error_clear();
    }
    return 0;
}
