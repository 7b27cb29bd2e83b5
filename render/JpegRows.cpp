#include "render/JpegRows.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include "render/BufferedFile.h"

namespace grel::detail {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps
// back to the setjmp of the function that called into the library. Those functions hold
// no object with a destructor across the call.
// The compressed data, refilled from the file 256 KB at a time. libjpeg's own stdio
// source refills 4 KB at a time, and its Huffman decoder takes its fast path only while
// 512 bytes per block of a unit remain in the buffer: for a 4:2:0 photo (six blocks)
// three quarters of the file went through the slow one. Otherwise as libjpeg's: an
// empty file is an error, and a file that ends early a warning followed by a made-up
// end of the picture.
struct LargeBufferSource {
    jpeg_source_mgr manager{};  // first, so that libjpeg's pointer to it is one to this
    std::FILE* file = nullptr;
    std::vector<JOCTET> buffer;
    bool started = false;
};

struct JpegRows::Decoder {
    explicit Decoder(const std::filesystem::path& path) : file(path) {}

    jpeg_decompress_struct info{};
    struct Errors {
        jpeg_error_mgr manager{};
        std::jmp_buf jump{};
        std::shared_ptr<DamageLog> damage;  // where warnings of missing pixels go, if anywhere
    } errors;
    BufferedFile file;
    LargeBufferSource source;
    bool created = false;
    int nextRow = 0;
    // libvips's picture: as wide and as tall as the decoder's, or (reduced) without the
    // last column and row of partial blocks, which its loader cuts off.
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> wideRow;  // a decoded row, when the decoder's is wider

    ~Decoder()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }
};

namespace {

[[noreturn]] void jumpBack(j_common_ptr info)
{
    auto* errors = reinterpret_cast<JpegRows::Decoder::Errors*>(info->err);
    std::longjmp(errors->jump, 1);
}

// Warnings (corrupt data, a file cut short) are decoded through, as libvips's loader
// does by default; neither they nor errors are printed.
void stayQuiet(j_common_ptr) {}

// libjpeg's warnings of pixels it could not decode: the file ended (it makes up the
// rest), or the compressed data broke off or made no sense (it skips to the next
// restart marker). Others, such as stray bytes between markers, lose no pixel.
void noteDamage(j_common_ptr info, int level)
{
    auto* errors = reinterpret_cast<JpegRows::Decoder::Errors*>(info->err);
    if (level >= 0 || !errors->damage)
        return;
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
        errors->damage->note(Damage::endsEarly);
        break;
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_NOT_SEQUENTIAL:
        errors->damage->note(Damage::corruptData);
        break;
    default:
        break;
    }
}

void startSource(j_decompress_ptr info) { reinterpret_cast<LargeBufferSource*>(info->src)->started = false; }

boolean fillSource(j_decompress_ptr info)
{
    auto* source = reinterpret_cast<LargeBufferSource*>(info->src);
    std::size_t got = std::fread(source->buffer.data(), 1, source->buffer.size(), source->file);
    if (got == 0) {
        if (!source->started)
            ERREXIT(info, JERR_INPUT_EMPTY);
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    }
    source->manager.next_input_byte = source->buffer.data();
    source->manager.bytes_in_buffer = got;
    source->started = true;
    return TRUE;
}

void skipSource(j_decompress_ptr info, long bytes)
{
    if (bytes <= 0)
        return;
    jpeg_source_mgr& manager = *info->src;
    while (static_cast<std::size_t>(bytes) > manager.bytes_in_buffer) {
        bytes -= static_cast<long>(manager.bytes_in_buffer);
        fillSource(info);
    }
    manager.next_input_byte += bytes;
    manager.bytes_in_buffer -= static_cast<std::size_t>(bytes);
}

void endSource(j_decompress_ptr) {}

void useLargeBufferSource(JpegRows::Decoder& d)
{
    LargeBufferSource& source = d.source;
    source.file = d.file.get();
    source.buffer.resize(std::size_t(1) << 18);
    source.manager.init_source = startSource;
    source.manager.fill_input_buffer = fillSource;
    source.manager.skip_input_data = skipSource;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = endSource;
    d.info.src = &source.manager;
}

