#pragma once

// Small photos made by the tests themselves, and ways to look at what was written.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "render/Image.h"
#include "render/Vips.h"

namespace grel::testing {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it afterwards.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "grel-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(path_))
            result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    fs::path path_;
};

// An 8-bit sRGB picture filled with one colour.
inline vips::VImage solid(int width, int height, std::vector<double> rgb)
{
    ensureVipsStarted();
    return (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + rgb)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A colourful 8-bit picture: red grows to the right, green downwards, blue is a checker.
inline vips::VImage gradient(int width, int height)
{
    ensureVipsStarted();
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage red = xy[0] * (255.0 / std::max(1, width - 1));
    vips::VImage green = xy[1] * (255.0 / std::max(1, height - 1));
    vips::VImage blue = ((xy[0] / 16).floor() + (xy[1] / 16).floor()).remainder_const({2}) * 200 + 30;
    return vips::VImage::bandjoin(std::vector<vips::VImage>{red, green, blue})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline void writeText(const fs::path& file, const std::string& text)
{
    std::ofstream(file) << text;
}

inline std::string readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pixels of a file as libvips decodes them (upright as stored; no orientation applied).
inline vips::VImage decoded(const fs::path& file)
{
    ensureVipsStarted();
    return vips::VImage::new_from_file(file.c_str()).copy_memory();
}

inline std::vector<double> pixel(const vips::VImage& image, int x, int y)
{
    return const_cast<vips::VImage&>(image).getpoint(x, y);
}

// The bytes of a 8-bit picture, band-interleaved, rows top first.
inline std::vector<std::uint8_t> bytesOf(const vips::VImage& image)
{
    std::size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return bytes;
}

// The straight RGBA bytes of a whole engine image.
inline std::vector<std::uint8_t> rendered(const Image& image)
{
    const Rect extent = image.extent();
    const PixelRect area{int(extent.x), int(extent.y), int(extent.width), int(extent.height)};
    std::vector<std::uint8_t> bytes(std::size_t(area.width) * area.height * 4);
    image.renderRGBA8(area, bytes.data(), area.width * 4, AlphaMode::straight);
    return bytes;
}

// The plain mixer grey of an 8-bit RGB source, as the default record converts it.
inline double mixerGrey(const std::vector<double>& rgb)
{
    return std::clamp(0.3 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2], 0.0, 255.0);
}

}  // namespace grel::testing
