#include "render/Damage.h"

#include <array>
#include <fstream>
#include <string>
#include <string_view>

namespace grel {

const char* damageReason(Damage damage)
{
    switch (damage) {
    case Damage::endsEarly:
        return "the file ends early";
    case Damage::corruptData:
        return "some of its data is corrupt";
    }
    return "some of its data is corrupt";
}

namespace detail {

namespace {

// The first 8 and the last 12 bytes of a file.
struct FileEnds {
    std::string start;
    std::string end;
};

FileEnds fileEnds(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::array<char, 8> head{};
    in.read(head.data(), head.size());
    FileEnds ends{std::string(head.data(), std::size_t(in.gcount())), {}};
    std::array<char, 12> tail{};
    in.clear();
    in.seekg(-std::streamoff(tail.size()), std::ios::end);
    in.read(tail.data(), tail.size());
    ends.end.assign(tail.data(), std::size_t(in.gcount()));
    return ends;
}

bool isPng(const FileEnds& ends) { return std::string_view(ends.start).starts_with("\x89PNG"); }

// A whole PNG ends with its IEND chunk: a length of 0, the name, the fixed CRC.
bool pngIsWhole(const FileEnds& ends) { return ends.end == std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12); }

}  // namespace

Damage damageOfFileThatFailedToDecode(const std::filesystem::path& file)
{
    const FileEnds ends = fileEnds(file);
    // libvips's JPEG loader fails on nothing but a missing end at that setting.
    if (std::string_view(ends.start).starts_with("\xFF\xD8"))
        return Damage::endsEarly;
    if (isPng(ends))
        return pngIsWhole(ends) ? Damage::corruptData : Damage::endsEarly;
    return Damage::corruptData;
}

std::optional<Damage> damageOfFileEnd(const std::filesystem::path& file)
{
    const FileEnds ends = fileEnds(file);
    if (isPng(ends) && !pngIsWhole(ends))
        return Damage::endsEarly;
    return std::nullopt;
}

}  // namespace detail
}  // namespace grel
