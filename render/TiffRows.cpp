#include "render/TiffRows.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <vector>

#include <tiffio.h>

namespace grel::detail {

namespace {

// How libvips's loader turns a row of the file's samples into its pixels.
enum class Unpack {
    copy,           // as stored: RGB, grey (black at 0), with or without alpha
    invertGrey,     // grey with white at 0 (8 or 16 bits): the first sample turned over
    packedGrey,     // 1, 2 or 4-bit grey, each sample widened to 8 bits
    palette,        // indices into a colour map, as RGB or (a map of greys) as grey
};

// The compressions libtiff decodes into the samples as stored, without a colour
// conversion of its own.
bool isPlainCompression(std::uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
        return true;
    default:
        return false;
    }
}

int ignoreMessage(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

}  // namespace

TiffFile openQuietly(const std::filesystem::path& file, const char* mode)
{
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                               TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ignoreMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreMessage, nullptr);
    return TiffFile(TIFFOpenExt(file.c_str(), mode, options.get()), TIFFClose);
}

struct TiffRows::Decoder {
    TiffFile file{nullptr, TIFFClose};
    TIFF* tiff = nullptr;  // file.get(), used throughout
    int width = 0;
    int height = 0;
    int samples = 0;
    int bits = 0;
    bool whiteIsZero = false;
    Unpack unpack = Unpack::copy;
    std::size_t outRowBytes = 0;

    // A colour map's entries in 8 bits; `greyMap` when its three maps are the same.
    std::array<std::uint8_t, 256> red{}, green{}, blue{};
    bool greyMap = false;

    // Strips are decoded a row at a time (libvips's loader decodes short ones whole,
    // to the same pixels): no more than a row is kept, and rows stored as they are
    // unpacked are decoded straight into the reader's. Tiles are decoded a row of
    // tiles at a time.
    bool tiled = false;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
    std::size_t fileRowBytes = 0;  // a row of the file's samples, unpacked by `unpack`
    std::vector<std::uint8_t> held;  // the last row or row of tiles decoded, when kept
    std::vector<std::uint8_t> tile;
    int heldTop = -1;  // the first row of a row of tiles in `held`; -1 before the first

    int nextRow = 0;
    bool failed = false;

    bool layOut(const vips::VImage& loaded);
    bool readRow(int y, std::uint8_t* out);
    bool readTileRowHolding(int y);
    void unpackRow(const std::uint8_t* in, std::uint8_t* out) const;
};

