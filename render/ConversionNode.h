#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "record/Adjustments.h"
#include "render/Blur.h"
#include "render/Nodes.h"
#include "render/Steps.h"

namespace grel::detail {

struct SourceNode;
struct LowResolution;
struct Scratch;

// The black-and-white conversion of an input picture, with its extent moved to (0, 0).
// After the mixer the picture is one grey band (plus the input's alpha), carried
// through every step and widened to RGBA only when pixels are written.
//
// Per rectangle, in three kinds of pass:
// - the point pass: mixer, levels and contrast, clamp, midtones, tone curve, clamp,
//   through per-channel tables and one lookup table;
// - the neighbourhood steps (HDR, clarity), each a blur of the grey and a pointwise
//   combination. Blurs with a small radius run on the rectangle plus a margin; blurs
//   with a large radius read a blurred reduced copy of the whole picture, computed once
//   per node and sampled bilinearly, so that their margin is nil;
// - the output pass: fade, vignette, grain, clamp, written as 8-bit pixels.
// Every pixel is a function of its own neighbourhood and of data shared by the whole
// node, never of where the rectangle starts, so any rectangle renders exactly as that
// part of the whole picture.
struct ConversionNode final : ImageNode {
    ConversionNode(std::shared_ptr<const ImageNode> input, const Adjustments& adjustments);
    ~ConversionNode() override;

    int channels() const override { return 2; }
    void renderFloat(const PixelRect& area, FloatTile& out) const override;
    void renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                     AlphaMode alpha) const override;
    void renderRGB8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes) const override;
    void renderSamples(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                       SampleLayout layout) const override;
    void prepare(const ParallelFor& parallel, const std::optional<PixelRect>& rendered) const override;
    void beginStreaming(RowStream& source) const override;
    bool rectanglesShareWork() const override { return margin_ > 0; }

    // A neighbourhood step: a blur of the current grey and how it is combined.
    struct Stage {
        enum class Kind {
            shadowHighlight,  // highlight and shadow adjustment around the local mean
            unsharpMask,      // g + amount (g - blur), clamped
            dissolveToBlur,   // (1 - amount) g + amount blur, not clamped
        };
        Kind kind;
        float sigma;   // the blur's standard deviation in pixels
        float amount;  // intensity, or the dissolve's time
        float shadow = 0;     // shadowHighlight only
        float highlight = 1;  // shadowHighlight only: 1 leaves highlights alone
        bool global = false;  // blurred from the shared reduced copy
        bool enabled = true;  // false when the step cannot be built: it passes its input on
        int factor = 1;  // local blurs: 1 at full resolution, 2 on 2 x 2 blocks
        CellGaussian blur{};  // the local blur, on pixels or blocks
        int margin = 0;  // pixels of input each side that the local blur reads
    };
    const std::vector<Stage>& stages() const { return stages_; }
    int margin() const { return margin_; }

