/*
 * Holds the one table that ties a field's code name to its member pointer, default, slider range
 * and labels, and groups its rows into the sections of the controls panel. A name is resolved by
 * scanning the table; the caller then reaches the value in a record through the row's member
 * pointer. The sections hold pointers into the same table, so ranges and labels exist only once.
 */
#include "record/Adjustments.h"

namespace grel {

namespace {
constexpr std::string_view mixer = "Channel Mixer";
constexpr std::string_view tone = "Tone";
constexpr std::string_view light = "Light & Detail";
constexpr std::string_view vignetteSection = "Vignette";
constexpr std::string_view grain = "Grain";
constexpr std::string_view hdr = "HDR";
}  // namespace

// The order matters twice: the row arrays below pick entries by index, and the settings writer
// emits fields in this order. A row inserted in the middle shifts the indices after it. The third
// column repeats the initialisers in Adjustments and has to change with them.
const std::array<AdjustmentField, 17> adjustmentFields = {{
    {"red", &Adjustments::red, 0.3, -1, 2, mixer, "Red"},
    {"green", &Adjustments::green, 0.59, -1, 2, mixer, "Green"},
    {"blue", &Adjustments::blue, 0.11, -1, 2, mixer, "Blue"},
    {"contrast", &Adjustments::contrast, 1.0, 0.5, 2, tone, "Contrast"},
    {"blackPoint", &Adjustments::blackPoint, 0.0, 0, 0.5, tone, "Black Point"},
    {"whitePoint", &Adjustments::whitePoint, 1.0, 0.5, 1, tone, "White Point"},
    {"highlights", &Adjustments::highlights, 0, -1, 1, light, "Highlights"},
    {"midtones", &Adjustments::midtones, 0, -1, 1, light, "Midtones"},
    {"shadows", &Adjustments::shadows, 0, -1, 1, light, "Shadows"},
    {"clarity", &Adjustments::clarity, 0, -1, 1, light, "Clarity"},
    {"fade", &Adjustments::fade, 0, 0, 1, light, "Fade"},
    {"vignette", &Adjustments::vignette, 0, 0, 1, vignetteSection, "Amount"},
    {"vignetteSize", &Adjustments::vignetteSize, 0.5, 0, 1, vignetteSection, "Size"},
    {"grainAmount", &Adjustments::grainAmount, 0, 0, 1, grain, "Amount"},
    {"grainSize", &Adjustments::grainSize, 1.5, 0.5, 6, grain, "Size"},
    {"hdrAmount", &Adjustments::hdrAmount, 0, 0, 1, hdr, "Amount"},
    {"hdrRadius", &Adjustments::hdrRadius, 0.4, 0, 1, hdr, "Radius"},
}};

// Compares names exactly, case included. The pointer leads into the static table, so callers may
// keep it.
const AdjustmentField* findAdjustmentField(std::string_view name)
{
    for (const auto& field : adjustmentFields)
        if (field.name == name)
            return &field;
    return nullptr;
}

namespace {
const auto& f = adjustmentFields;
const std::array<const AdjustmentField*, 3> mixerRows = {&f[0], &f[1], &f[2]};
const std::array<const AdjustmentField*, 2> hdrRows = {&f[15], &f[16]};
const std::array<const AdjustmentField*, 3> toneRows = {&f[3], &f[4], &f[5]};
const std::array<const AdjustmentField*, 5> lightRows = {&f[6], &f[7], &f[8], &f[9], &f[10]};
const std::array<const AdjustmentField*, 2> vignetteRows = {&f[11], &f[12]};
const std::array<const AdjustmentField*, 2> grainRows = {&f[13], &f[14]};
}  // namespace

// HDR comes second here although its fields are the last two of the table.
const std::array<ControlSection, 6> controlSections = {{
    {mixer, mixerRows},
    {hdr, hdrRows},
    {tone, toneRows},
    {light, lightRows},
    {vignetteSection, vignetteRows},
    {grain, grainRows},
}};

}  // namespace grel
