#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "render/ColourProfiles.h"
#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "tests/files/Fixtures.h"

namespace grel::testing {
namespace {

// The sRGB profile that colord ships, as photo tools embed it.
const fs::path colordProfiles = "/usr/share/color/icc/colord";

// Runs a command line; true when it succeeded.
bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// The process-wide switch, set for one test and put back afterwards.
class ProfileSwitch {
public:
    explicit ProfileSwitch(bool on) : before_(Renderer::convertsProfilesToSRGB())
    {
        Renderer::setConvertsProfilesToSRGB(on);
    }
    ~ProfileSwitch() { Renderer::setConvertsProfilesToSRGB(before_); }

private:
    bool before_;
};

struct ProfileCase {
    const char* name;
    const char* profile;  // a file under colordProfiles, or "p3" for libvips's Display P3
    const char* file;     // the photo's file name: its format
    int depth;            // bits per component
};

class ProfileConversion : public ::testing::TestWithParam<ProfileCase> {};

// A scene photographed in sRGB, and the same scene as a camera or a phone stores it in
// another colour space, converted and tagged by ImageMagick (LittleCMS). With the switch
// off both are converted as stored; with it on, the second gives the first's greys in
// the preview, the magnified view and the export.
TEST_P(ProfileConversion, TheSameSceneInAnotherColourSpaceGivesTheSameGreysOnlyWhenSwitchedOn)
{
    const ProfileCase c = GetParam();
    TemporaryFolder folder;
    const fs::path scene = folder / "scene.png";
    // Saturated colours, where colour spaces differ most.
    vips::VImage picture = vips::VImage::black(1200, 800, vips::VImage::option()->set("bands", 3)) +
                           std::vector<double>{40, 190, 60};
    picture = picture.insert(solid(600, 800, {200, 70, 50}), 600, 0).cast(VIPS_FORMAT_UCHAR);
    picture = picture.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    picture.pngsave(scene.c_str());

    fs::path profile = colordProfiles / c.profile;
    if (std::string(c.profile) == "p3") {
        profile = folder / "DisplayP3.icc";
        VipsBlob* p3 = nullptr;
        ASSERT_EQ(vips_profile_load("p3", &p3, nullptr), 0);
        std::size_t length = 0;
        const void* data = vips_blob_get(p3, &length);
        std::ofstream(profile, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(length));
        vips_area_unref(VIPS_AREA(p3));
    }
    const fs::path stored = folder / c.file;
    ASSERT_TRUE(run("convert " + quoted(scene) + " -profile " + quoted(colordProfiles / "sRGB.icc") + " -profile " +
                    quoted(profile) + " -depth " + std::to_string(c.depth) + " -quality 100 " + quoted(stored)));

    Adjustments look;
    look.hdrAmount = 0.5;  // reads the reduced copies too
    // Each half of the picture on its own, away from the edge between them: a picture
    // reduced before its conversion differs from one converted first right at such an edge.
    auto halves = [](const Image& converted, double scale) {
        std::vector<std::vector<std::uint8_t>> result;
        for (const double left : {200.0, 640.0}) {
            const Rect half{left * scale, 200 * scale, 360 * scale, 400 * scale};
            result.push_back(rendered(converted.cropped(half).translated(-half.x, -half.y)));
        }
        return result;
    };
    auto greys = [&](const fs::path& file) {
        std::vector<std::vector<std::uint8_t>> result;
        const std::optional<Image> preview = Renderer::loadThumbnail(file, 300);
        const std::optional<Image> full = Renderer::loadFullSource(file);
        EXPECT_TRUE(preview && full);
        if (!preview || !full)
            return result;
        for (const auto& part : halves(Renderer::applyAdjustments(*preview, look), 0.25))
            result.push_back(part);
        for (const auto& part : halves(Renderer::applyAdjustments(*full, look), 1))
            result.push_back(part);
        const fs::path exported = folder / "exported.png";
        std::error_code ignored;
        fs::remove(exported, ignored);
        Renderer::exportImage(file, look, exported, FileType::png);
        const vips::VImage written = decoded(exported);
        for (const int left : {200, 640})
            result.push_back(bytesOf(written.crop(left, 200, 360, 400)));
        return result;
    };
    auto largestDifference = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
        int largest = 0;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
        return a.size() == b.size() ? largest : 256;
    };

    const char* kinds[] = {"preview", "region", "export"};
    {
        const ProfileSwitch off(false);
        const auto reference = greys(scene), asStored = greys(stored);
        ASSERT_EQ(asStored.size(), 6u);
        for (int k = 0; k < 3; ++k)
            EXPECT_GT(std::max(largestDifference(reference[2 * k], asStored[2 * k]),
                               largestDifference(reference[2 * k + 1], asStored[2 * k + 1])),
                      3)
                << kinds[k] << ": values as stored";
    }
    {
        const ProfileSwitch on(true);
        const auto reference = greys(scene), converted = greys(stored);
        ASSERT_EQ(converted.size(), 6u);
        for (int k = 0; k < 6; ++k)
            EXPECT_LE(largestDifference(reference[k], converted[k]), 2) << kinds[k / 2] << ": converted to sRGB";
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileConversion,
                         ::testing::Values(ProfileCase{"AdobeJpeg", "AdobeRGB1998.icc", "adobe.jpg", 8},
                                           ProfileCase{"DisplayP3Jpeg", "p3", "phone.jpg", 8},
                                           ProfileCase{"DisplayP3Png", "p3", "phone.png", 8},
                                           ProfileCase{"ProPhotoTiff16", "ProPhotoRGB.icc", "camera.tif", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// Photos that already are sRGB keep their values exactly, with the switch on: tagged by
// colord's profile, by libvips's, or by none.
TEST(ProfileConversion, SRGBPhotosKeepTheirValues)
{
    const ProfileSwitch on(true);
    TemporaryFolder folder;
    const vips::VImage picture = gradient(120, 80);
    const fs::path untagged = folder / "untagged.png";
    picture.pngsave(untagged.c_str());
    const fs::path colord = folder / "colord.png";
    ASSERT_TRUE(run("convert " + quoted(untagged) + " -profile " + quoted(colordProfiles / "sRGB.icc") + " " +
                    quoted(colord)));
    const fs::path libvips = folder / "libvips.png";
    picture.pngsave(libvips.c_str(), vips::VImage::option()->set("profile", "srgb"));
    for (const fs::path& file : {untagged, colord, libvips}) {
        const std::optional<Image> full = Renderer::loadFullSource(file);
        ASSERT_TRUE(full) << file;
        EXPECT_EQ(rendered(*full), rendered(Image::fromVips(picture))) << file;
    }
}

}  // namespace
}  // namespace grel::testing
