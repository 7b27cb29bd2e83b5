#pragma once

// HEIC files made the way phones make them: the picture cut into square tiles (512 px on
// an iPhone), each tile coded as an HEVC image of its own and hidden, and a 'grid' image
// that lays them out, crops the padding off the last column and row, and carries the
// rotation ('irot'), the mirror ('imir') and the colour profile. libheif 1.15 writes no
// grids, so it codes each tile as a one-picture file here and the container is put
// together from those files' coded data and properties.

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace grel::testing {

struct HeicGrid {
    int tileSize = 512;
    int quality = 90;
    // Anti-clockwise quarter turns the reader applies ('irot'), 0...3; then the mirror
    // ('imir'): 0 none, 1 about the vertical axis (left-right), 2 about the horizontal one.
    int quarterTurns = 0;
    int mirror = 0;
    // An ICC profile for the grid image ('colr' of type 'prof'), empty for none.
    std::vector<std::uint8_t> icc;
};

namespace heic_detail {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint32_t v)
{
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

inline void put32(Bytes& b, std::uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

inline void putType(Bytes& b, const char* type) { b.insert(b.end(), type, type + 4); }

inline std::uint32_t get(const Bytes& b, std::size_t at, int bytes)
{
    if (at + std::size_t(bytes) > b.size())
        throw std::runtime_error("HEIC tile file ends inside a box");
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | b[at + std::size_t(i)];
    return v;
}

// A box: size, type, then its payload (for a full box the payload starts with version
// and flags).
inline Bytes box(const char* type, const Bytes& payload)
{
    Bytes b;
    put32(b, std::uint32_t(8 + payload.size()));
    putType(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes fullBox(const char* type, int version, std::uint32_t flags, const Bytes& payload)
{
    Bytes p;
    put32(p, std::uint32_t(version) << 24 | flags);
    p.insert(p.end(), payload.begin(), payload.end());
    return box(type, p);
}

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

struct BoxRef {
    std::string type;
    std::size_t begin;    // where the box starts
    std::size_t payload;  // where its payload starts
    std::size_t end;
};

inline std::vector<BoxRef> children(const Bytes& b, std::size_t begin, std::size_t end)
{
    std::vector<BoxRef> boxes;
    while (begin + 8 <= end) {
        const std::size_t size = get(b, begin, 4);
        if (size < 8 || begin + size > end)
            throw std::runtime_error("HEIC tile file has a box of a bad size");
        boxes.push_back({std::string(reinterpret_cast<const char*>(&b[begin + 4]), 4), begin, begin + 8, begin + size});
        begin += size;
    }
    return boxes;
}

inline const BoxRef& child(const std::vector<BoxRef>& boxes, const char* type)
{
    for (const BoxRef& r : boxes)
        if (r.type == type)
            return r;
    throw std::runtime_error(std::string("HEIC tile file has no ") + type + " box");
}

// One coded tile: its HEVC data and the property boxes libheif gave its image.
struct CodedTile {
    Bytes data;
    std::vector<Bytes> properties;
};

// The primary image of a one-picture HEIF file written by libheif.
inline CodedTile primaryOf(const Bytes& file)
{
    const std::vector<BoxRef> top = children(file, 0, file.size());
    const BoxRef& meta = child(top, "meta");
    const std::vector<BoxRef> inMeta = children(file, meta.payload + 4, meta.end);
    const std::uint32_t primary = get(file, child(inMeta, "pitm").payload + 4, 2);

    CodedTile tile;
    // iloc: where the primary item's bytes are.
    const BoxRef& iloc = child(inMeta, "iloc");
    std::size_t at = iloc.payload;
    const int version = int(get(file, at, 1));
    at += 4;
    const int sizes = int(get(file, at, 2));
    at += 2;
    const int offsetSize = sizes >> 12, lengthSize = sizes >> 8 & 15, baseSize = sizes >> 4 & 15;
    const int indexSize = version >= 1 ? sizes & 15 : 0;
    const std::uint32_t items = get(file, at, version < 2 ? 2 : 4);
    at += version < 2 ? 2 : 4;
    for (std::uint32_t i = 0; i < items; ++i) {
        const std::uint32_t id = get(file, at, version < 2 ? 2 : 4);
        at += version < 2 ? 2 : 4;
        if (version >= 1)
            at += 2;  // construction method: libheif keeps coded data in the file (0)
        at += 2;      // data reference index
        const std::uint32_t base = baseSize ? get(file, at, baseSize) : 0;
        at += std::size_t(baseSize);
        const std::uint32_t extents = get(file, at, 2);
        at += 2;
        for (std::uint32_t e = 0; e < extents; ++e) {
            at += std::size_t(indexSize);
            const std::uint32_t offset = offsetSize ? get(file, at, offsetSize) : 0;
            at += std::size_t(offsetSize);
            const std::uint32_t length = get(file, at, lengthSize);
            at += std::size_t(lengthSize);
            if (id == primary) {
                if (std::size_t(base) + offset + length > file.size())
                    throw std::runtime_error("HEIC tile's data lies outside its file");
                tile.data.insert(tile.data.end(), file.begin() + base + offset, file.begin() + base + offset + length);
            }
        }
    }
    // ipma: which of ipco's boxes are the primary item's properties.
    const BoxRef& iprp = child(inMeta, "iprp");
    const std::vector<BoxRef> inIprp = children(file, iprp.payload, iprp.end);
    const std::vector<BoxRef> properties = children(file, child(inIprp, "ipco").payload, child(inIprp, "ipco").end);
    const BoxRef& ipma = child(inIprp, "ipma");
    at = ipma.payload;
    const int ipmaVersion = int(get(file, at, 1));
    const bool wideIndex = (get(file, at, 4) & 1) != 0;
    at += 4;
    const std::uint32_t entries = get(file, at, 4);
    at += 4;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint32_t id = get(file, at, ipmaVersion < 1 ? 2 : 4);
        at += ipmaVersion < 1 ? 2 : 4;
        const std::uint32_t count = get(file, at, 1);
        at += 1;
        for (std::uint32_t a = 0; a < count; ++a) {
            const std::uint32_t index = wideIndex ? get(file, at, 2) & 0x7fff : get(file, at, 1) & 0x7f;
            at += wideIndex ? 2 : 1;
            if (id == primary && index >= 1 && index <= properties.size()) {
                const BoxRef& p = properties[index - 1];
                tile.properties.emplace_back(file.begin() + p.begin, file.begin() + p.end);
            }
        }
    }
    if (tile.data.empty())
        throw std::runtime_error("HEIC tile file has no coded picture");
    return tile;
}

inline void check(heif_error e)
{
    if (e.code != heif_error_Ok)
        throw std::runtime_error(std::string("libheif: ") + e.message);
}

// 8-bit interleaved RGB, width x height, as a libheif picture to code.
inline heif_image* rgbImage(const std::uint8_t* rgb, int width, int height)
{
    heif_image* image = nullptr;
    check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
    if (heif_error e = heif_image_add_plane(image, heif_channel_interleaved, width, height, 8); e.code != heif_error_Ok) {
        heif_image_release(image);
        check(e);
    }
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + std::size_t(y) * std::size_t(stride), rgb + std::size_t(y) * std::size_t(width) * 3,
                    std::size_t(width) * 3);
    return image;
}

// One tile of 8-bit interleaved RGB coded by libheif's HEVC encoder (x265).
inline CodedTile codedTile(const std::uint8_t* rgb, int size, int quality)
{
    heif_context* context = heif_context_alloc();
    heif_image* image = nullptr;
    heif_encoder* encoder = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    Bytes file;
    try {
        image = rgbImage(rgb, size, size);
        check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder));
        check(heif_encoder_set_lossy_quality(encoder, quality));
        options->macOS_compatibility_workaround = 0;
        check(heif_context_encode_image(context, image, encoder, options, nullptr));
        heif_writer writer{1, [](heif_context*, const void* data, std::size_t size, void* to) {
                               auto* bytes = static_cast<Bytes*>(to);
                               bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                                             static_cast<const std::uint8_t*>(data) + size);
                               return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                           }};
        check(heif_context_write(context, &writer, &file));
    } catch (...) {
        heif_encoding_options_free(options);
        if (encoder)
            heif_encoder_release(encoder);
        if (image)
            heif_image_release(image);
        heif_context_free(context);
        throw;
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_image_release(image);
    heif_context_free(context);
    return primaryOf(file);
}

}  // namespace heic_detail

