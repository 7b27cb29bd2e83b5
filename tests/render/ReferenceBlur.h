#pragma once

// The neighbourhood steps computed the slow, exact way, in double precision: each blur
// a true Gaussian with the picture's edges repeated outward. The engine's box blurs,
// blocks and reduced copies are measured against it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

#include "render/ConversionNode.h"
#include "render/Image.h"
#include "render/Renderer.h"

namespace grel::reference {

// A Gaussian blur of standard deviation `sigma` (taps to 4 sigma), edges repeated
// outward, rows split over the machine's threads.
inline std::vector<double> gaussian(const std::vector<double>& in, int width, int height, double sigma)
{
    const int reach = static_cast<int>(std::ceil(4 * sigma));
    std::vector<double> weights(2 * reach + 1);
    double total = 0;
    for (int k = -reach; k <= reach; ++k)
        total += weights[k + reach] = std::exp(-0.5 * k * k / (sigma * sigma));
    for (double& w : weights)
        w /= total;
    const int threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    auto pass = [&](const std::vector<double>& src, bool alongX) {
        std::vector<double> out(src.size());
        auto rows = [&](int first, int last) {
            std::vector<double> line(static_cast<std::size_t>(alongX ? width : height) + 2 * reach);
            for (int i = first; i < last; ++i) {
                // One row (or column) extended by its edge values, then convolved.
                const int n = alongX ? width : height;
                auto at = [&](int k) {
                    return alongX ? src[static_cast<std::size_t>(i) * width + k] : src[static_cast<std::size_t>(k) * width + i];
                };
                for (int k = -reach; k < n + reach; ++k)
                    line[static_cast<std::size_t>(k + reach)] = at(std::clamp(k, 0, n - 1));
                for (int k = 0; k < n; ++k) {
                    double sum = 0;
                    const double* l = line.data() + k;
                    for (int t = 0; t <= 2 * reach; ++t)
                        sum += weights[t] * l[t];
                    (alongX ? out[static_cast<std::size_t>(i) * width + k] : out[static_cast<std::size_t>(k) * width + i]) = sum;
                }
            }
        };
        const int lines = alongX ? height : width;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(rows, lines * t / threads, lines * (t + 1) / threads);
        for (std::thread& w : workers)
            w.join();
        return out;
    };
    return pass(pass(in, true), false);
}

// Grey levels 0...1 of every pixel of a whole render in 8 bits.
inline std::vector<double> renderedGrey(const Image& image)
{
    const std::optional<RGBABitmap> bitmap = Renderer::renderBitmap(image);
    if (!bitmap)
        return {};
    std::vector<double> grey(bitmap->pixels.size() / 4);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = bitmap->pixels[4 * i] / 255.0;
    return grey;
}

// The grey of an opaque conversion before rounding to 8 bits, from its float render.
inline std::vector<double> exactGrey(const Image& converted, int width, int height)
{
    detail::FloatTile tile;
    converted.node()->renderFloat({0, 0, width, height}, tile);
    std::vector<double> grey(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = tile.data[2 * i];
    return grey;
}

// The conversion's neighbourhood steps on `grey` (the point pass's output, 0...1), each
// blur a true Gaussian of the step's input.
inline std::vector<double> neighbourhoodSteps(std::vector<double> grey, int width, int height,
                                              const std::vector<detail::ConversionNode::Stage>& stages)
{
    using Kind = detail::ConversionNode::Stage::Kind;
    auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    for (const auto& stage : stages) {
        const std::vector<double> blurred = gaussian(grey, width, height, stage.sigma);
        for (std::size_t i = 0; i < grey.size(); ++i) {
            const double g = grey[i], b = blurred[i];
            switch (stage.kind) {
            case Kind::shadowHighlight: {
                double v = g + 2 * stage.shadow * (1 - b) * (1 - b) * g * (1 - g);
                v = v - 2 * (1 - stage.highlight) * b * b * v * (1 - v);
                grey[i] = clamp01(v);
                break;
            }
            case Kind::unsharpMask: grey[i] = clamp01(g + stage.amount * (g - b)); break;
            case Kind::dissolveToBlur: grey[i] = (1 - stage.amount) * g + stage.amount * b; break;
            }
        }
    }
    return grey;
}

// How far a render is from the reference, in 8-bit levels (the reference rounded as a
// render is), inside and in the outer `edge` rows and columns.
struct Distance {
    double meanInside = 0;
    double worstInside = 0;
    double worstEdge = 0;
};

inline Distance distance(const std::vector<double>& actual, const std::vector<double>& expected, int width, int height,
                         int edge)
{
    Distance d;
    std::size_t inside = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const double off = std::abs(std::round(actual[i] * 255) - std::round(std::clamp(expected[i], 0.0, 1.0) * 255));
            if (x >= edge && y >= edge && x < width - edge && y < height - edge) {
                d.meanInside += off;
                d.worstInside = std::max(d.worstInside, off);
                ++inside;
            } else {
                d.worstEdge = std::max(d.worstEdge, off);
            }
        }
    if (inside > 0)
        d.meanInside /= double(inside);
    return d;
}

}  // namespace grel::reference
