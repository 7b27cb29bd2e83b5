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

Damage damageOfFileThatFailedToDecode(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::array<char, 8> head{};
    in.read(head.data(), head.size());
    const std::string_view start(head.data(), std::size_t(in.gcount()));
    std::array<char, 12> tail{};
    in.clear();
    in.seekg(-std::streamoff(tail.size()), std::ios::end);
    in.read(tail.data(), tail.size());
    const std::string_view end(tail.data(), std::size_t(in.gcount()));
    // libvips's JPEG loader fails on nothing but a missing end at that setting.
    if (start.starts_with("\xFF\xD8"))
        return Damage::endsEarly;
    // A whole PNG ends with its IEND chunk: a length of 0, the name, the fixed CRC.
    if (start.starts_with("\x89PNG"))
        return end == std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12) ? Damage::corruptData : Damage::endsEarly;
    return Damage::corruptData;
}

}  // namespace detail
}  // namespace grel
