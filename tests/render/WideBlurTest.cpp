// The blurs of clarity and HDR act on the tone-mapped picture, as a true Gaussian blur
// with the picture's edges repeated outward would, whichever way a blur is computed
// (on the pixels, on 2 x 2 blocks, or from the reduced copy of the whole picture).

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "ReferenceBlur.h"
#include "RenderTestSupport.h"
#include "render/ConversionNode.h"
#include "render/Steps.h"

namespace grel {
namespace {

// A 1-pixel checkerboard of black and white on the left, flat grey of the same mean on
// the right, a white top row and right column and a black bottom row: tone mapping
// moves the grey but not the checkerboard, and the edges differ from the pixels beside
// them.
vips::VImage checkerboard(int width, int height)
{
    return test::memoryImage(width, height, 3, [&](int x, int y, int) {
        if (y == 0 || x == width - 1)
            return 255;
        if (y == height - 1)
            return 0;
        if (x < width / 2)
            return (x + y) % 2 == 0 ? 255 : 0;
        return 128;
    });
}

struct BlurCase {
    int width, height;
    bool global;  // whether the blur comes from the reduced copy
};

class WideBlur : public ::testing::TestWithParam<BlurCase> {};

TEST_P(WideBlur, SoftClarityIsAGaussianOfTheToneMappedPicture)
{
    const BlurCase c = GetParam();
    const Image source = Image::fromVips(checkerboard(c.width, c.height));
    Adjustments toned;
    toned.midtones = 1;
    Adjustments soft = toned;
    soft.clarity = -1;  // the result is the blur alone

    const Image converted = Renderer::applyAdjustments(source, soft);
    const auto& stages = dynamic_cast<const detail::ConversionNode&>(*converted.node()).stages();
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].global, c.global);

    const std::vector<double> expected = reference::gaussian(
        reference::renderedGrey(Renderer::applyAdjustments(source, toned)), c.width, c.height, stages[0].sigma);
    const std::vector<double> actual = reference::renderedGrey(converted);
    ASSERT_EQ(actual.size(), expected.size());
    const int edge = 20;
    double worstInside = 0, worstEdge = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * c.width + x;
            const double off = std::abs(actual[i] - expected[i]) * 255;
            const bool inside = x >= edge && y >= edge && x < c.width - edge && y < c.height - edge;
            (inside ? worstInside : worstEdge) = std::max(inside ? worstInside : worstEdge, off);
        }
    EXPECT_LE(worstInside, 2.0) << "levels off inside";
    EXPECT_LE(worstEdge, 3.0) << "levels off in the outer " << edge << " rows and columns";
}

INSTANTIATE_TEST_SUITE_P(Sizes, WideBlur,
                         ::testing::Values(BlurCase{300, 80, false},     // on the pixels
                                           BlurCase{800, 80, false},     // on 2 x 2 blocks
                                           BlurCase{1600, 120, true},    // reduced copy, factor 2
                                           BlurCase{4000, 130, true},    // reduced copy, factor 6
                                           BlurCase{2999, 97, true}),    // partial blocks at the edges
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Hard edges, as strong contrast leaves them: black, a white band, a two-pixel black
// line on grey. A blur that is not quite a Gaussian (or not quite as wide) shows most
// at such steps, and clarity's unsharp mask passes the whole error on.
vips::VImage hardEdges(int width, int height)
{
    return test::memoryImage(width, height, 3, [&](int x, int, int) {
        if (x < width / 3)
            return 0;
        if (x < width / 2)
            return 255;
        if (x >= 2 * width / 3 && x < 2 * width / 3 + 2)
            return 0;
        return 100;
    });
}

const std::vector<detail::ConversionNode::Stage>& stagesOf(const Image& converted)
{
    return dynamic_cast<const detail::ConversionNode&>(*converted.node()).stages();
}

// How far `converted`, the record `toned` with neighbourhood steps, is from those steps
// computed the exact way on `toned`'s picture.
reference::Distance offTheReference(const Image& source, const Adjustments& toned, const Image& converted)
{
    const int width = static_cast<int>(converted.extent().width);
    const int height = static_cast<int>(converted.extent().height);
    const std::vector<double> expected = reference::neighbourhoodSteps(
        reference::exactGrey(Renderer::applyAdjustments(source, toned), width, height), width, height,
        stagesOf(converted));
    return reference::distance(reference::renderedGrey(converted), expected, width, height, 20);
}

struct EdgeCase {
    int width, height;
    double clarity;
};

class WideBlurEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(WideBlurEdges, AHardEdgeBlursAsAGaussianWithinALevel)
{
    const EdgeCase c = GetParam();
    const Image source = Image::fromVips(hardEdges(c.width, c.height));
    Adjustments toned;
    toned.contrast = 2;
    Adjustments sharpened = toned;
    sharpened.clarity = c.clarity;

    const Image converted = Renderer::applyAdjustments(source, sharpened);
    ASSERT_EQ(stagesOf(converted).size(), 1u);
    const reference::Distance d = offTheReference(source, toned, converted);
    EXPECT_LE(d.worstInside, 1.0) << "levels off inside";
    EXPECT_LE(d.worstEdge, 1.0) << "levels off in the outer 20 rows and columns";
}

INSTANTIATE_TEST_SUITE_P(Records, WideBlurEdges,
                         ::testing::Values(EdgeCase{200, 60, 1}, EdgeCase{200, 60, -1},      // on the pixels
                                           EdgeCase{500, 60, 1}, EdgeCase{500, 60, -1},      // on 2 x 2 blocks
                                           EdgeCase{1600, 100, 1}, EdgeCase{1600, 100, -1},  // reduced copy, factor 5
                                           EdgeCase{4000, 100, 1}, EdgeCase{4000, 100, -1}), // factor 13
                         [](const auto& info) {
                             return std::to_string(info.param.width) + (info.param.clarity > 0 ? "_sharper" : "_softer");
                         });

// HDR's three blurs in a chain: each after the first blurs the picture after the steps
// before it, which clip, so blurring those steps computed on the blocks of the reduced
// copy would be dozens of levels off where a block's pixels clip differently.
struct ChainCase {
    const char* name;
    int width, height;
    double radius, contrast, midtones;
};

class HdrChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(HdrChain, EachBlurIsAGaussianOfThePictureBeforeIt)
{
    const ChainCase c = GetParam();
    const Image source = Image::fromVips(test::texturedPhoto(c.width, c.height));
    Adjustments toned;
    toned.contrast = c.contrast;
    toned.midtones = c.midtones;
    Adjustments hdr = toned;
    hdr.hdrAmount = 1;
    hdr.hdrRadius = c.radius;

    const Image converted = Renderer::applyAdjustments(source, hdr);
    const auto& stages = stagesOf(converted);
    ASSERT_EQ(stages.size(), 3u);
    EXPECT_TRUE(stages[0].global && stages[1].global);
    const reference::Distance d = offTheReference(source, toned, converted);
    EXPECT_LE(d.meanInside, 0.3) << "levels off inside, on average";
    EXPECT_LE(d.worstInside, 4.0) << "levels off inside";
    EXPECT_LE(d.worstEdge, 6.0) << "levels off in the outer 20 rows and columns";
}

INSTANTIATE_TEST_SUITE_P(Records, HdrChain,
                         ::testing::Values(ChainCase{"contrast", 2400, 90, 1, 2, 0},  // three wide blurs
                                           ChainCase{"midtones", 2400, 90, 0.4, 1.5, 1},
                                           ChainCase{"fineOnBlocks", 1601, 300, 1, 2, 0}),  // the last blur on 2 x 2 blocks
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grel