bool TiffRows::Decoder::layOut(const vips::VImage& loaded)
{
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
                  compression = COMPRESSION_NONE;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h) ||
        !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (int(w) != loaded.width() || int(h) != loaded.height() || planar != PLANARCONFIG_CONTIG ||
        format != SAMPLEFORMAT_UINT || !isPlainCompression(compression) || !TIFFIsCODECConfigured(compression))
        return false;
    // libvips's loader premultiplies nothing back, but divides an associated alpha out.
    std::uint16_t extraCount = 0;
    std::uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    for (int i = 0; i < extraCount; ++i)
        if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA)
            return false;
    width = int(w);
    height = int(h);
    samples = spp;
    bits = bps;
    whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    int bands = samples;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        if (bits == 8 || bits == 16) {
            if (samples > 2)
                return false;
            unpack = whiteIsZero ? Unpack::invertGrey : Unpack::copy;
        } else if (bits == 1 || bits == 2 || bits == 4) {
            if (samples != 1)
                return false;
            unpack = Unpack::packedGrey;
        } else
            return false;
        break;
    case PHOTOMETRIC_RGB:
        if ((bits != 8 && bits != 16) || (samples != 3 && samples != 4))
            return false;
        unpack = Unpack::copy;
        break;
    case PHOTOMETRIC_PALETTE: {
        if (samples != 1 || (bits != 1 && bits != 2 && bits != 4 && bits != 8))
            return false;
        std::uint16_t *r16 = nullptr, *g16 = nullptr, *b16 = nullptr;
        if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &r16, &g16, &b16))
            return false;
        const int entries = 1 << bits;
        // Maps written in 8 bits (every high byte zero) are taken as they are.
        bool eightBitMap = true;
        greyMap = true;
        for (int i = 0; i < entries; ++i) {
            if ((r16[i] >> 8) | (g16[i] >> 8) | (b16[i] >> 8))
                eightBitMap = false;
            if (r16[i] != g16[i] || g16[i] != b16[i])
                greyMap = false;
        }
        for (int i = 0; i < entries; ++i) {
            red[std::size_t(i)] = std::uint8_t(eightBitMap ? r16[i] & 0xff : r16[i] >> 8);
            green[std::size_t(i)] = std::uint8_t(eightBitMap ? g16[i] & 0xff : g16[i] >> 8);
            blue[std::size_t(i)] = std::uint8_t(eightBitMap ? b16[i] & 0xff : b16[i] >> 8);
        }
        unpack = Unpack::palette;
        bands = greyMap ? 1 : 3;
        break;
    }
    default:
        return false;
    }
    const VipsBandFormat expected = bits == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
    if (loaded.bands() != bands || loaded.format() != expected)
        return false;
    outRowBytes = VIPS_IMAGE_SIZEOF_LINE(loaded.get_image());

    tiled = TIFFIsTiled(tiff);
    if (tiled) {
        std::uint32_t tw = 0, th = 0;
        // Tiles of packed samples start each of their rows on a byte: left to libvips.
        if (bits < 8 || !TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &th) ||
            tw == 0 || th == 0 || tw > 10000 || th > 10000)
            return false;
        tileWidth = tw;
        tileHeight = th;
        fileRowBytes = std::size_t(width) * std::size_t(samples) * std::size_t(bits / 8);
        const tmsize_t tileBytes = TIFFTileSize(tiff);
        if (tileBytes <= 0 || std::size_t(tileBytes) != std::size_t(tw) * th * samples * (bits / 8))
            return false;
        tile.resize(std::size_t(tileBytes));
        held.resize(fileRowBytes * tileHeight);
        return true;
    }
    const tmsize_t scanline = TIFFScanlineSize(tiff);
    if (scanline <= 0)
        return false;
    fileRowBytes = std::size_t(scanline);
    // A row as libtiff counts it holds the samples unpacked from it, and a row decoded
    // straight into the reader's is exactly as long.
    const std::size_t sampleBytes = (std::size_t(width) * std::size_t(samples) * std::size_t(bits) + 7) / 8;
    if (fileRowBytes < sampleBytes || (unpack == Unpack::copy && fileRowBytes != outRowBytes))
        return false;
    if (unpack != Unpack::copy)
        held.resize(fileRowBytes);
    return true;
}

// Row `y`, the one after the last, into `out` as libvips's loader gives it.
bool TiffRows::Decoder::readRow(int y, std::uint8_t* out)
{
    if (!tiled) {
        if (unpack == Unpack::copy)
            return TIFFReadScanline(tiff, out, std::uint32_t(y), 0) == 1;
        if (TIFFReadScanline(tiff, held.data(), std::uint32_t(y), 0) != 1)
            return false;
        unpackRow(held.data(), out);
        return true;
    }
    if ((heldTop < 0 || y >= heldTop + int(tileHeight)) && !readTileRowHolding(y))
        return false;
    unpackRow(held.data() + fileRowBytes * std::size_t(y - heldTop), out);
    return true;
}

