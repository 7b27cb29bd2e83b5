// How far the wide blurs of clarity and HDR are from true Gaussians of the tone-mapped
// picture, on a real photo: the engine's render against the same steps computed in
// double precision with exact Gaussians (edges repeated outward), both in 8-bit levels.
// Prints one line per record: the mean and worst difference inside, the worst in the
// outer 20 rows and columns, and whether the preview's render and a render tile by tile
// agree.
//
//     grelworks-blur-accuracy [PHOTO]   (default: the "Path" wallpaper, 2560 x 1600)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips8>

#include "ReferenceBlur.h"
#include "render/ConversionNode.h"
#include "render/Loading.h"
#include "render/Renderer.h"

namespace {

using namespace grel;

// The same picture rendered in 37 x 29 tiles, which no blur's blocks line up with.
std::vector<double> greyInTiles(const Image& image, int width, int height)
{
    std::vector<double> grey(static_cast<std::size_t>(width) * height);
    std::vector<std::uint8_t> tile;
    for (int y = 0; y < height; y += 29)
        for (int x = 0; x < width; x += 37) {
            const PixelRect area{x, y, std::min(37, width - x), std::min(29, height - y)};
            tile.assign(static_cast<std::size_t>(area.width) * area.height * 4, 0);
            image.node()->renderRGBA8(area, tile.data(), std::ptrdiff_t(area.width) * 4, AlphaMode::premultiplied);
            for (int r = 0; r < area.height; ++r)
                for (int c = 0; c < area.width; ++c)
                    grey[static_cast<std::size_t>(y + r) * width + x + c] =
                        tile[(static_cast<std::size_t>(r) * area.width + c) * 4] / 255.0;
        }
    return grey;
}

struct Case {
    const char* name;
    Adjustments record;
};

Adjustments with(std::initializer_list<std::pair<double Adjustments::*, double>> values)
{
    Adjustments a;
    for (const auto& [member, value] : values)
        a.*member = value;
    return a;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path photo =
        argc > 1 ? std::filesystem::path(argv[1]) : "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg";
    const std::optional<Image> source = Renderer::loadFullSource(photo);
    if (!source) {
        std::fprintf(stderr, "grelworks-blur-accuracy: cannot read %s\n", photo.c_str());
        return 1;
    }
    const int width = static_cast<int>(source->extent().width);
    const int height = static_cast<int>(source->extent().height);

    using A = Adjustments;
    const std::vector<Case> cases = {
        {"clarity +1, midtones +1", with({{&A::clarity, 1}, {&A::midtones, 1}})},
        {"clarity -1, midtones +1", with({{&A::clarity, -1}, {&A::midtones, 1}})},
        {"clarity +1, contrast 2", with({{&A::clarity, 1}, {&A::contrast, 2}})},
        {"clarity -1, contrast 2", with({{&A::clarity, -1}, {&A::contrast, 2}})},
        {"clarity -1, midtones -1", with({{&A::clarity, -1}, {&A::midtones, -1}})},
        {"HDR 1, midtones +1", with({{&A::hdrAmount, 1}, {&A::midtones, 1}})},
        {"HDR 1, radius 1, contrast 2", with({{&A::hdrAmount, 1}, {&A::hdrRadius, 1}, {&A::contrast, 2}})},
    };
    const int edge = 20;
    std::printf("%s, %d x %d; levels off a true Gaussian of the tone-mapped picture (goals: mean inside 0.3, "
                "worst inside 4, worst in the outer %d rows and columns 6)\n",
                photo.filename().c_str(), width, height, edge);
    std::printf("%-30s %12s %12s %12s %10s\n", "record", "mean inside", "worst inside", "worst edge", "tiles");
    for (const Case& c : cases) {
        // Steps 1 to 3 alone (mixer, levels and contrast, midtones): the blurs' input.
        Adjustments pointOnly = c.record;
        pointOnly.clarity = 0;
        pointOnly.hdrAmount = 0;
        const std::vector<double> toned = reference::exactGrey(Renderer::applyAdjustments(*source, pointOnly), width, height);
        const Image converted = Renderer::applyAdjustments(*source, c.record);
        const auto& stages = dynamic_cast<const detail::ConversionNode&>(*converted.node()).stages();
        const std::vector<double> expected = reference::neighbourhoodSteps(toned, width, height, stages);
        const std::vector<double> actual = reference::renderedGrey(converted);
        const reference::Distance d = reference::distance(actual, expected, width, height, edge);
        const bool tilesAgree = greyInTiles(converted, width, height) == actual;
        std::printf("%-30s %12.2f %12.0f %12.0f %10s\n", c.name, d.meanInside, d.worstInside, d.worstEdge,
                    tilesAgree ? "agree" : "DIFFER");
    }
    return 0;
}
