// Rendering any rectangle of a converted picture gives exactly the bytes of that
// rectangle in the render of the whole, on any thread; the same picture and record
// give the same bytes every time.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "RenderTestSupport.h"
#include "render/ConversionNode.h"

namespace grel {
namespace {

using test::cutOut;
using test::renderAll;
using test::renderArea;

struct Step {
    std::string name;
    Adjustments adjustments;
};

std::vector<Step> neighbourhoodSteps()
{
    std::vector<Step> steps;
    Adjustments a;
    a.hdrAmount = 0.8;
    steps.push_back({"hdr", a});
    a = {};
    a.hdrAmount = 0.6;
    a.hdrRadius = 0;
    steps.push_back({"hdrNarrow", a});
    a = {};
    a.clarity = 0.7;
    steps.push_back({"clarity", a});
    a = {};
    a.clarity = -0.7;
    steps.push_back({"softClarity", a});
    a = {};
    a.grainAmount = 0.8;
    a.grainSize = 3.3;
    steps.push_back({"grain", a});
    a = {};
    a.vignette = 0.7;
    steps.push_back({"vignette", a});
    steps.push_back({"everyStep", test::everyStep()});
    return steps;
}

// Sizes chosen so that the blurs run locally (small), from the reduced copy (wide),
// and both mixed.
struct Size {
    int width, height;
};
const Size sizes[] = {{173, 121}, {1700, 150}, {2600, 90}};

std::vector<PixelRect> areasOf(int w, int h)
{
    return {{0, 0, w, h},         {0, 0, 1, 1},         {w - 1, h - 1, 1, 1},      {w / 3, h / 4, w / 3, h / 2},
            {7, 3, w - 20, 5},    {w - 33, 0, 33, h},   {w / 2 - 1, h / 2 - 1, 3, 3}, {0, h / 2, w, 1},
            {-5, -4, 20, 17},     {w - 10, h - 7, 25, 30}};
}

class Tiling : public ::testing::TestWithParam<std::tuple<Step, Size>> {};

TEST_P(Tiling, EveryRectangleMatchesTheWholeRender)
{
    const auto& [step, size] = GetParam();
    const Image source = Image::fromVips(test::texturedPhoto(size.width, size.height));
    const Image out = Renderer::applyAdjustments(source, step.adjustments);
    const auto whole = renderAll(out);
    ASSERT_EQ(whole.size(), std::size_t(size.width) * size.height * 4);

    for (const PixelRect& area : areasOf(size.width, size.height)) {
        const auto part = renderArea(out, area);
        const PixelRect inside = detail::intersection(area, {0, 0, size.width, size.height});
        for (int y = area.y; y < area.y + area.height; ++y)
            for (int x = area.x; x < area.x + area.width; ++x) {
                const bool in = x >= inside.x && x < inside.x + inside.width && y >= inside.y &&
                                y < inside.y + inside.height;
                for (int c = 0; c < 4; ++c) {
                    const std::uint8_t got = part[(std::size_t(y - area.y) * area.width + (x - area.x)) * 4 + c];
                    const std::uint8_t want = in ? whole[(std::size_t(y) * size.width + x) * 4 + c] : 0;
                    ASSERT_EQ(got, want) << "area " << area.x << "," << area.y << " " << area.width << "x"
                                         << area.height << " at " << x << "," << y;
                }
            }
        // The region render's form: crop, move to the origin, render.
        if (!detail::isEmpty(inside) && inside == area) {
            const Image region = out.cropped({double(area.x), double(area.y), double(area.width), double(area.height)})
                                     .translated(-area.x, -area.y);
            EXPECT_EQ(renderAll(region), cutOut(whole, size.width, area));
        }
    }
}

TEST_P(Tiling, ConcurrentTilesOnManyThreadsMatchTheWholeRender)
{
    const auto& [step, size] = GetParam();
    const Image source = Image::fromVips(test::texturedPhoto(size.width, size.height));
    const Image out = Renderer::applyAdjustments(source, step.adjustments);
    // A fresh recipe, so that the tiles (not renderBitmap) are the first to need the
    // shared reduced copy.
    const Image fresh = Renderer::applyAdjustments(source, step.adjustments);
    std::vector<std::uint8_t> tiled(std::size_t(size.width) * size.height * 4);
    const int tileW = 61, tileH = 23;
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t)
        threads.emplace_back([&, t] {
            int index = 0;
            for (int y = 0; y < size.height; y += tileH)
                for (int x = 0; x < size.width; x += tileW, ++index) {
                    if (index % 5 != t)
                        continue;
                    const PixelRect area{x, y, std::min(tileW, size.width - x), std::min(tileH, size.height - y)};
                    fresh.renderRGBA8(area, tiled.data() + (std::size_t(y) * size.width + x) * 4,
                                      std::ptrdiff_t(size.width) * 4, AlphaMode::premultiplied);
                }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(tiled, renderAll(out));
}

TEST_P(Tiling, SameImageAndRecordGiveTheSameBytes)
{
    const auto& [step, size] = GetParam();
    const Image source = Image::fromVips(test::texturedPhoto(size.width, size.height));
    const auto first = renderAll(Renderer::applyAdjustments(source, step.adjustments));
    const auto second = renderAll(Renderer::applyAdjustments(source, step.adjustments));
    EXPECT_EQ(first, second);
}

INSTANTIATE_TEST_SUITE_P(Steps, Tiling, ::testing::Combine(::testing::ValuesIn(neighbourhoodSteps()),
                                                          ::testing::ValuesIn(sizes)),
                         [](const auto& info) {
                             const Size s = std::get<1>(info.param);
                             return std::get<0>(info.param).name + "_" + std::to_string(s.width) + "x" +
                                    std::to_string(s.height);
                         });

TEST(TilingPlan, SmallBlursRunLocallyWideOnesFromTheReducedCopy)
{
    const Image small = Image::fromVips(test::texturedPhoto(173, 121));
    const Image wide = Image::fromVips(test::texturedPhoto(2600, 90));
    auto plan = [](const Image& image) {
        // The converted image owns the node: it must outlive the look at its stages.
        const Image converted = Renderer::applyAdjustments(image, test::everyStep());
        const auto& node = dynamic_cast<const detail::ConversionNode&>(*converted.node());
        return node.stages();
    };
    const auto smallStages = plan(small);
    ASSERT_EQ(smallStages.size(), 4u);
    EXPECT_FALSE(smallStages[0].global);
    EXPECT_FALSE(smallStages[2].global);
    for (const auto& stage : plan(wide))
        EXPECT_TRUE(stage.global) << stage.sigma;
}

// A picture whose codes are too many to keep whole keeps those of the rows of the
// region it is first rendered for: regions of the same conversion along those rows,
// across their edge and beyond them still give the bytes of the whole render.
TEST(TilingPlan, ALargePicturesRegionsMatchTheWholeRenderWhereverTheyLie)
{
    const int w = 2600, h = 1700;  // 8.8 MB of codes
    const Image source = Image::fromVips(test::texturedPhoto(w, h));
    const auto whole = renderAll(Renderer::applyAdjustments(source, test::everyStep()));
    const Image converted = Renderer::applyAdjustments(source, test::everyStep());
    const PixelRect regions[] = {{701, 503, 900, 500}, {765, 503, 900, 500}, {701, 850, 900, 500},
                                 {0, 0, w, 200},       {0, h - 90, 500, 90}};
    for (const PixelRect& r : regions) {
        const Image region =
            converted.cropped({double(r.x), double(r.y), double(r.width), double(r.height)}).translated(-r.x, -r.y);
        EXPECT_EQ(renderAll(region), cutOut(whole, w, r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

// Those regions read the codes kept for their rows rather than the source again: a
// second render of the same region gives the first one's bytes even once the source's
// pixels (a memory image, read in place) have changed under it. Rows of the picture
// outside the kept ones do not count as codes that could not be kept.
TEST(TilingPlan, ALargePicturesRegionReadsTheCodesKeptForItsRows)
{
    const int w = 2600, h = 1700;
    const vips::VImage photo = test::texturedPhoto(w, h);
    const Image converted = Renderer::applyAdjustments(Image::fromVips(photo), test::everyStep());
    const PixelRect r{701, 503, 900, 500};
    const Image region =
        converted.cropped({double(r.x), double(r.y), double(r.width), double(r.height)}).translated(-r.x, -r.y);
    const auto first = renderAll(region);
    auto* pixels = static_cast<std::uint8_t*>(photo.get_image()->data);
    ASSERT_NE(pixels, nullptr);
    std::fill_n(pixels, std::size_t(w) * h * 3, std::uint8_t(0));
    EXPECT_TRUE(renderAll(region) == first);
}

// A 1:1 crop of a picture renders in as many bands as the picture itself would: a
// picture whose blurs all read the reduced copy shares no work between rectangles, one
// with local blurs' margins does, and so does any resampled view.
TEST(TilingPlan, ACropAtOneToOneSharesWorkBetweenRectanglesAsItsPictureDoes)
{
    const Image wide = Renderer::applyAdjustments(Image::fromVips(test::texturedPhoto(2600, 90)), test::everyStep());
    const Image small = Renderer::applyAdjustments(Image::fromVips(test::texturedPhoto(173, 121)), test::everyStep());
    auto region = [](const Image& image) { return image.cropped({10, 10, 60, 60}).translated(-10, -10); };
    const struct {
        const char* view;
        Image image;
        bool shares;
    } cases[] = {
        {"wide picture", wide, false},
        {"its 1:1 region", region(wide), false},
        {"its region scaled", region(wide).scaled(0.5), true},
        {"small picture's 1:1 region", region(small), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.image.node()->rectanglesShareWork(), c.shares) << c.view;
}

}  // namespace
}  // namespace grel

namespace grel {
namespace {

// The bytes of a full-chain render of a picture wide enough for every kind of blur,
// as a digest (FNV-1a).
std::uint64_t fullChainDigest()
{
    const Image source = Image::fromVips(test::texturedPhoto(1700, 300));
    const auto bytes = test::renderAll(Renderer::applyAdjustments(source, test::everyStep()));
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

// Run as a child with GREL_DIGEST_FILE set: writes the digest there.
TEST(ThreadCount, DigestForParent)
{
    const char* out = std::getenv("GREL_DIGEST_FILE");
    if (!out)
        GTEST_SKIP() << "only run as a child of SameBytesWithAnyNumberOfThreads";
    std::FILE* f = std::fopen(out, "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(fullChainDigest()));
    std::fclose(f);
}

TEST(ThreadCount, SameBytesWithAnyNumberOfThreads)
{
    if (std::getenv("GREL_DIGEST_FILE"))
        GTEST_SKIP();
    const std::uint64_t here = fullChainDigest();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int threads : {1, 3, 7}) {
        const auto file = std::filesystem::temp_directory_path() /
                          ("grel-digest-" + std::to_string(::getpid()) + "-" + std::to_string(threads));
        const std::string command = "GREL_DIGEST_FILE='" + file.string() + "' VIPS_CONCURRENCY=" +
                                    std::to_string(threads) + " '" + self +
                                    "' --gtest_filter=ThreadCount.DigestForParent >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::FILE* f = std::fopen(file.c_str(), "r");
        ASSERT_TRUE(f) << file;
        unsigned long long child = 0;
        ASSERT_EQ(std::fscanf(f, "%llu", &child), 1);
        std::fclose(f);
        std::filesystem::remove(file);
        EXPECT_EQ(child, here) << threads << " threads";
    }
}

}  // namespace
}  // namespace grel
