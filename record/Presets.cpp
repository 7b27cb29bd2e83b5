/*
 * Keeps the built-in filters and film looks and answers two questions about them: what a record
 * becomes when one is applied, and whether a record currently shows one. A filter touches just the
 * three mixer weights and is matched with a tolerance. A film replaces the whole record except
 * vignette and HDR, and is matched exactly by applying it again and comparing.
 */
#include "record/Presets.h"

#include <cmath>

namespace grel {

// The three weights of each row add up to 1, negative ones included: Deep Red is 1.20 - 0.10 -
// 0.10. Natural equals the mixer defaults of Adjustments.
const std::array<FilterPreset, 8> filterPresets = {{
    {"Natural", 0.30, 0.59, 0.11},
    {"Yellow", 0.45, 0.50, 0.05},
    {"Orange", 0.70, 0.30, 0.00},
    {"Red", 0.95, 0.15, -0.10},
    {"Deep Red", 1.20, -0.10, -0.10},
    {"Green", 0.15, 0.75, 0.10},
    {"Blue", 0.05, 0.20, 0.75},
    {"Infrared", -0.20, 1.15, 0.05},
}};

Adjustments applyingFilter(Adjustments adjustments, const FilterPreset& preset)
{
    adjustments.red = preset.red;
    adjustments.green = preset.green;
    adjustments.blue = preset.blue;
    return adjustments;
}

// Looks at the mixer alone, so a filter can match whatever the other fields say. Against Natural's
// red of 0.30, a red of 0.304 matches and 0.306 does not.
bool filterMatches(const Adjustments& a, const FilterPreset& p)
{
    // Written as "< 0.005" so that a NaN difference fails the test.
    return std::abs(a.red - p.red) < 0.005 && std::abs(a.green - p.green) < 0.005 &&
           std::abs(a.blue - p.blue) < 0.005;
}

namespace {
// The columns of the film table; vignette and HDR keep their defaults in every look.
constexpr Adjustments look(double red, double green, double blue, double contrast, double blackPoint,
                           double whitePoint, double highlights, double midtones, double shadows,
                           double clarity, double fade, double grainAmount, double grainSize)
{
    // Starts from the defaults, so the four fields not assigned below hold vignette 0, vignette
    // size 0.5, HDR amount 0 and HDR radius 0.4.
    Adjustments a;
    a.red = red;
    a.green = green;
    a.blue = blue;
    a.contrast = contrast;
    a.blackPoint = blackPoint;
    a.whitePoint = whitePoint;
    a.highlights = highlights;
    a.midtones = midtones;
    a.shadows = shadows;
    a.clarity = clarity;
    a.fade = fade;
    a.grainAmount = grainAmount;
    a.grainSize = grainSize;
    return a;
}
}  // namespace

const std::array<FilmSimulation, 9> filmSimulations = {{
    {"Ilford Delta 100", look(0.30, 0.59, 0.11, 1.15, 0.02, 0.98, 0, 0, 0, 0.35, 0, 0.18, 1.0)},
    {"Ilford Delta 3200", look(0.34, 0.54, 0.12, 1.20, 0.03, 0.97, 0, -0.05, -0.05, 0.35, 0, 0.90, 2.8)},
    {"Ilford FP4 Plus 125", look(0.31, 0.57, 0.12, 1.10, 0.02, 0.98, 0, 0, 0.05, 0.05, 0, 0.25, 1.2)},
    {"Ilford HP5 Plus 400", look(0.33, 0.55, 0.12, 1.08, 0.02, 0.98, -0.05, 0, 0.08, 0.10, 0, 0.45, 1.8)},
    {"Ilford Pan F Plus 50", look(0.28, 0.58, 0.14, 1.30, 0.02, 0.98, 0, 0, -0.08, 0.30, 0, 0.15, 0.9)},
    {"Kodak Plus-X 125", look(0.33, 0.55, 0.12, 1.15, 0.02, 0.98, 0, 0, 0, 0.10, 0, 0.30, 1.3)},
    {"Kodak T-Max 100", look(0.30, 0.56, 0.14, 1.15, 0.02, 0.98, -0.05, 0, 0, 0.30, 0, 0.12, 0.8)},
    {"Kodak T-Max 400", look(0.32, 0.55, 0.13, 1.15, 0.02, 0.98, -0.05, 0, 0, 0.25, 0, 0.25, 1.1)},
    {"Kodak Tri-X 400", look(0.38, 0.52, 0.10, 1.25, 0.03, 0.97, 0.10, -0.08, -0.12, 0.25, 0, 0.55, 2.0)},
}};

Adjustments mergedFilmLook(const Adjustments& current, const FilmSimulation& film)
{
    // Starts from the film, so a field added to Adjustments is taken from the film unless it is
    // copied back here.
    Adjustments merged = film.look;
    merged.vignette = current.vignette;
    merged.vignetteSize = current.vignetteSize;
    merged.hdrAmount = current.hdrAmount;
    merged.hdrRadius = current.hdrRadius;
    return merged;
}

bool filmMatches(const Adjustments& current, const FilmSimulation& film)
{
    // The four fields carried over come from current itself, so ordinary values there cannot spoil
    // a match; a contrast moved from 1.15 to 1.16 does.
    return mergedFilmLook(current, film) == current;
}

const FilterPreset* findFilterPreset(std::string_view name)
{
    for (const auto& preset : filterPresets)
        if (preset.name == name)
            return &preset;
    return nullptr;
}

const FilmSimulation* findFilmSimulation(std::string_view name)
{
    for (const auto& film : filmSimulations)
        if (film.name == name)
            return &film;
    return nullptr;
}

}  // namespace grel