// Writes `rgb` (8-bit interleaved RGB, width x height) as a grid HEIC.
inline void writeGridHeic(const std::uint8_t* rgb, int width, int height, const std::filesystem::path& file,
                          const HeicGrid& grid = {})
{
    using namespace heic_detail;
    const int size = grid.tileSize;
    const int columns = (width + size - 1) / size, rows = (height + size - 1) / size;
    if (width < 1 || height < 1 || size < 16 || size % 2 != 0 || columns * rows > 0xffff - 2)
        throw std::invalid_argument("writeGridHeic: bad sizes");

    // Tiles in reading order, the picture's last column and row repeated into the
    // padding, coded on every core.
    std::vector<CodedTile> tiles(std::size_t(columns) * std::size_t(rows));
    const auto code = [&](std::size_t index) {
        const int tx = int(index % std::size_t(columns)) * size, ty = int(index / std::size_t(columns)) * size;
        Bytes pixels(std::size_t(size) * std::size_t(size) * 3);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const std::size_t from =
                    (std::size_t(std::min(ty + y, height - 1)) * std::size_t(width) + std::size_t(std::min(tx + x, width - 1))) * 3;
                std::memcpy(&pixels[(std::size_t(y) * std::size_t(size) + std::size_t(x)) * 3], rgb + from, 3);
            }
        tiles[index] = codedTile(pixels.data(), size, grid.quality);
    };
    const std::size_t workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::future<void>> running;
    for (std::size_t next = 0; next < tiles.size(); ++next) {
        if (running.size() == workers) {
            running.front().get();
            running.erase(running.begin());
        }
        running.push_back(std::async(std::launch::async, code, next));
    }
    for (auto& r : running)
        r.get();

    // The property boxes, each stored once and shared by the tiles that have it (as
    // phones share one 'hvcC' among all their tiles).
    std::vector<Bytes> properties;
    const auto propertyIndex = [&](const Bytes& p) {
        const auto found = std::find(properties.begin(), properties.end(), p);
        if (found != properties.end())
            return int(found - properties.begin()) + 1;
        properties.push_back(p);
        return int(properties.size());
    };
    std::vector<std::vector<int>> tileProperties;
    for (const CodedTile& t : tiles) {
        std::vector<int> indices;
        for (const Bytes& p : t.properties)
            indices.push_back(propertyIndex(p));
        tileProperties.push_back(indices);
    }
    std::vector<int> gridProperties;
    {
        Bytes ispe;
        put32(ispe, std::uint32_t(width));
        put32(ispe, std::uint32_t(height));
        gridProperties.push_back(propertyIndex(fullBox("ispe", 0, 0, ispe)));
        if (!grid.icc.empty()) {
            Bytes colr;
            putType(colr, "prof");
            colr.insert(colr.end(), grid.icc.begin(), grid.icc.end());
            gridProperties.push_back(propertyIndex(box("colr", colr)));
        }
        if (grid.quarterTurns % 4 != 0)
            gridProperties.push_back(propertyIndex(box("irot", Bytes{std::uint8_t(grid.quarterTurns & 3)})));
        // imir's axis: 0 the vertical one (left and right swap), 1 the horizontal one.
        if (grid.mirror != 0)
            gridProperties.push_back(propertyIndex(box("imir", Bytes{std::uint8_t(grid.mirror == 1 ? 0 : 1)})));
    }
    if (properties.size() > 127)
        throw std::runtime_error("writeGridHeic: too many distinct tile properties");

    // Item 1 is the grid, items 2... its tiles.
    const std::uint32_t tileCount = std::uint32_t(tiles.size());
    Bytes gridData{0, 0, std::uint8_t(rows - 1), std::uint8_t(columns - 1)};
    if (rows > 256 || columns > 256 || width > 0xffff || height > 0xffff)
        throw std::invalid_argument("writeGridHeic: too large");
    put16(gridData, std::uint32_t(width));
    put16(gridData, std::uint32_t(height));

    const auto metaBox = [&](std::uint32_t mdatStart) {
        Bytes hdlr(4, 0);
        putType(hdlr, "pict");
        hdlr.insert(hdlr.end(), 13, 0);
        Bytes pitm;
        put16(pitm, 1);
        Bytes iinf;
        put16(iinf, tileCount + 1);
        const auto infe = [](std::uint32_t id, std::uint32_t flags, const char* type) {
            // item ID, protection index 0, item type, an empty name
            const Bytes e{std::uint8_t(id >> 8), std::uint8_t(id), 0, 0, std::uint8_t(type[0]), std::uint8_t(type[1]),
                          std::uint8_t(type[2]), std::uint8_t(type[3]), 0};
            return fullBox("infe", 2, flags, e);
        };
        append(iinf, infe(1, 0, "grid"));
        for (std::uint32_t t = 0; t < tileCount; ++t)
            append(iinf, infe(t + 2, 1, "hvc1"));
        Bytes dimg;
        put16(dimg, 1);
        put16(dimg, tileCount);
        for (std::uint32_t t = 0; t < tileCount; ++t)
            put16(dimg, t + 2);
        Bytes ipco;
        for (const Bytes& p : properties)
            append(ipco, p);
        Bytes ipma;
        put32(ipma, tileCount + 1);
        const auto associate = [&](std::uint32_t id, const std::vector<int>& indices, const Bytes& essential) {
            put16(ipma, id);
            ipma.push_back(std::uint8_t(indices.size()));
            for (int i : indices)
                ipma.push_back(std::uint8_t(
                    (std::find(essential.begin(), essential.end(), std::uint8_t(i)) != essential.end() ? 0x80 : 0) | i));
        };
        Bytes gridEssential;
        for (std::size_t i = 1; i < gridProperties.size(); ++i)  // colr, irot, imir
            gridEssential.push_back(std::uint8_t(gridProperties[i]));
        associate(1, gridProperties, gridEssential);
        for (std::uint32_t t = 0; t < tileCount; ++t) {
            Bytes essential;
            for (std::size_t i = 0; i < tiles[t].properties.size(); ++i)
                if (std::memcmp(tiles[t].properties[i].data() + 4, "hvcC", 4) == 0)
                    essential.push_back(std::uint8_t(tileProperties[t][i]));
            associate(t + 2, tileProperties[t], essential);
        }
        Bytes iprp = box("ipco", ipco);
        append(iprp, fullBox("ipma", 0, 0, ipma));
        // iloc version 1: the grid's description in 'idat' (construction method 1), the
        // tiles' coded data in 'mdat'.
        Bytes iloc;
        put16(iloc, 0x4400);
        put16(iloc, tileCount + 1);
        put16(iloc, 1);
        put16(iloc, 1);
        put16(iloc, 0);
        put16(iloc, 1);
        put32(iloc, 0);
        put32(iloc, std::uint32_t(gridData.size()));
        std::uint32_t offset = mdatStart + 8;
        for (std::uint32_t t = 0; t < tileCount; ++t) {
            put16(iloc, t + 2);
            put16(iloc, 0);
            put16(iloc, 0);
            put16(iloc, 1);
            put32(iloc, offset);
            put32(iloc, std::uint32_t(tiles[t].data.size()));
            offset += std::uint32_t(tiles[t].data.size());
        }
        Bytes meta;
        append(meta, fullBox("hdlr", 0, 0, hdlr));
        append(meta, fullBox("pitm", 0, 0, pitm));
        append(meta, fullBox("iinf", 0, 0, iinf));
        append(meta, fullBox("iref", 0, 0, box("dimg", dimg)));
        append(meta, box("iprp", iprp));
        append(meta, box("idat", gridData));
        append(meta, fullBox("iloc", 1, 0, iloc));
        return fullBox("meta", 0, 0, meta);
    };

    Bytes ftyp;
    putType(ftyp, "heic");
    put32(ftyp, 0);
    for (const char* brand : {"mif1", "MiHE", "miaf", "MiHB", "heic"})
        putType(ftyp, brand);
    Bytes out = box("ftyp", ftyp);
    const std::size_t metaSize = metaBox(0).size();
    append(out, metaBox(std::uint32_t(out.size() + metaSize)));
    Bytes mdat;
    for (const CodedTile& t : tiles)
        append(mdat, t.data);
    append(out, box("mdat", mdat));

    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    if (!stream.flush())
        throw std::runtime_error("writeGridHeic: cannot write " + file.string());
}

