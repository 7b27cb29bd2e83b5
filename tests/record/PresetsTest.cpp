/*
 * Checks the tables of filters and films, how each is applied to a record of adjustments, and how
 * a record is recognised as showing one of them. The two kinds differ: a filter sets only the
 * three mixer weights and is matched within a tolerance, while a film replaces all but the
 * vignette and HDR fields and is matched exactly. Expected records are written out or built from a
 * copy, so a field changed by accident shows up.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "record/Presets.h"

using grel::Adjustments;

namespace {
int tickedFilters(const Adjustments& a)
{
    // filterMatches gives a bool, which adds 0 or 1. The tests use the count to show that no
    // second filter is ticked along with the expected one.
    int n = 0;
    for (const auto& p : grel::filterPresets)
        n += grel::filterMatches(a, p);
    return n;
}
}  // namespace

TEST(FilterPresets, TableOrderAndWeightsSumToOne)
{
    EXPECT_EQ(grel::filterPresets.front().name, "Natural");
    EXPECT_EQ(grel::filterPresets.back().name, "Infrared");
    // The weights are decimals that doubles can't hold exactly, so their sum may miss 1 by a
    // rounding error. Deep Red gives 1.20 - 0.10 - 0.10.
    for (const auto& p : grel::filterPresets)
        EXPECT_NEAR(p.red + p.green + p.blue, 1.0, 1e-12) << p.name;
    const auto* deepRed = grel::findFilterPreset("Deep Red");
    ASSERT_NE(deepRed, nullptr);
    EXPECT_EQ(deepRed->red, 1.20);
    EXPECT_EQ(deepRed->green, -0.10);
}

TEST(FilterPresets, DefaultsTickNaturalOnly)
{
    EXPECT_TRUE(grel::filterMatches(Adjustments{}, grel::filterPresets[0]));
    EXPECT_EQ(tickedFilters(Adjustments{}), 1);
}

TEST(FilterPresets, ToleranceIsStrictAndNaNNeverMatches)
{
    const auto& red = *grel::findFilterPreset("Red");
    Adjustments a = grel::applyingFilter(Adjustments{}, red);
    EXPECT_TRUE(grel::filterMatches(a, red));
    // Being 0.004 off still matches and 0.0051 off, further down, doesn't, so the limit lies
    // between the two.
    a.red = red.red + 0.004;
    EXPECT_TRUE(grel::filterMatches(a, red));
    a.red = 1.0;  // |1.0 - 0.95| is 0.05
    EXPECT_FALSE(grel::filterMatches(a, red));
    a.red = red.red - 0.0051;
    EXPECT_FALSE(grel::filterMatches(a, red));
    // Comparisons with NaN are false, so the match must ask whether the difference is small
    // enough, not whether it is too large.
    a.red = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(grel::filterMatches(a, red));
}

TEST(FilterPresets, ApplyingSetsOnlyTheMixer)
{
    Adjustments a;
    a.contrast = 1.7;
    a.vignette = 0.3;
    a.hdrAmount = 0.2;
    a.grainAmount = 0.9;
    const auto& deepRed = *grel::findFilterPreset("Deep Red");
    // Starts as a copy of the changed record, so contrast, vignette, HDR and grain must come
    // through untouched.
    Adjustments expected = a;
    expected.red = 1.20;
    expected.green = -0.10;
    expected.blue = -0.10;
    EXPECT_EQ(grel::applyingFilter(a, deepRed), expected);
    EXPECT_EQ(tickedFilters(expected), 1);
}

TEST(FilmSimulations, TableOrderAndFourUntouchedDefaults)
{
    EXPECT_EQ(grel::filmSimulations.front().name, "Ilford Delta 100");
    EXPECT_EQ(grel::filmSimulations.back().name, "Kodak Tri-X 400");
    for (const auto& f : grel::filmSimulations) {
        EXPECT_EQ(f.look.vignette, 0);
        EXPECT_EQ(f.look.vignetteSize, 0.5);
        EXPECT_EQ(f.look.hdrAmount, 0);
        EXPECT_EQ(f.look.hdrRadius, 0.4);
        EXPECT_EQ(f.look.fade, 0);
        // A record of defaults must not tick any film.
        EXPECT_FALSE(grel::filmMatches(Adjustments{}, f)) << f.name;
    }
}

TEST(FilmSimulations, MergeKeepsVignetteAndHdrAndMatchesExactly)
{
    Adjustments a;
    a.vignette = 0.6;
    a.vignetteSize = 0.3;
    a.hdrAmount = 0.5;
    a.hdrRadius = 0.7;
    a.fade = 0.4;
    const auto& triX = *grel::findFilmSimulation("Kodak Tri-X 400");
    const Adjustments merged = grel::mergedFilmLook(a, triX);
    // Vignette 0.6 and 0.3 and HDR 0.5 and 0.7 come from `a`; the rest is the film's. Fade goes
    // from 0.4 to 0, so it belongs to the film.
    const Adjustments expected{0.38, 0.52, 0.10, 1.25, 0.03, 0.97, 0.10, -0.08, -0.12,
                               0.25, 0,    0.6,  0.3,  0.55, 2.0,  0.5,  0.7};
    EXPECT_EQ(merged, expected);
    EXPECT_TRUE(grel::filmMatches(merged, triX));

    // The fields that a merge keeps don't take part in the match, so moving them leaves the film
    // ticked.
    Adjustments vignetteMoved = merged;
    vignetteMoved.vignette = 0.1;
    vignetteMoved.hdrRadius = 0.2;
    EXPECT_TRUE(grel::filmMatches(vignetteMoved, triX));

    Adjustments nudged = merged;
    // One step of a double is enough to lose the film, unlike the filters with their tolerance.
    nudged.grainSize = std::nextafter(nudged.grainSize, 10.0);
    EXPECT_FALSE(grel::filmMatches(nudged, triX));
    nudged = merged;
    nudged.blackPoint = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(grel::filmMatches(nudged, triX));
}

TEST(FilmSimulations, DeltaHundredTicksNaturalFilter)
{
    const auto& delta = *grel::findFilmSimulation("Ilford Delta 100");
    const Adjustments a = grel::mergedFilmLook(Adjustments{}, delta);
    // The film brings its own mixer weights, and these fall within the tolerance of the first
    // filter, Natural.
    EXPECT_TRUE(grel::filterMatches(a, grel::filterPresets[0]));
    EXPECT_EQ(tickedFilters(a), 1);
}