private:
    // The bodies of renderRGBA8, renderRGB8 and renderSamples (`alpha` matters only for
    // 8-bit RGBA; the other layouts are straight) and of renderFloat, built for more
    // than one instruction set (virtual functions cannot be).
    void renderBytes(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes, AlphaMode alpha,
                     SampleLayout layout) const;
    void renderFloats(const PixelRect& area, FloatTile& out) const;
    // Whether nothing acts but the mixer on an opaque 8-bit source read directly: its
    // bytes then go straight to the output's bytes (mixedBytesOf).
    bool onlyMixes() const;
    // renderBytes's body for such a node: `keep`'s pixels into `pixels` (its first
    // pixel), 8-bit grey, RGB or RGBA of `pixelBytes` bytes, `rowsPerChunk` rows read
    // from the source at a time.
    void mixedBytesOf(const PixelRect& keep, std::uint8_t* pixels, std::ptrdiff_t rowBytes, int pixelBytes,
                      int rowsPerChunk) const;
    // Clamp, then midtones and curve through the table.
    void clampAndTone(float* grey, int n) const;
    // The same as 16-bit codes, for a node that keeps its codes (see keepsCodes_).
    void toneCodes(const float* grey, std::uint16_t* codes, int n) const;
    // A row of the reduced copy: the means of the factor x factor blocks of the point
    // pass's codes of `rows` full rows, `blocks` of them, into out[1 ... blocks], with
    // the means of the first and last columns' pixels in out[0] and out[blocks + 1].
    void reducedRow(const std::uint16_t* const* codeRows, int rows, int factor, int blocks, float* out) const;
    // Grey of the point pass (and the input's alpha) for `rect` (inside the grid). Given
    // `codeRows` (a node that keeps its codes), the codes go there, one row each, and
    // `grey` is only working memory.
    void pointPass(const PixelRect& rect, float* grey, float* alpha, const PixelRect& alphaRect,
                   std::uint16_t* const* codeRows = nullptr) const;
    // Rows of grey in a scratch buffer: row i of a rectangle at first + i * stride.
    struct GreyRows {
        float* first;
        std::size_t stride;
        float* row(int i) const { return first + static_cast<std::size_t>(i) * stride; }
    };
    // The grey after every neighbourhood step, and the alpha, for `area` (inside the
    // grid): the grey's rows where the steps left them in the scratch's memory (valid
    // until its next use), the alpha into scratch.alpha.
    GreyRows greyOf(const PixelRect& area, Scratch& scratch) const;
    // The reduced copy's layout; its rows are built by ensureLowResolution. The first
    // call makes it: `rendered`, when given, is the rectangle the renders ask for.
    LowResolution& lowResolution(const PixelRect* rendered = nullptr) const;
    // Builds the reduced copy's rows [0, rows) of every global blur, if not yet built.
    void ensureLowResolution(LowResolution& low, int rows, const ParallelFor& parallel) const;
    void buildLowResolution(LowResolution& low, int rows, const ParallelFor& parallel) const;
    // A row of the input of the global stage after `stage` on the reduced copy, `cells`
    // long: the means of the blocks of the picture after the stages up to `stage`, from
    // the rule of the cells' pixels (see LowResolution::rules) whose levels the stages
    // before have been applied to, and `stage`'s blur there. With `keepLevels` (a later
    // stage reads them), applies `stage` to the rule's levels in place.
    void ruledInputRow(const Stage& stage, float* rule, bool keepLevels, const float* blurred, int cells,
                       float* out) const;
    // A neighbourhood step's combination of n pixels of grey with their blur.
    void applyStage(const Stage& stage, float* grey, const float* blurred, int n) const;
    // A blur read back between two rows: upper + weight (lower - upper).
    struct BlurBetween {
        const float* upper = nullptr;
        const float* lower = nullptr;
        float weight = 0;
    };
    // The combinations of n pixels of grey with `first` and then, when given, `second`
    // step, in one pass, each with its blur read back between two rows; given `codes`,
    // the grey is first their values (the point pass's).
    void applyStagesBetween(const Stage& first, const BlurBetween& firstBlur, const Stage* second,
                            const BlurBetween& secondBlur, const std::uint16_t* codes, float* grey, int n) const;

    std::shared_ptr<const ImageNode> input_;
    const SourceNode* source_ = nullptr;  // the input, when it is a source read directly
    bool opaque_ = false;
    int shiftX_ = 0;  // grid pixel (i, j) reads input pixel (i + shiftX_, j + shiftY_)
    int shiftY_ = 0;
    PixelRect grid_;
    double width_ = 0;
    double height_ = 0;

    // Point pass.
    steps::MixerLevels mixer_;
    std::vector<float> toneTable_;  // midtones and curve on 0...1; empty when neither acts
    // A node with a reduced copy keeps the point pass's grey as 16-bit codes, computed
    // once for the copy and the renders; every render then sees the codes' values,
    // whether it reads them kept or computes them again. Its tone table gives codes.
    bool keepsCodes_ = false;
    std::vector<std::uint16_t> toneCodes_;

    std::vector<Stage> stages_;
    int margin_ = 0;

    // Output pass.
    std::optional<double> fade_;
    std::optional<steps::Vignette> vignette_;
    std::optional<steps::Grain> grain_;

    // Tells the output passes that threads keep between renders which node made them.
    std::uint64_t serial_ = 0;

    mutable std::once_flag lowOnce_;
    mutable std::unique_ptr<LowResolution> low_;
};

}  // namespace grel::detail