// Writes `picture` (8-bit interleaved RGB) as a one-picture HEIC with a thumbnail stored
// beside it, as cameras and converters store one: `thumbnail`, reduced by libheif to fit
// a square of `thumbnailSize` pixels.
inline void writeHeicWithStoredThumbnail(const std::uint8_t* picture, int width, int height,
                                         const std::uint8_t* thumbnail, int thumbnailWidth, int thumbnailHeight,
                                         int thumbnailSize, const std::filesystem::path& file)
{
    using namespace heic_detail;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* main = nullptr;
    heif_image* small = nullptr;
    heif_image_handle* handle = nullptr;
    heif_image_handle* thumbnailHandle = nullptr;
    try {
        check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder));
        check(heif_encoder_set_lossy_quality(encoder, 90));
        main = rgbImage(picture, width, height);
        check(heif_context_encode_image(context, main, encoder, nullptr, &handle));
        small = rgbImage(thumbnail, thumbnailWidth, thumbnailHeight);
        check(heif_context_encode_thumbnail(context, small, handle, encoder, nullptr, thumbnailSize, &thumbnailHandle));
        if (!thumbnailHandle)
            throw std::invalid_argument("writeHeicWithStoredThumbnail: the thumbnail fits its square already");
        check(heif_context_write_to_file(context, file.c_str()));
    } catch (...) {
        if (thumbnailHandle)
            heif_image_handle_release(thumbnailHandle);
        if (handle)
            heif_image_handle_release(handle);
        if (small)
            heif_image_release(small);
        if (main)
            heif_image_release(main);
        if (encoder)
            heif_encoder_release(encoder);
        heif_context_free(context);
        throw;
    }
    heif_image_handle_release(thumbnailHandle);
    heif_image_handle_release(handle);
    heif_image_release(small);
    heif_image_release(main);
    heif_encoder_release(encoder);
    heif_context_free(context);
}

}  // namespace grel::testing