// Reads the header and starts decompressing at 1/`shrink`; false on a fatal error.
bool start(JpegRows::Decoder& d, int shrink)
{
    if (setjmp(d.errors.jump))
        return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    useLargeBufferSource(d);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK)
        return false;
    d.info.scale_num = 1;
    d.info.scale_denom = static_cast<unsigned>(shrink);
    jpeg_calc_output_dimensions(&d.info);
    // Only what libvips's loader hands on unchanged: RGB (from YCbCr or RGB) and grey.
    if (d.info.out_color_space != JCS_RGB && d.info.out_color_space != JCS_GRAYSCALE)
        return false;
    jpeg_start_decompress(&d.info);
    return true;
}

bool readScanlines(JpegRows::Decoder& d, std::uint8_t* const* rows, int count)
{
    if (setjmp(d.errors.jump))
        return false;
    if (!d.wideRow.empty()) {
        JSAMPROW wide = d.wideRow.data();
        const std::size_t bytes = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.info.output_components);
        for (int i = 0; i < count; ++i) {
            if (jpeg_read_scanlines(&d.info, &wide, 1) != 1)
                return false;
            std::memcpy(rows[i], wide, bytes);
        }
        return true;
    }
    for (int done = 0; done < count;) {
        const JDIMENSION got =
            jpeg_read_scanlines(&d.info, const_cast<JSAMPARRAY>(rows + done), static_cast<JDIMENSION>(count - done));
        if (got == 0)
            return false;
        done += static_cast<int>(got);
    }
    return true;
}

}  // namespace

JpegRows::JpegRows(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}

JpegRows::~JpegRows() = default;

std::unique_ptr<JpegRows> JpegRows::open(const std::filesystem::path& file, int shrink, const vips::VImage& loaded,
                                         std::shared_ptr<DamageLog> damage)
{
    if (loaded.format() != VIPS_FORMAT_UCHAR || (loaded.bands() != 1 && loaded.bands() != 3) ||
        loaded.interpretation() == VIPS_INTERPRETATION_CMYK)
        return nullptr;
    auto decoder = std::make_unique<Decoder>(file);
    if (!decoder->file.get())
        return nullptr;
    decoder->info.err = jpeg_std_error(&decoder->errors.manager);
    decoder->errors.manager.error_exit = jumpBack;
    decoder->errors.manager.output_message = stayQuiet;
    decoder->errors.manager.emit_message = noteDamage;
    decoder->errors.damage = std::move(damage);
    if (!start(*decoder, shrink))
        return nullptr;
    const jpeg_decompress_struct& info = decoder->info;
    const auto fits = [shrink](int given, JDIMENSION stored, JDIMENSION decoded) {
        return given == int(decoded) || given == int(stored) / shrink;
    };
    if (!fits(loaded.width(), info.image_width, info.output_width) ||
        !fits(loaded.height(), info.image_height, info.output_height) || info.output_components != loaded.bands())
        return nullptr;
    decoder->width = loaded.width();
    decoder->height = loaded.height();
    if (int(info.output_width) != decoder->width)
        decoder->wideRow.resize(static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(info.output_components));
    return std::unique_ptr<JpegRows>(new JpegRows(std::move(decoder)));
}

std::optional<vips::VImage> JpegRows::decodeInMemory(const std::filesystem::path& file, int shrink,
                                                     const vips::VImage& loaded, std::shared_ptr<DamageLog> damage)
{
    std::unique_ptr<JpegRows> rows = open(file, shrink, loaded, std::move(damage));
    if (!rows)
        return std::nullopt;
    VipsImage* memory = vips_image_new_memory();
    vips::VImage image(memory);
    vips_image_init_fields(memory, loaded.width(), loaded.height(), loaded.bands(), VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, loaded.interpretation(), loaded.xres(), loaded.yres());
    if (vips_image_write_prepare(memory) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    std::vector<std::uint8_t*> table(static_cast<std::size_t>(loaded.height()));
    for (int y = 0; y < loaded.height(); ++y)
        table[static_cast<std::size_t>(y)] = VIPS_IMAGE_ADDR(memory, 0, y);
    if (!rows->read(0, loaded.height(), table.data()))
        return std::nullopt;
    return image;
}

bool JpegRows::read(int y, int count, std::uint8_t* const* rows)
{
    Decoder& d = *decoder_;
    if (y != d.nextRow || count < 1 || y + count > d.height)
        return false;
    if (!readScanlines(d, rows, count))
        return false;
    d.nextRow = y + count;
    return true;
}

}  // namespace grel::detail
