#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace grel {

// The seventeen numbers that drive the black-and-white conversion. A plain value:
// no clamping, no normalising; the renderer protects itself where it must.
struct Adjustments {
    double red = 0.3;
    double green = 0.59;
    double blue = 0.11;
    double contrast = 1.0;
    double blackPoint = 0.0;
    double whitePoint = 1.0;
    double highlights = 0.0;
    double midtones = 0.0;
    double shadows = 0.0;
    double clarity = 0.0;
    double fade = 0.0;
    double vignette = 0.0;
    double vignetteSize = 0.5;
    double grainAmount = 0.0;
    double grainSize = 1.5;
    double hdrAmount = 0.0;
    double hdrRadius = 0.4;

    // Exact equality, field by field in declared order: no tolerance, NaN never
    // equal, +0 == -0.
    friend bool operator==(const Adjustments&, const Adjustments&) = default;
};

// What the controls and the converter need to know about one field.
struct AdjustmentField {
    std::string_view name;     // the field's name in code, e.g. "blackPoint"
    double Adjustments::*member;
    double defaultValue;
    double minimum;            // slider range, inclusive
    double maximum;
    std::string_view section;  // control section title
    std::string_view label;    // row label within the section
};

// All seventeen fields, in declared order.
extern const std::array<AdjustmentField, 17> adjustmentFields;

// Looks a field up by its name in code; nothing when there is no such field.
const AdjustmentField* findAdjustmentField(std::string_view name);

// A collapsible section of the controls panel: its title and its rows, in display order.
struct ControlSection {
    std::string_view title;
    std::span<const AdjustmentField* const> fields;
};

// The six sections in display order: "Channel Mixer", "HDR", "Tone", "Light & Detail",
// "Vignette", "Grain".
extern const std::array<ControlSection, 6> controlSections;

}  // namespace grel
