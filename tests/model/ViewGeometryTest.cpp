/*
 * Checks the view arithmetic on plain values, without a model or an event loop. The fit scale
 * follows from photo, area and density, and the zoom level turns it into the effective scale in
 * screen pixels per photo pixel. That scale limits the pan centre, which in turn places the region
 * to render and the offset at which it is drawn. Pan centres are fractions of the photo, while
 * region rects and centres are in photo pixels.
 */
#include <cmath>
#include <ostream>

#include <gtest/gtest.h>

#include "model/ViewGeometry.h"

namespace grel {
namespace {

// The worked setting: a 6000 x 4000 photo in a 1032 x 832-point area on a density-2 screen.
ViewGeometry workedSetting(double zoomLevel)
{
    // The fields are the photo size, whether a full source exists, the area in points, the density
    // and the zoom level.
    return {{6000, 4000}, true, {1032, 832}, 2, zoomLevel};
}

struct FitCase {
    const char* name;
    ViewGeometry geometry;
    double fitScale;
    bool zoomable;
};

// Makes googletest print the case name instead of the raw bytes of the struct. It is found by
// argument lookup, so it must stay in the namespace of FitCase.
void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}

class FitScale : public testing::TestWithParam<FitCase> {};

TEST_P(FitScale, FitsThePhotoIntoTheAreaLessTheMargin)
{
    const FitCase& c = GetParam();
    EXPECT_DOUBLE_EQ(c.geometry.fitScale(), c.fitScale);
    EXPECT_EQ(c.geometry.isZoomable(), c.zoomable);
    // Without zoom the level must have no influence. The smallPhotoEnlarged case carries level 0.5
    // to show it.
    if (!c.zoomable) {
        EXPECT_DOUBLE_EQ(c.geometry.effectiveScale(), c.fitScale);
    }
}

// The margin takes 32 points off each dimension. widthLimited gives min(1000 * 2 / 6000, 800 * 2 /
// 4000) = 1/3, and smallPhotoEnlarged gives 768 * 2 / 400 = 3.84. An area of 30 points would leave
// a negative width, so 1 point is used: 2 / 6000. A missing photo or an empty area yields 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitScale,
    testing::Values(FitCase{"widthLimited", workedSetting(0), 1.0 / 3, true},
                    FitCase{"smallPhotoEnlarged", {{500, 400}, true, {1000, 800}, 2, 0.5}, 3.84, false},
                    FitCase{"areaNarrowerThanMargin", {{6000, 4000}, true, {30, 832}, 2, 0}, 2.0 / 6000, true},
                    FitCase{"noPhoto", {{0, 0}, false, {1032, 832}, 2, 0}, 1, false},
                    FitCase{"zeroWidthArea", {{6000, 4000}, true, {0, 832}, 2, 0}, 1, false},
                    FitCase{"noFullSource", {{6000, 4000}, false, {1032, 832}, 2, 0}, 1.0 / 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EffectiveScale, RisesGeometricallyFromFitToOneToOne)
{
    EXPECT_DOUBLE_EQ(workedSetting(0).effectiveScale(), 1.0 / 3);
    // The scale is fit^(1 - level), here (1/3)^0.5.
    EXPECT_NEAR(workedSetting(0.5).effectiveScale(), 1 / std::sqrt(3.0), 1e-12);
    EXPECT_NEAR(workedSetting(1).effectiveScale(), 1, 1e-12);
    // Equal steps multiply the scale by the same factor.
    EXPECT_NEAR(workedSetting(0.5).effectiveScale() / workedSetting(0.25).effectiveScale(),
                workedSetting(0.75).effectiveScale() / workedSetting(0.5).effectiveScale(), 1e-12);
}

TEST(EffectiveScale, NotZoomableKeepsTheFitWhateverTheLevel)
{
    const ViewGeometry small{{500, 400}, true, {1000, 800}, 2, 1};
    EXPECT_DOUBLE_EQ(small.effectiveScale(), 3.84);
}

TEST(ClampedPanCenter, KeepsTheVisibleWindowInsideThePhoto)
{
    const Point clamped = workedSetting(0.5).clampedPanCenter({0.95, 0.1});
    // At scale 0.577 the photo is 3464 screen pixels wide and the area shows 2064 of them, a share
    // of 0.596. The centre must stay half of that, 0.298, from each edge, so 0.95 becomes 0.702.
    EXPECT_NEAR(clamped.x, 0.702, 0.0005);
    EXPECT_NEAR(clamped.y, 0.360, 0.0005);
    // Inside the allowed range nothing moves.
    EXPECT_EQ(workedSetting(0.5).clampedPanCenter({0.6, 0.45}), (Point{0.6, 0.45}));
}

TEST(ClampedPanCenter, AnAxisShowingTheWholePhotoStaysCentred)
{
    // At Fit both axes show the whole photo.
    EXPECT_EQ(workedSetting(0).clampedPanCenter({0.1, 0.9}), (Point{0.5, 0.5}));
}

struct RegionCase {
    const char* name;
    Point panCenter;
    Rect rect;
    Point center;
};

void PrintTo(const RegionCase& c, std::ostream* os)
{
    *os << c.name;
}

// The parameterised runs are registered as Cases/VisibleRegion, which keeps them apart from the
// plain tests of the same name below.
class VisibleRegion : public testing::TestWithParam<RegionCase> {};

TEST_P(VisibleRegion, IsOnePointSixTimesTheAreaWithinThePhoto)
{
    const RegionCase& c = GetParam();
    const ViewGeometry geometry = workedSetting(1);
    // Clamping alone does not keep the larger region inside the photo. In the top right corner the
    // centre is 0.828 * 6000 = 4968, and 4968 + 1651 exceeds 6000, so the rect is moved back to
    // 6000 - 3302 = 2698.
    const auto region = geometry.visibleRegion(geometry.clampedPanCenter(c.panCenter));
    ASSERT_TRUE(region);
    // s is 1 only up to rounding, so sizes are whole pixels only up to rounding.
    EXPECT_NEAR(region->rect.x, c.rect.x, 1e-6);
    EXPECT_NEAR(region->rect.y, c.rect.y, 1e-6);
    EXPECT_NEAR(region->rect.width, c.rect.width, 1e-6);
    EXPECT_NEAR(region->rect.height, c.rect.height, 1e-6);
    // The region's own centre, which near an edge differs from the pan centre: 2698 + 1651 = 4349
    // against 4968.
    EXPECT_NEAR(region->center.x, c.center.x, 1e-6);
    EXPECT_NEAR(region->center.y, c.center.y, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisibleRegion,
    testing::Values(RegionCase{"centred", {0.5, 0.5}, {1349, 669, 3302, 2662}, {3000, 2000}},
                    RegionCase{"topRightCorner", {2.0, -1.0}, {2698, 1338, 3302, 2662}, {4349, 1331}},
                    RegionCase{"bottomLeftCorner", {-1.0, 2.0}, {0, 0, 3302, 2662}, {1651, 2669}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VisibleRegion, CornerPanClampsTheCentreFirst)
{
    const Point clamped = workedSetting(1).clampedPanCenter({2.0, -1.0});
    EXPECT_NEAR(clamped.x, 0.828, 1e-9);
    EXPECT_NEAR(clamped.y, 0.208, 1e-9);
}

TEST(VisibleRegion, SpansTheWholeWidthOfAPhotoNarrowerThanTheRegion)
{
    const ViewGeometry geometry = workedSetting(0.2);
    const double s = geometry.effectiveScale();
    // Guards the premise: at level 0.2 the scale is about 0.415, so the photo is 2491 screen
    // pixels wide and the region could cover 3302.
    ASSERT_LT(6000 * s, 1032 * 2 * 1.6);
    for (double x : {0.0, 0.3, 0.5, 0.9, 1.0}) {
        const auto region = geometry.visibleRegion({x, 0.5});
        ASSERT_TRUE(region);
        // Multiplying by s turns photo pixels into screen pixels, so rounding may cost less than
        // one screen pixel at the edge.
        EXPECT_LT(std::abs(region->rect.width - 6000) * s, 1) << x;
        EXPECT_GE(region->rect.x, 0) << x;
        EXPECT_LT(region->rect.x * s, 1) << x;
    }
}

TEST(VisibleRegion, NothingWithoutAPhotoOrAnArea)
{
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_FALSE((ViewGeometry{{0, 0}, false, {1032, 832}, 2, 1}.visibleRegion({0.5, 0.5})));
    EXPECT_FALSE((ViewGeometry{{6000, 4000}, true, {0, 832}, 2, 1}.visibleRegion({0.5, 0.5})));
}

TEST(RegionDisplayTransform, PlacesTheRegionRelativeToThePanCentre)
{
    const ViewGeometry geometry = workedSetting(1);
    const double s = geometry.effectiveScale();
    // The arguments are the current pan centre, the centre of the rendered region and the scale it
    // was rendered at. The ratio is the current scale divided by the rendered one.
    const RegionPlacement published = geometry.regionDisplayTransform({0.5, 0.5}, {3000, 2000}, s);
    EXPECT_DOUBLE_EQ(published.ratio, 1);
    EXPECT_DOUBLE_EQ(published.offsetX, 0);
    EXPECT_DOUBLE_EQ(published.offsetY, 0);
    // A drag of 100 points to the right moves the pan centre 200 photo pixels left.
    const RegionPlacement dragged = geometry.regionDisplayTransform({0.5 - 200.0 / 6000, 0.5}, {3000, 2000}, s);
    // 0.5 - 200 / 6000 is photo pixel 2800, and (3000 - 2800) * s / 2 gives 100 points.
    EXPECT_NEAR(dragged.offsetX, 100, 1e-9);
    EXPECT_DOUBLE_EQ(dragged.offsetY, 0);
    // Zoomed out to half the rendered scale, the region is drawn at half its size.
    EXPECT_NEAR(workedSetting(1).regionDisplayTransform({0.5, 0.5}, {3000, 2000}, 2 * s).ratio, 0.5, 1e-12);
    // A zero scale is never divided by.
    EXPECT_NEAR(geometry.regionDisplayTransform({0.5, 0.5}, {3000, 2000}, 0).ratio, s / 0.0001, 1e-6);
}

}  // namespace
}  // namespace grel
