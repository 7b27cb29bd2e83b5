#include "render/PngRows.h"

#include <csetjmp>

#include <png.h>

#include "render/BufferedFile.h"

namespace grel::detail {

// libpng reports a fatal error through png_error, whose handler here jumps back to the
// setjmp of the function that called into the library (libpng's own png_jmpbuf). Those
// functions hold no object with a destructor across the call.
struct PngRows::Decoder {
    explicit Decoder(const std::filesystem::path& path) : file(path) {}

    BufferedFile file;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int height = 0;
    int nextRow = 0;
    bool failed = false;

    ~Decoder()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

namespace {

[[noreturn]] void jumpBack(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// Warnings (a bad checksum of a metadata chunk, a stray chunk) lose no pixel; they
// are not printed.
void stayQuiet(png_structp, png_const_charp) {}

// The largest side libvips allows, which it sets as libpng's limit too.
constexpr png_uint_32 largestSide = 10000000;

// Reads the header and sets the transforms libvips's loader sets, to the bands and
// format it opens the file as; false on a fatal error or an interlaced file.
bool start(PngRows::Decoder& d)
{
    if (setjmp(png_jmpbuf(d.png)))
        return false;
    // As libvips's loader told to stop at a truncation: profiles are not checked, but
    // the image data's checksums are (a file with a bad one fails).
    png_set_option(d.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_user_limits(d.png, largestSide, largestSide);
    png_set_chunk_malloc_max(d.png, 50 * 1024 * 1024);
    png_set_chunk_cache_max(d.png, 100);
    d.info = png_create_info_struct(d.png);
    if (!d.info)
        return false;
    png_init_io(d.png, d.file.get());
    png_read_info(d.png, d.info);
    if (png_get_interlace_type(d.png, d.info) != PNG_INTERLACE_NONE)
        return false;
    const int colourType = png_get_color_type(d.png, d.info);
    const int bitDepth = png_get_bit_depth(d.png, d.info);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(d.png);
    if (png_get_valid(d.png, d.info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(d.png);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(d.png);
    // libvips keeps 16-bit samples in the machine's order.
    if (bitDepth > 8 && !vips_amiMSBfirst())
        png_set_swap(d.png);
    png_read_update_info(d.png, d.info);
    return true;
}

bool readRows(PngRows::Decoder& d, std::uint8_t* const* rows, int count)
{
    if (setjmp(png_jmpbuf(d.png)))
        return false;
    for (int i = 0; i < count; ++i)
        png_read_row(d.png, rows[i], nullptr);
    return true;
}

}  // namespace

PngRows::PngRows(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}

PngRows::~PngRows() = default;

std::unique_ptr<PngRows> PngRows::open(const std::filesystem::path& file, const vips::VImage& loaded)
{
    if (loaded.format() != VIPS_FORMAT_UCHAR && loaded.format() != VIPS_FORMAT_USHORT)
        return nullptr;
    auto decoder = std::make_unique<Decoder>(file);
    if (!decoder->file.get())
        return nullptr;
    decoder->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpBack, stayQuiet);
    if (!decoder->png || !start(*decoder))
        return nullptr;
    const Decoder& d = *decoder;
    const bool sixteenBits = png_get_bit_depth(d.png, d.info) > 8;
    if (int(png_get_image_width(d.png, d.info)) != loaded.width() ||
        int(png_get_image_height(d.png, d.info)) != loaded.height() ||
        int(png_get_channels(d.png, d.info)) != loaded.bands() ||
        sixteenBits != (loaded.format() == VIPS_FORMAT_USHORT) ||
        png_get_rowbytes(d.png, d.info) != VIPS_IMAGE_SIZEOF_LINE(loaded.get_image()))
        return nullptr;
    decoder->height = loaded.height();
    return std::unique_ptr<PngRows>(new PngRows(std::move(decoder)));
}

bool PngRows::read(int y, int count, std::uint8_t* const* rows)
{
    Decoder& d = *decoder_;
    if (d.failed || y != d.nextRow || count < 1 || y + count > d.height)
        return false;
    if (!readRows(d, rows, count)) {
        // libpng cannot go on after an error.
        d.failed = true;
        return false;
    }
    d.nextRow = y + count;
    return true;
}

}  // namespace grel::detail