// Decodes the row of tiles that holds row `y` into `held`, side by side.
bool TiffRows::Decoder::readTileRowHolding(int y)
{
    const int top = y / int(tileHeight) * int(tileHeight);
    const int rows = std::min(int(tileHeight), height - top);
    const std::size_t pixelBytes = std::size_t(samples) * std::size_t(bits / 8);
    const std::size_t tileRowBytes = std::size_t(tileWidth) * pixelBytes;
    for (int x = 0; x < width; x += int(tileWidth)) {
        if (TIFFReadTile(tiff, tile.data(), std::uint32_t(x), std::uint32_t(top), 0, 0) < 0)
            return false;
        const std::size_t bytes = std::size_t(std::min(int(tileWidth), width - x)) * pixelBytes;
        for (int i = 0; i < rows; ++i)
            std::memcpy(held.data() + fileRowBytes * std::size_t(i) + std::size_t(x) * pixelBytes,
                        tile.data() + tileRowBytes * std::size_t(i), bytes);
    }
    heldTop = top;
    return true;
}

void TiffRows::Decoder::unpackRow(const std::uint8_t* in, std::uint8_t* out) const
{
    switch (unpack) {
    case Unpack::copy:
        std::memcpy(out, in, outRowBytes);
        return;
    case Unpack::invertGrey:
        if (bits == 8) {
            for (int x = 0; x < width; ++x, in += samples, out += samples) {
                out[0] = std::uint8_t(255 - in[0]);
                if (samples > 1)
                    out[1] = in[1];
            }
        } else {
            const auto* from = reinterpret_cast<const std::uint16_t*>(in);
            auto* to = reinterpret_cast<std::uint16_t*>(out);
            for (int x = 0; x < width; ++x, from += samples, to += samples) {
                to[0] = std::uint16_t(65535 - from[0]);
                if (samples > 1)
                    to[1] = from[1];
            }
        }
        return;
    case Unpack::packedGrey: {
        // Each sample's bits repeated down the byte: 1 bit to 0 or 255, 2 bits 10 to
        // 10101010, 4 bits 1001 to 10011001; white at zero turned over first.
        const std::uint8_t flip = whiteIsZero ? 0xff : 0;
        const int perByte = 8 / bits;
        std::uint8_t byte = 0;  // the samples of this byte not yet taken, from the top
        for (int x = 0; x < width; ++x) {
            if (x % perByte == 0)
                byte = *in++ ^ flip;
            const int top = byte >> (8 - bits);
            int wide = top;
            for (int filled = bits; filled < 8; filled += bits)
                wide = (wide << bits) | top;
            out[x] = std::uint8_t(wide);
            byte = std::uint8_t(byte << bits);
        }
        return;
    }
    case Unpack::palette: {
        const int perByte = 8 / bits;
        std::uint8_t byte = 0;  // the indices of this byte not yet taken, from the top
        for (int x = 0; x < width; ++x) {
            if (x % perByte == 0)
                byte = *in++;
            const std::size_t index = std::size_t(byte >> (8 - bits));
            byte = std::uint8_t(bits == 8 ? 0 : byte << bits);
            if (greyMap)
                *out++ = red[index];
            else {
                *out++ = red[index];
                *out++ = green[index];
                *out++ = blue[index];
            }
        }
        return;
    }
    }
}

TiffRows::TiffRows(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}

TiffRows::~TiffRows() = default;

std::unique_ptr<TiffRows> TiffRows::open(const std::filesystem::path& file, const vips::VImage& loaded)
{
    auto decoder = std::make_unique<Decoder>();
    // Read, not mapped: the pages of a mapped file would stay in the process's memory
    // as it is read.
    decoder->file = openQuietly(file, "rm");
    decoder->tiff = decoder->file.get();
    if (!decoder->tiff || !decoder->layOut(loaded))
        return nullptr;
    return std::unique_ptr<TiffRows>(new TiffRows(std::move(decoder)));
}

bool TiffRows::read(int y, int count, std::uint8_t* const* rows)
{
    Decoder& d = *decoder_;
    if (d.failed || y != d.nextRow || count < 1 || y + count > d.height)
        return false;
    for (int i = 0; i < count; ++i)
        if (!d.readRow(y + i, rows[i])) {
            d.failed = true;
            return false;
        }
    d.nextRow = y + count;
    return true;
}

}  // namespace grel::detail
