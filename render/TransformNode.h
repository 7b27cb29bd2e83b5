#pragma once

#include <memory>

#include "render/Nodes.h"

namespace grel::detail {

// Crops, moves and scales in one normal form: output = scale * input + offset, limited
// to `extent`. Sampling, chosen so that a 1:1 view shows exactly the pixels of the
// untransformed picture:
// - scale 1: whole-pixel moves; an output pixel's centre maps back into the input
//   pixel that contains it (a fractional move snaps);
// - scale below 1: the area average of the output pixel's footprint (box filter);
// - scale above 1: bilinear, edges repeated.
struct TransformNode final : ImageNode {
    std::shared_ptr<const ImageNode> child;
    double scale = 1;
    double offsetX = 0;
    double offsetY = 0;

    // `node` with the map (factor, dx, dy) applied on top and, when given, limited to
    // `crop` (in the new coordinates). Transforms of transforms fold into one.
    static std::shared_ptr<const ImageNode> compose(const std::shared_ptr<const ImageNode>& node, double factor,
                                                    double dx, double dy, const Rect* crop);

    int channels() const override { return child->channels(); }
    void renderFloat(const PixelRect& area, FloatTile& out) const override;
    void renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                     AlphaMode alpha) const override;
    void prepare(const ParallelFor& parallel, const std::optional<PixelRect>& rendered) const override;
    void beginStreaming(RowStream& source) const override { child->beginStreaming(source); }
    // At scale 1 each rectangle is the child's, moved; resampled ones read overlapping
    // footprints.
    bool rectanglesShareWork() const override { return scale != 1 || child->rectanglesShareWork(); }

private:
    // The whole-pixel move of the scale-1 case.
    int shiftX() const;
    int shiftY() const;
    // The child's pixels of `keep` (inside the extent), at scale 1.
    PixelRect childPixels(const PixelRect& keep) const;
    // Scale other than 1: area average or bilinear, by the scale.
    void renderResampled(const PixelRect& keep, FloatTile& out) const;
};

}  // namespace grel::detail
