#pragma once

// Small photos made by the tests themselves, and ways to look at what was written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "render/Bitmap.h"
#include "render/Image.h"
#include "render/Vips.h"

namespace grel::testing {

namespace fs = std::filesystem;

// Fixtures are written and read with every saver and loader libvips has, the optional
// ones (HEIF, ImageMagick's, ...) included, which the engine loads only when a file
// needs them (the converter's tests see that happen in a process of its own).
inline const bool optionalVipsLoadersLoaded = (loadOptionalVipsLoaders(), true);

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

// The bytes of a rendered bitmap.
inline std::vector<std::uint8_t> bytesOf(const grel::RGBABitmap& bitmap)
{
    return {bitmap.pixels.begin(), bitmap.pixels.end()};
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

// Runs a program found on PATH with `arguments`, its output thrown away; its exit
// status, or -1 when it could not be started.
inline int runQuietly(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int status = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        ::waitpid(child, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Edits files' tags in place the way photo tools do, with exiftool: each file with its
// own tags (such as "-Orientation=6"; numbers taken as written; minor faults in
// what is there already passed over), in one run.
inline void retag(const std::vector<std::pair<fs::path, std::vector<std::string>>>& edits)
{
    const fs::path arguments = fs::temp_directory_path() / ("grel-exiftool-" + std::to_string(::getpid()));
    {
        std::ofstream out(arguments);
        for (const auto& [file, tags] : edits) {
            out << "-q\n-q\n-m\n-n\n-overwrite_original\n";
            for (const std::string& tag : tags)
                out << tag << "\n";
            out << file.string() << "\n-execute\n";
        }
    }
    const int status = runQuietly({"exiftool", "-@", arguments.string()});
    fs::remove(arguments);
    ASSERT_EQ(status, 0) << "exiftool could not tag the files";
}

// A photo as a camera or wallpaper package ships it (plasma-workspace-wallpapers):
// 2560 x 1600, with EXIF, XMP, an sRGB profile and a thumbnail.
inline const fs::path realPhoto = "/usr/share/wallpapers/Path/contents/images/640x480.jpg";

}  // namespace grel::testing
