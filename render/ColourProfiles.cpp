#include "render/ColourProfiles.h"

#include <lcms2.h>
#include <vips/vips8>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

namespace grel {

namespace {

std::atomic<bool> profilesConverted{false};

// Marks an image whose values inSRGB converted.
constexpr const char* convertedField = "grelworks-converted-to-srgb";

struct ProfileClose {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

// Whether an RGB profile describes sRGB: its primaries and tone curves those of sRGB,
// within what separates the sRGB profiles in circulation (each adapts the primaries to
// D50 and tabulates the curve a little differently). A profile without primaries and
// curves (one of tables) counts as sRGB when its description says so.
bool describesSRGB(cmsHPROFILE profile)
{
    static const Profile reference(cmsCreate_sRGBProfile());
    const cmsTagSignature colorants[] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curves[] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        const auto* primary = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, colorants[c]));
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, curves[c]));
        if (!primary || !curve) {
            char description[256] = {};
            cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", description, sizeof description);
            return std::string(description).find("sRGB") != std::string::npos;
        }
        const auto* expectedPrimary = static_cast<const cmsCIEXYZ*>(cmsReadTag(reference.get(), colorants[c]));
        const auto* expectedCurve = static_cast<const cmsToneCurve*>(cmsReadTag(reference.get(), curves[c]));
        constexpr double primaryTolerance = 0.005, curveTolerance = 0.01;
        if (std::abs(primary->X - expectedPrimary->X) > primaryTolerance ||
            std::abs(primary->Y - expectedPrimary->Y) > primaryTolerance ||
            std::abs(primary->Z - expectedPrimary->Z) > primaryTolerance)
            return false;
        for (float v = 0.05f; v < 1.0f; v += 0.1f)
            if (std::abs(cmsEvalToneCurveFloat(curve, v) - cmsEvalToneCurveFloat(expectedCurve, v)) > curveTolerance)
                return false;
    }
    return true;
}

// Whether the image's embedded profile is one to convert from: readable, and not sRGB.
bool hasProfileToConvert(const vips::VImage& image)
{
    if (image.get_typeof(VIPS_META_ICC_NAME) == 0)
        return false;
    std::size_t length = 0;
    const void* data = image.get_blob(VIPS_META_ICC_NAME, &length);
    const Profile profile(cmsOpenProfileFromMem(data, cmsUInt32Number(length)));
    if (!profile)
        return false;
    return cmsGetColorSpace(profile.get()) != cmsSigRgbData || !describesSRGB(profile.get());
}

}  // namespace

namespace Renderer {

void setConvertsProfilesToSRGB(bool converts)
{
    profilesConverted.store(converts, std::memory_order_relaxed);
}

bool convertsProfilesToSRGB()
{
    return profilesConverted.load(std::memory_order_relaxed);
}

}  // namespace Renderer

namespace detail {

vips::VImage inSRGB(const vips::VImage& image)
{
    if (!Renderer::convertsProfilesToSRGB())
        return image;
    const VipsBandFormat format = image.format();
    if ((format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) || !hasProfileToConvert(image))
        return image;
    // Relative colorimetric: colours inside sRGB keep their values, those outside are
    // clipped to its gamut, as photo viewers show them.
    vips::VImage converted = image.icc_transform("srgb", vips::VImage::option()
                                                             ->set("embedded", true)
                                                             ->set("intent", VIPS_INTENT_RELATIVE)
                                                             ->set("depth", format == VIPS_FORMAT_USHORT ? 16 : 8));
    converted.set(convertedField, 1);
    return converted;
}

bool isConvertedToSRGB(const vips::VImage& image)
{
    return image.get_typeof(convertedField) != 0;
}

}  // namespace detail
}  // namespace grel
