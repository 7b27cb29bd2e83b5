/*
 * Edits copies of two metadata blocks to suit an exported picture: one function cuts the link from
 * an EXIF block's first directory to the next, the other rewrites the orientation values in an XMP
 * packet to 1. Both work on a string of their own and return it, so the caller's bytes stay as
 * they were. The EXIF side checks each offset it takes from the block before it reads or writes
 * there. The XMP side is a plain text search, not an XML parser.
 */
#include "render/Metadata.h"

#include <cstddef>
#include <cstdint>
#include <cctype>

namespace grel::detail {

namespace {

// Reads and writes TIFF integers in the block's byte order.
struct TiffBytes {
    std::string& bytes;
    std::size_t base;  // where the TIFF header starts
    bool bigEndian;

    // The first test must come first: for an offset past the end the subtraction would wrap round
    // to a huge size. Neither read nor write32 checks its range, so callers ask here before using
    // them.
    bool holds(std::size_t offset, std::size_t size) const
    {
        return base + offset <= bytes.size() && size <= bytes.size() - base - offset;
    }
    std::uint32_t read(std::size_t offset, int size) const
    {
        std::uint32_t value = 0;
        for (int i = 0; i < size; ++i) {
            // Fetches the most significant byte first in either order: little-endian 2A 00 is read
            // as 00, then 2A, giving 42.
            const auto byte = std::uint8_t(bytes[base + offset + std::size_t(bigEndian ? i : size - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }
    void write32(std::size_t offset, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i) {
            const int shift = 8 * (bigEndian ? 3 - i : i);
            bytes[base + offset + std::size_t(i)] = char((value >> shift) & 0xff);
        }
    }
};

}  // namespace

std::string exifWithoutThumbnail(std::string_view exif)
{
    std::string block(exif);
    // The length is given because the marker holds zero bytes, at which a plain C string would
    // end.
    constexpr std::string_view marker("Exif\0\0", 6);
    TiffBytes tiff{block, std::string_view(block).starts_with(marker) ? marker.size() : 0, false};
    if (!tiff.holds(0, 8))
        return block;
    const std::string_view order = std::string_view(block).substr(tiff.base, 2);
    if (order != "II" && order != "MM")
        return block;
    tiff.bigEndian = order == "MM";
    if (tiff.read(2, 2) != 42)
        return block;
    const std::size_t first = tiff.read(4, 4);
    if (!tiff.holds(first, 2))
        return block;
    // The first directory: a count, twelve bytes per entry, then the offset of the next.
    const std::size_t next = first + 2 + 12 * std::size_t(tiff.read(first, 2));
    // With the directory at 8 and 3 entries, `next` is 8 + 2 + 36 = 46, so bytes 46 to 49 must
    // exist.
    if (!tiff.holds(next, 4))
        return block;
    tiff.write32(next, 0);
    return block;
}

std::string xmpUpright(std::string_view xmp)
{
    std::string packet(xmp);
    for (const std::string_view name : {std::string_view("tiff:Orientation"), std::string_view("exif:Orientation")}) {
        for (std::size_t at = packet.find(name); at != std::string::npos; at = packet.find(name, at + 1)) {
            // An attribute (after a space) or an opening tag; not a closing tag nor a
            // longer name that ends the same way.
            const char before = at > 0 ? packet[at - 1] : '\0';
            const bool attribute = std::isspace(static_cast<unsigned char>(before)) != 0;
            if (!attribute && before != '<')
                continue;
            std::size_t p = at + name.size();
            while (p < packet.size() && std::isspace(static_cast<unsigned char>(packet[p])))
                ++p;
            if (p >= packet.size())
                break;
            // An end of npos means no value to replace: the name is followed by something else, or
            // its value is never closed.
            std::size_t valueStart = 0, valueEnd = std::string::npos;
            if (attribute && packet[p] == '=') {  // tiff:Orientation="6"
                ++p;
                while (p < packet.size() && std::isspace(static_cast<unsigned char>(packet[p])))
                    ++p;
                if (p >= packet.size() || (packet[p] != '"' && packet[p] != '\''))
                    continue;
                valueStart = p + 1;
                valueEnd = packet.find(packet[p], valueStart);
            } else if (!attribute && packet[p] == '>') {  // <tiff:Orientation>6</tiff:Orientation>
                valueStart = p + 1;
                valueEnd = packet.find('<', valueStart);
            }
            if (valueEnd == std::string::npos)
                continue;
            // The new value may differ in length, but it lies after `at`, so the search can go on
            // from at + 1 in the new string.
            packet = packet.substr(0, valueStart) + "1" + packet.substr(valueEnd);
        }
    }
    return packet;
}

}  // namespace grel::detail
