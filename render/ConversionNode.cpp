#include "render/ConversionNode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>

#include "render/Blur.h"
#include "render/GreyBytes.h"
#include "render/Noise.h"
#include "render/PixelMemory.h"
#include "render/SourceNode.h"
#include "render/ThreadPool.h"

namespace grel::detail {

// Where a full-resolution pixel reads a reduced copy: between entries index and
// index + 1, `weight` of the way.
struct ReducedTap {
    int index;
    float weight;
};

// The taps of consecutive columns, as arrays of their own (the read-back's hottest loop
// then makes plain loads of each, with no clamp): column x reads entries first[x] and
// second[x] of a row of a window of the reduced copy, weight[x] of the way.
struct ColumnTaps {
    std::vector<int> first;
    std::vector<int> second;
    std::vector<float> weight;

    // Column x reads `tap`, its index moved into a window of `cells` cells from cell
    // `from` on.
    void set(int x, ReducedTap tap, int from, int cells)
    {
        const int index = std::clamp(tap.index - from, 0, cells - 1);
        first[static_cast<std::size_t>(x)] = index;
        second[static_cast<std::size_t>(x)] = std::min(index + 1, cells - 1);
        weight[static_cast<std::size_t>(x)] = tap.weight;
    }
    void resize(int columns)
    {
        first.resize(static_cast<std::size_t>(columns));
        second.resize(static_cast<std::size_t>(columns));
        weight.resize(static_cast<std::size_t>(columns));
    }
};

// Rows of a picture-sized array, kept in bands of rows: for a picture read in one pass
// (an export) only the bands still needed, recycled as the reading moves down and
// reused for the rows further on; otherwise every row, in one block (which the memory
// allocator hands to the next node again without page faults). Readers hold the bands
// they read, so that a band is never reused under them.
template <typename T>
class KeptRows {
public:
    using Band = std::shared_ptr<T[]>;

    // Bands of `bandRows` rows, of the rows [firstRow, height) alone. Recycled ones are
    // given up by recycleAbove and, with `keptBehind` 0 or more, by reads: those more
    // than `keptBehind` rows behind the furthest read.
    void reset(int width, int height, int bandRows, bool recycled, int keptBehind = -1, int firstRow = 0)
    {
        width_ = width;
        origin_ = firstRow;
        height_ = std::max(0, height - firstRow);
        bandRows_ = bandRows;
        recycled_ = recycled;
        keptBehind_ = keptBehind;
        incomplete_ = false;
        bands_.resize(static_cast<std::size_t>((height_ + bandRows - 1) / bandRows));
        // Room for every band among the spares: recycling, which reads do (and renders'
        // clean-up), then needs no memory.
        if (recycled)
            spare_.reserve(bands_.size());
    }
    bool empty() const { return bands_.empty(); }
    // Recycled bands are cut from `blocks`, which outlives this, instead of each
    // allocated on its own.
    void cutBandsFrom(PixelBlocks& blocks) { blocks_ = &blocks; }

    // Row pointers for the rows [y, y + count) about to be computed, into `rows`; the
    // bands are made as needed. False when they cannot be (not kept, recycled, or no
    // memory). Rows kept that could not be made are then not computed here, so from
    // then on no read finds them kept; rows outside those kept never are.
    bool forWriting(int y, int count, std::vector<T*>& rows)
    {
        rows.resize(static_cast<std::size_t>(count));
        const std::lock_guard<std::mutex> hold(lock_);
        for (int i = 0; i < count; ++i) {
            const int at = y - origin_ + i;
            if (!(rows[static_cast<std::size_t>(i)] = rowLocked(at))) {
                incomplete_ = incomplete_ || (at >= firstKept_ && at < height_);
                return false;
            }
        }
        return true;
    }

    // Rows [y, y + count), made if need be, when they lie one after the other in one
    // block (none is recycled); else nullptr. Throws std::bad_alloc when there is no
    // memory for them.
    T* consecutiveRows(int y, int count)
    {
        if (recycled_ || count < 1)
            return nullptr;
        T* first = rowOf(y);
        for (int b = (y - origin_) / bandRows_ + 1; b <= (y - origin_ + count - 1) / bandRows_; ++b)
            rowOf(origin_ + b * bandRows_);
        return first;
    }

    // Row y, made if need be, for the one thread that computes the rows: throws
    // std::bad_alloc when there is no memory for it.
    T* rowOf(int y)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        T* row = rowLocked(y - origin_);
        if (!row)
            throw std::bad_alloc();
        return row;
    }

    // Rows [0, rows) are final.
    void publish(int rows)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ready_ = std::max(ready_, std::min(rows - origin_, height_));
    }

    // The bands of rows [y, y + count), held in `held` while they are read: false when
    // some are not kept, not computed yet or recycled.
    bool read(int y, int count, std::vector<Band>& held)
    {
        held.clear();
        y -= origin_;
        const std::lock_guard<std::mutex> hold(lock_);
        if (incomplete_ || y < firstKept_ || y + count > ready_)
            return false;
        for (int b = y / bandRows_; b <= (y + count - 1) / bandRows_; ++b)
            held.push_back(bands_[static_cast<std::size_t>(b)]);
        if (recycled_ && keptBehind_ >= 0 && y > furthest_) {
            furthest_ = y;
            recycleLocked(furthest_ - keptBehind_);
        }
        return true;
    }

    // Row y, in `held` from read(first, ...).
    const T* row(const std::vector<Band>& held, int first, int y) const
    {
        y -= origin_;
        return held[static_cast<std::size_t>(y / bandRows_ - (first - origin_) / bandRows_)].get() +
               static_cast<std::size_t>(y % bandRows_) * width_;
    }

    // No render needs the rows above `y` any more.
    void recycleAbove(int y)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        recycleLocked(y - origin_);
    }

    // Rows above this were recycled.
    int firstKept() const
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return origin_ + firstKept_;
    }

private:
    // Row y counted from origin_.
    T* rowLocked(int y)
    {
        if (y < firstKept_ || y >= height_)
            return nullptr;
        const std::size_t b = static_cast<std::size_t>(y / bandRows_);
        Band& band = bands_[b];
        if (!band) {
            const std::size_t bandSize = static_cast<std::size_t>(width_) * bandRows_;
            try {
                if (!recycled_) {
                    if (!whole_) {
                        const std::size_t n = bandSize * bands_.size();
                        whole_ = Band(PixelAllocator<T>().allocate(n), [n](T* at) { PixelAllocator<T>().deallocate(at, n); });
                    }
                    band = Band(whole_, whole_.get() + b * bandSize);
                } else if (Band spare = unheldSpare()) {
                    band = std::move(spare);
                } else {
                    band = blocks_ ? blocks_->take<T>(bandSize) : Band(new T[bandSize]);
                }
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        return band.get() + static_cast<std::size_t>(y % bandRows_) * width_;
    }

    // Bands wholly above row `limit` (counted from origin_) go to the spares, those that
    // renders still hold too: they are reused once the renders let go of them (a band
    // dropped instead would leave its room in its block of PixelBlocks unused).
    void recycleLocked(int limit)
    {
        if (!recycled_)
            return;
        while (firstKept_ + bandRows_ <= std::min(ready_, limit)) {
            Band& band = bands_[static_cast<std::size_t>(firstKept_ / bandRows_)];
            if (band)
                spare_.push_back(std::move(band));
            firstKept_ += bandRows_;
        }
    }

    // A spare band that no render holds any more, taken from the spares; else none.
    Band unheldSpare()
    {
        for (std::size_t i = spare_.size(); i-- > 0;)
            if (spare_[i].use_count() == 1) {
                // The renders' reads of the band come before the writes to it.
                std::atomic_thread_fence(std::memory_order_acquire);
                Band band = std::move(spare_[i]);
                spare_[i] = std::move(spare_.back());
                spare_.pop_back();
                return band;
            }
        return nullptr;
    }

    int width_ = 0;
    int origin_ = 0;  // the first row kept; the other members count rows from it
    int height_ = 0;
    int bandRows_ = 1;
    bool recycled_ = false;
    int keptBehind_ = -1;
    PixelBlocks* blocks_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Band> bands_;
    std::vector<Band> spare_;
    Band whole_;  // every row, when none is recycled
    int ready_ = 0;      // rows [firstKept_, ready_) are final
    int firstKept_ = 0;  // rows above were recycled
    int furthest_ = 0;   // the largest y read
    bool incomplete_ = false;  // rows were computed elsewhere, for want of memory here
};

// The point pass's grey of the picture's rows as 16-bit codes, computed once, by the
// reduced copy as it is built, and read from here by the renders that follow instead of
// being computed again. For a picture read in one pass the bands far behind the
// furthest read are recycled, as the decoded rows are (see RowStream).
using CodeRows = KeptRows<std::uint16_t>;
constexpr int codeBandRows = 64;

// The planes of the reduced copy, in bands of this many of its rows.
using CellRows = KeptRows<float>;
constexpr int cellBandRows = 16;

// Whatever the large-radius steps share: the grey at reduced resolution and, for each
// global stage, its blurred input there. The reduced grid holds the means of the
// picture's factor x factor blocks, with a ring of one cell around them that holds the
// picture's edge pixels (the blocks of the picture extended by its edges).
//
// It is built top to bottom, as far as the renders ask: a picture read in one pass
// (an export) is then decoded once, its rows going first into the reduced copy and
// then, a bounded distance behind, into the strips. Every row is computed from the same
// rows of the stage before, whatever the steps it is built in, so the values are those
// of building it whole.
struct LowResolution {
    PixelBlocks bandBlocks;  // for the recycled bands of the planes and codes below
    int factor = 1;
    int width = 0;   // cells, the ring included
    int height = 0;
    std::size_t chain = 0;  // stages run on the reduced copy: up to the last global one
    std::deque<CellRows> blurs;           // per stage of the chain, lw x lh
    ColumnTaps columnTaps;                // for every column of the picture
    std::deque<CellRows> inputs;          // per stage of the chain: the grey it blurs
    // With more than one stage in the chain: for every cell, three grey levels and their
    // weights with the first four moments of its block's pixels (see blockRules), rows of
    // ruleValues x width: the mean, the upper and lower levels, the upper's and lower's
    // weights. The inputs of the stages after the first are made from them: each stage
    // that makes the next one's input of a row applies itself to that row's three levels
    // in place, while a later stage still reads them.
    CellRows rules;
    std::vector<CellGaussian> gaussians;  // per stage of the chain, in cells
    std::vector<int> inputRows;  // per stage: rows [0, n) of its input are final, the rest unset
    std::vector<int> blurRows;   // per stage: rows [0, n) of its blur are final, the rest unset
    int step = 16;               // rows built at a time, at least
    int readsAhead = 0;          // picture rows read below the last row a render asks for
    int lagRows = 0;             // picture rows a render may read behind the first codes kept
    std::atomic<int> ready{0};   // rows [0, ready) of every global blur are final
    std::mutex building;
    CodeRows codes;  // for an opaque source read directly
    // A step's new blur rows where they do not lie in one block of their plane, kept
    // from step to step (under `building`): a buffer made afresh for each step cost
    // more in page faults and zeroing than its blur.
    PixelVector<float> blurred;
};

namespace {

// Entries of the midtones-and-curve table over 0...1, read at the nearest entry: the
// error stays below a thousandth of an 8-bit level except where the gamma is steepest.
constexpr int toneTableSize = 65535;

// The tone table is computed exactly at every toneTableStep-th entry.
constexpr int toneTableStep = 16;
static_assert((toneTableSize + 1) % toneTableStep == 0);

// The tone table's entries from the exact ones: entry step k + j is exact[k] + (j / step)
// (exact[k + 1] - exact[k]), in a loop over each step's entries, which vectorises: the
// table is made on one thread while a preview waits to start rendering.
GREL_VECTOR_KERNEL
void interpolateToneTable(const float* exact, float* table)
{
    float weights[toneTableStep];
    for (int j = 0; j < toneTableStep; ++j)
        weights[j] = float(j) / toneTableStep;
    for (int k = 0; k < (toneTableSize + 1) / toneTableStep; ++k) {
        const float from = exact[k];
        const float rise = exact[k + 1] - exact[k];
        float* out = table + k * toneTableStep;
        for (int j = 0; j < toneTableStep; ++j)
            out[j] = from + weights[j] * rise;
    }
}

// toWord of n values, vectorised, for the same reason.
GREL_VECTOR_KERNEL
void wordsOf(const float* values, int n, std::uint16_t* words)
{
    for (int i = 0; i < n; ++i)
        words[i] = toWord(values[i]);
}

// Blurs wider than this (standard deviation, pixels) read the shared reduced copy;
// narrower ones run on the rectangle itself, whose margin they set.
constexpr float localSigmaLimit = 6;
// Local blurs wider than this run on the rectangle at half resolution (2 x 2 blocks
// aligned to the picture), a quarter of the work.
constexpr float halvedSigmaLimit = 2.5f;
// The reduced copy is made so that the narrowest global blur still spans at least
// this many of its pixels.
constexpr float reducedSigmaPixels = 3;
// The largest block of codes kept whole (bytes): the size below which the memory
// allocator hands freed blocks out again rather than returning them to the system.
constexpr double maximumWholeCodes = 8 << 20;
// The codes of the rows one step of the reduced copy's build adds (bytes), at most:
// a wide picture's steps are then shorter than its blurs' reach would make them, and
// their blurs read that reach again more often, which costs no measurable time (the
// 24 and 96 MP exports; 8 MB measured the same, with 5 MB more at the peak).
constexpr double maximumStepCodes = 4 << 20;
// Beyond this many pixels, the picture is too large for a reduced copy; its global
// stages pass their input on.
constexpr double reducedCopyLimit = double(1) * (1 << 30) * 4;

// The grey level of a point-pass code.
inline float codeValue(std::uint16_t code) { return float(code) * (1.0f / 65535); }

// The values per cell of the reduced copy's rules (LowResolution::rules).
constexpr int ruleValues = 5;

// Calls read(x, indices, count) for runs of up to toneRun of the n grey levels, with
// the tone table's entry nearest to each level of the run, clamped to 0...1 (NaN reads
// entry 0): the indices in a loop the compiler vectorises (the clamp on the scaled value,
// with the processor's min and max, so that clipped pixels do not become branches of
// their own), on the stack, since the kernels that call it must not allocate. Always
// inlined, so that it is built with the instruction set of its caller.
constexpr int toneRun = 1024;
template <typename Read>
[[gnu::always_inline]] inline void withToneIndices(const float* grey, int n, Read&& read)
{
    std::int32_t indices[toneRun];
    for (int first = 0; first < n; first += toneRun) {
        const int count = std::min(toneRun, n - first);
        std::int32_t* __restrict at = indices;
        for (int x = 0; x < count; ++x) {
            float t = grey[first + x] * float(toneTableSize) + 0.5f;
            t = 0.0f < t ? t : 0.0f;  // NaN gives 0
            t = t < float(toneTableSize) ? t : float(toneTableSize);
            at[x] = static_cast<std::int32_t>(t);
        }
        read(first, static_cast<const std::int32_t*>(at), count);
    }
}

// The standard deviation to use on the reduced copy so that averaging into it, the
// blur there and the bilinear read-back together blur by `sigma` (the area average and
// the tent of the read-back add f^2/12 + f^2/6 of variance).
float reducedSigma(float sigma, int factor)
{
    const double s = double(sigma) / factor;
    return static_cast<float>(std::sqrt(std::max(0.0, s * s - 0.25)));
}

// Bilinear read of a reduced copy at full-resolution pixels: pixel x of the picture
// reads position (x + 0.5) / f - 0.5 + ring of the copy, clamped to its outer centres,
// where `ring` cells lie before the picture's first block.
ReducedTap reducedTap(int x, int factor, int size, int ring = 0)
{
    double u = (x + 0.5) / factor - 0.5 + ring;
    u = std::clamp(u, 0.0, double(size - 1));
    const int i = std::min(static_cast<int>(u), std::max(0, size - 2));
    return {i, static_cast<float>(u - i)};
}

// The reduced copy's rows [0, n) that a render of the picture's rows `rows` (with the
// local stages' margins, inside the grid) reads: n.
int reducedRowsRead(const LowResolution& low, const PixelRect& rows)
{
    return reducedTap(rows.y + rows.height - 1, low.factor, low.height, 1).index + 2;
}

}  // namespace

ConversionNode::ConversionNode(std::shared_ptr<const ImageNode> input, const Adjustments& a) : input_(std::move(input))
{
    static std::atomic<std::uint64_t> made{0};
    serial_ = ++made;
    const Rect e = input_->extent;
    width_ = e.width;
    height_ = e.height;
    extent = {0, 0, width_, height_};
    grid_ = pixelsCovered(extent);
    shiftX_ = static_cast<int>(std::clamp(std::floor(0.5 + e.x), -double(1 << 30), double(1 << 30)));
    shiftY_ = static_cast<int>(std::clamp(std::floor(0.5 + e.y), -double(1 << 30), double(1 << 30)));
    source_ = dynamic_cast<const SourceNode*>(input_.get());
    if (source_ && (shiftX_ != 0 || shiftY_ != 0))
        source_ = nullptr;
    opaque_ = source_ && !source_->hasAlpha;

    mixer_ = steps::mixerLevels(a);

    const auto power = steps::midtonesPower(a);
    const auto points = steps::toneCurvePoints(a);
    if (power || points) {
        const std::optional<steps::ToneCurve> curve = points ? std::optional(steps::ToneCurve(*points)) : std::nullopt;
        // Exact at every 16th entry, linear in between.
        std::vector<float> exact(toneTableSize / toneTableStep + 2);
        // In parts on the engine's threads: the powers and the curve are most of a
        // conversion's set-up, which a preview waits for.
        constexpr int parts = 8;
        const int perPart = static_cast<int>(exact.size() + parts - 1) / parts;
        parallelFor(parts, [&](int part) {
            const int end = std::min(static_cast<int>(exact.size()), (part + 1) * perPart);
            for (int i = part * perPart; i < end; ++i) {
                double v = std::min(1.0, double(i * toneTableStep) / toneTableSize);
                if (power)
                    v = clamp01(static_cast<float>(std::pow(v, double(*power))));
                if (curve)
                    v = clamp01(static_cast<float>((*curve)(v)));
                exact[i] = static_cast<float>(v);
            }
        });
        toneTable_.resize(toneTableSize + 1);
        interpolateToneTable(exact.data(), toneTable_.data());
    }

    using Kind = Stage::Kind;
    if (steps::hdrActive(a)) {
        const steps::HdrRadii radii = steps::hdrRadii(width_, a.hdrRadius);
        const auto amount = static_cast<float>(a.hdrAmount);
        Stage sh{Kind::shadowHighlight, radii.shadowHighlight, 0};
        sh.shadow = static_cast<float>(a.hdrAmount * 0.9);
        sh.highlight = static_cast<float>(1 - 0.7 * a.hdrAmount);
        stages_.push_back(sh);
        stages_.push_back({Kind::unsharpMask, radii.wideUnsharp, amount});
        stages_.push_back({Kind::unsharpMask, radii.fineUnsharp, static_cast<float>(a.hdrAmount * 0.8)});
    }
    if (steps::clarityActive(a)) {
        const float r = steps::clarityRadius(width_);
        if (a.clarity > 0)
            stages_.push_back({Kind::unsharpMask, r, static_cast<float>(a.clarity)});
        else
            stages_.push_back({Kind::dissolveToBlur, r * 0.5f, static_cast<float>(-a.clarity)});
    }
    const bool reducible = double(grid_.width) * grid_.height <= reducedCopyLimit;
    for (Stage& stage : stages_) {
        stage.global = stage.sigma > localSigmaLimit;
        if (!stage.global) {
            // Margin: what the blur reads each side (below).
            stage.factor = stage.sigma > halvedSigmaLimit ? 2 : 1;
            if (stage.factor == 1) {
                // Margin: the blur's reach.
                stage.blur = CellGaussian(stage.sigma);
                stage.margin = stage.blur.reach();
            } else {
                // Margin: the blur's reach in blocks, plus one block for the bilinear
                // read-back, two pixels each, plus one pixel of alignment.
                stage.blur = CellGaussian(reducedSigma(stage.sigma, 2));
                stage.margin = 2 * (stage.blur.reach() + 1) + 1;
            }
            margin_ += stage.margin;
        } else if (!reducible) {
            stage.enabled = false;
        }
    }

    for (const Stage& stage : stages_)
        keepsCodes_ = keepsCodes_ || (stage.global && stage.enabled && !isEmpty(grid_));
    if (keepsCodes_ && !toneTable_.empty()) {
        toneCodes_.resize(toneTable_.size());
        wordsOf(toneTable_.data(), static_cast<int>(toneTable_.size()), toneCodes_.data());
        toneTable_ = {};
    }

    fade_ = steps::fadeLift(a);
    vignette_ = steps::vignette(a, width_, height_);
    grain_ = steps::grain(a, width_);
}

ConversionNode::~ConversionNode() = default;

GREL_VECTOR_KERNEL
void ConversionNode::clampAndTone(float* grey, int n) const
{
    if (toneTable_.empty()) {
        for (int x = 0; x < n; ++x)
            grey[x] = clamp01(grey[x]);
        return;
    }
    // The entries' indices first, then the reads.
    const float* tone = toneTable_.data();
    withToneIndices(grey, n, [&](int first, const std::int32_t* __restrict at, int count) {
        float* __restrict out = grey + first;
        for (int x = 0; x < count; ++x)
            out[x] = tone[at[x]];
    });
}

GREL_VECTOR_KERNEL
void ConversionNode::toneCodes(const float* grey, std::uint16_t* codes, int n) const
{
    // Without a table, the nearest of the 65536 codes to the clamped grey is its index.
    const std::uint16_t* tone = toneCodes_.empty() ? nullptr : toneCodes_.data();
    withToneIndices(grey, n, [&](int first, const std::int32_t* __restrict at, int count) {
        std::uint16_t* __restrict out = codes + first;
        if (!tone) {
            for (int x = 0; x < count; ++x)
                out[x] = static_cast<std::uint16_t>(at[x]);
            return;
        }
        for (int x = 0; x < count; ++x)
            out[x] = tone[at[x]];
    });
}

namespace {

// Calls body(F) with F an std::integral_constant of f where blocks are that narrow, so
// that the loops over a block's columns unroll, else of 0 (the width then comes from f).
template <typename Body>
[[gnu::always_inline]] inline void withBlockWidth(int f, Body&& body)
{
    switch (f) {
    case 2: body(std::integral_constant<int, 2>{}); break;
    case 3: body(std::integral_constant<int, 3>{}); break;
    case 4: body(std::integral_constant<int, 4>{}); break;
    case 5: body(std::integral_constant<int, 5>{}); break;
    case 6: body(std::integral_constant<int, 6>{}); break;
    case 7: body(std::integral_constant<int, 7>{}); break;
    case 8: body(std::integral_constant<int, 8>{}); break;
    default: body(std::integral_constant<int, 0>{}); break;
    }
}

}  // namespace

GREL_VECTOR_KERNEL
void ConversionNode::reducedRow(const std::uint16_t* const* codeRows, int rows, int factor, int blocks,
                                float* out) const
{
    // The blocks of the picture extended by its edges: columns past the right edge
    // repeat the last column, rows past `rows` the last row, and the ring's cells at
    // either end hold the first and last columns' means.
    // Sums of the codes, exact in 32 bits: at most 65535 x 100 x 100.
    const int w = grid_.width;
    // Sixteen columns at a time down all the rows, the sums held in registers. The codes
    // are widened by interleaving them with zeros, one instruction for eight codes, where
    // GCC converts eight in order in five (as blockRules does): the sums then hold columns
    // 0-3 and 8-11 (`left`) and 4-7 and 12-15 (`right`), put in order once at the end.
    // Integer sums, so the order of the additions does not matter.
    thread_local std::vector<std::uint32_t> columns;
    columns.resize(static_cast<std::size_t>(w));
    std::uint32_t* __restrict c = columns.data();
    const std::uint16_t* last = codeRows[rows - 1];
    const auto repeats = static_cast<std::uint32_t>(factor - rows);
    using Sums = std::uint32_t __attribute__((vector_size(32)));
    using Codes = std::uint16_t __attribute__((vector_size(32)));
    const Codes zero{};
    auto widened = [&zero](const std::uint16_t* at, Sums& left, Sums& right) __attribute__((always_inline)) {
        Codes codes;
        std::memcpy(&codes, at, sizeof codes);
        const Codes low = __builtin_shufflevector(codes, zero, 0, 16, 1, 16, 2, 16, 3, 16, 8, 16, 9, 16, 10, 16, 11, 16);
        const Codes high =
            __builtin_shufflevector(codes, zero, 4, 16, 5, 16, 6, 16, 7, 16, 12, 16, 13, 16, 14, 16, 15, 16);
        std::memcpy(&left, &low, sizeof left);
        std::memcpy(&right, &high, sizeof right);
    };
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        Sums left{}, right{};
        for (int r = 0; r < rows; ++r) {
            Sums l, h;
            widened(codeRows[r] + x, l, h);
            left += l;
            right += h;
        }
        if (repeats > 0) {
            Sums l, h;
            widened(last + x, l, h);
            left += repeats * l;
            right += repeats * h;
        }
        const Sums first = __builtin_shufflevector(left, right, 0, 1, 2, 3, 8, 9, 10, 11);
        const Sums second = __builtin_shufflevector(left, right, 4, 5, 6, 7, 12, 13, 14, 15);
        std::memcpy(c + x, &first, sizeof first);
        std::memcpy(c + x + 8, &second, sizeof second);
    }
    for (; x < w; ++x) {
        std::uint32_t sum = repeats * last[x];
        for (int r = 0; r < rows; ++r)
            sum += codeRows[r][x];
        c[x] = sum;
    }
    const double cell = 1.0 / (65535.0 * factor * factor);
    // The whole blocks with their width known to the compiler, which then vectorises
    // the loop; the sums are below 2^31, so that they convert as signed integers.
    const int whole = std::min(blocks, w / factor);
    withBlockWidth(factor, [&](auto width) __attribute__((always_inline)) {
        const int f = width > 0 ? int(width) : factor;
        for (int b = 0; b < whole; ++b) {
            std::uint32_t sum = 0;
            for (int j = 0; j < f; ++j)
                sum += c[static_cast<std::size_t>(b) * f + j];
            out[1 + b] = static_cast<float>(static_cast<std::int32_t>(sum) * cell);
        }
    });
    for (int b = whole; b < blocks; ++b) {
        const int x0 = b * factor;
        const int x1 = std::min(w, x0 + factor);
        std::uint32_t sum = 0;
        for (int x = x0; x < x1; ++x)
            sum += c[x];
        sum += static_cast<std::uint32_t>(x0 + factor - x1) * c[w - 1];
        out[1 + b] = static_cast<float>(sum * cell);
    }
    out[0] = static_cast<float>(c[0] / (65535.0 * factor));
    out[blocks + 1] = static_cast<float>(c[w - 1] / (65535.0 * factor));
}

namespace {

// The sums of three arrays of `w` columns over the blocks of f columns each (F, when
// not 0), into a, b and c (columns past the last repeat it).
template <int F>
[[gnu::always_inline]] inline void blockSums(int f, int blocks, int w, const float* __restrict x,
                                             const float* __restrict y, const float* __restrict z,
                                             float* __restrict a, float* __restrict b, float* __restrict c)
{
    const int factor = F > 0 ? F : f;
    const int whole = std::min(blocks, w / factor);
    for (int k = 0; k < whole; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * factor;
        float sx = 0, sy = 0, sz = 0;
        for (int j = 0; j < factor; ++j) {
            sx += x[at + j];
            sy += y[at + j];
            sz += z[at + j];
        }
        a[k] = sx;
        b[k] = sy;
        c[k] = sz;
    }
    for (int k = whole; k < blocks; ++k) {
        float sx = 0, sy = 0, sz = 0;
        for (int j = 0; j < factor; ++j) {
            const auto at = static_cast<std::size_t>(std::min(k * factor + j, w - 1));
            sx += x[at];
            sy += y[at];
            sz += z[at];
        }
        a[k] = sx;
        b[k] = sy;
        c[k] = sz;
    }
}

// Each of `blocks` values repeated f (F, when not 0) times, into `w` columns.
template <int F>
[[gnu::always_inline]] inline void spreadBlocks(int f, int blocks, int w, const float* __restrict values,
                                                float* __restrict columns)
{
    const int factor = F > 0 ? F : f;
    const int whole = std::min(blocks, w / factor);
    for (int k = 0; k < whole; ++k)
        for (int j = 0; j < factor; ++j)
            columns[static_cast<std::size_t>(k) * factor + j] = values[k];
    for (int x = whole * factor; x < w; ++x)
        columns[x] = values[x / factor];
}

// The rules of `cells` cells from their blocks' means and central moments per pixel,
// into the places of LowResolution::rules.
[[gnu::always_inline]] inline void rulesOfMoments(int cells, const float* __restrict means,
                                                  const float* __restrict variances, const float* __restrict thirds,
                                                  const float* __restrict fourths, float* __restrict mean,
                                                  float* __restrict upper, float* __restrict lower,
                                                  float* __restrict upperWeight, float* __restrict lowerWeight)
{
    for (int c = 0; c < cells; ++c) {
        const float m = means[c];
        // 0 for a block of one level, whose rule is its mean alone.
        const float spread = variances[c] > 1e-12f ? 1.0f : 0.0f;
        const float v = variances[c] > 1e-12f ? variances[c] : 1.0f;
        const float sd = std::sqrt(v);
        const float skew = thirds[c] / (v * sd);
        const float kurtosis = fourths[c] / (v * v);
        // At least skew^2 + 1, as for every measure; not always so in rounding.
        const float least = skew * skew + 1.0f;
        const float k = kurtosis > least ? kurtosis : least;
        const float root = std::sqrt(4.0f * k - 3.0f * skew * skew);
        const float up = 0.5f * (skew + root);
        const float down = 0.5f * (skew - root);
        const float high = m + sd * up;
        const float low = m + sd * down;
        mean[c] = m;
        upper[c] = m + spread * ((high < 1.0f ? high : 1.0f) - m);
        lower[c] = m + spread * ((low > 0.0f ? low : 0.0f) - m);
        upperWeight[c] = spread / (up * root);
        lowerWeight[c] = -spread / (down * root);
    }
}

// The rules of a row of the reduced copy: for each cell, three grey levels and their
// weights whose mean, variance, skewness and kurtosis are those of the cell's pixels
// (the point pass's codes of `rows` full rows of `w` pixels, as reducedRow reads them,
// `means` its row), so that any step up to a quartic of the grey, applied to the three
// and weighted, gives the mean of the step applied to every pixel. The steps of HDR are
// quartics between their clamps; where some of a block's pixels clip and others do not,
// the step applied to the block's mean instead would be off by dozens of levels.
//
// The levels are the mean m and m + sd t for the roots t of t^2 - s t + s^2 - k (s the
// skewness, k the kurtosis), with weights 1 / (t (t - t')) (the rule for the measure's
// moments with a node fixed at the mean). Blocks of one level get the mean alone.
GREL_VECTOR_KERNEL
void blockRules(const std::uint16_t* const* codeRows, int rows, int w, int f, int blocks, const float* means,
                float* rule)
{
    const int lw = blocks + 2;
    // Central moments, from each pixel's difference to its block's mean, summed down the
    // rows into the columns (rows past `rows` repeat the last), then across the blocks.
    thread_local std::vector<float> spread, second, third, fourth;
    spread.resize(static_cast<std::size_t>(w));
    second.resize(static_cast<std::size_t>(w));
    third.resize(static_cast<std::size_t>(w));
    fourth.resize(static_cast<std::size_t>(w));
    withBlockWidth(f, [&](auto width) __attribute__((always_inline)) {
        spreadBlocks<width>(f, blocks, w, means + 1, spread.data());
    });
    // Sixteen columns at a time, down all the rows, the sums held in registers: two
    // independent sets of eight, so that each addition's latency is hidden. The codes
    // are widened by interleaving them with zeros, which takes one instruction for
    // eight codes where a conversion of eight in order takes five: the sets then hold
    // columns 0-3 and 8-11 (`left`) and 4-7 and 12-15 (`right`), the means are read
    // and the sums written in that order.
    using Floats = float __attribute__((vector_size(32)));
    using Codes = std::uint16_t __attribute__((vector_size(32)));
    using Words = std::int32_t __attribute__((vector_size(32)));
    const Codes zero{};
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        Floats low, high;
        std::memcpy(&low, spread.data() + x, sizeof low);
        std::memcpy(&high, spread.data() + x + 8, sizeof high);
        const Floats m = __builtin_shufflevector(low, high, 0, 1, 2, 3, 8, 9, 10, 11);
        const Floats n = __builtin_shufflevector(low, high, 4, 5, 6, 7, 12, 13, 14, 15);
        Floats a2{}, a3{}, a4{}, b2{}, b3{}, b4{};
        for (int r = 0; r < f; ++r) {
            Codes codes;
            std::memcpy(&codes, codeRows[std::min(r, rows - 1)] + x, sizeof codes);
            const Codes left = __builtin_shufflevector(codes, zero, 0, 16, 1, 16, 2, 16, 3, 16, 8, 16, 9, 16, 10, 16,
                                                       11, 16);
            const Codes right = __builtin_shufflevector(codes, zero, 4, 16, 5, 16, 6, 16, 7, 16, 12, 16, 13, 16, 14,
                                                        16, 15, 16);
            Words leftWords, rightWords;
            std::memcpy(&leftWords, &left, sizeof leftWords);
            std::memcpy(&rightWords, &right, sizeof rightWords);
            const Floats d = __builtin_convertvector(leftWords, Floats) * (1.0f / 65535) - m;
            const Floats e = __builtin_convertvector(rightWords, Floats) * (1.0f / 65535) - n;
            const Floats d2 = d * d;
            const Floats e2 = e * e;
            a2 += d2;
            b2 += e2;
            a3 += d2 * d;
            b3 += e2 * e;
            a4 += d2 * d2;
            b4 += e2 * e2;
        }
        auto store = [x](float* sums, const Floats& a, const Floats& b) __attribute__((always_inline)) {
            const Floats first = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
            const Floats second = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
            std::memcpy(sums + x, &first, sizeof first);
            std::memcpy(sums + x + 8, &second, sizeof second);
        };
        store(second.data(), a2, b2);
        store(third.data(), a3, b3);
        store(fourth.data(), a4, b4);
    }
    for (; x < w; ++x) {
        float c2 = 0, c3 = 0, c4 = 0;
        for (int r = 0; r < f; ++r) {
            const float d = codeValue(codeRows[std::min(r, rows - 1)][x]) - spread[static_cast<std::size_t>(x)];
            c2 += d * d;
            c3 += d * d * d;
            c4 += d * d * d * d;
        }
        second[static_cast<std::size_t>(x)] = c2;
        third[static_cast<std::size_t>(x)] = c3;
        fourth[static_cast<std::size_t>(x)] = c4;
    }
    float ring[2][3] = {};
    for (int r = 0; r < f; ++r) {
        const std::uint16_t* codes = codeRows[std::min(r, rows - 1)];
        const float edge[2] = {codeValue(codes[0]) - means[0], codeValue(codes[w - 1]) - means[lw - 1]};
        for (int e = 0; e < 2; ++e) {
            ring[e][0] += edge[e] * edge[e];
            ring[e][1] += edge[e] * edge[e] * edge[e];
            ring[e][2] += edge[e] * edge[e] * edge[e] * edge[e];
        }
    }
    // The moments of each cell, then the rules in one loop over the cells, which
    // vectorises.
    thread_local std::vector<float> moments;
    moments.resize(3 * static_cast<std::size_t>(lw));
    float* __restrict variances = moments.data();
    float* __restrict thirds = variances + lw;
    float* __restrict fourths = variances + 2 * lw;
    withBlockWidth(f, [&](auto width) __attribute__((always_inline)) {
        blockSums<width>(f, blocks, w, second.data(), third.data(), fourth.data(), variances + 1, thirds + 1,
                         fourths + 1);
    });
    for (int e = 0; e < 2; ++e) {
        const int c = e == 0 ? 0 : lw - 1;
        variances[c] = ring[e][0] * static_cast<float>(f);
        thirds[c] = ring[e][1] * static_cast<float>(f);
        fourths[c] = ring[e][2] * static_cast<float>(f);
    }
    const float perPixel = 1.0f / static_cast<float>(f * f);
    for (int c = 0; c < lw; ++c) {
        variances[c] *= perPixel;
        thirds[c] *= perPixel;
        fourths[c] *= perPixel;
    }
    rulesOfMoments(lw, means, variances, thirds, fourths, rule, rule + lw, rule + 2 * lw, rule + 3 * lw, rule + 4 * lw);
}

}  // namespace

namespace {

// The mixer's grey of n pixels, into `grey`.
template <int Bands>
[[gnu::always_inline]] inline void mixedGrey(const std::uint8_t* __restrict raw, int n, float* __restrict grey,
                                             const steps::MixerLevels& mixer)
{
    const ByteMixer mix(mixer);
    for (int x = 0; x < n; ++x)
        grey[x] = mix.grey<Bands>(raw, x);
}

// The bytes of n pixels of `Bands` 8-bit components (grey or RGB) where nothing acts but
// the mixer: its grey clamped and rounded straight into `PixelBytes` output bytes (grey,
// RGB, or RGB with opaque alpha), in one loop, without the float rows between: the
// bytes of the point pass followed by the byte writes.
template <int Bands, int PixelBytes>
[[gnu::always_inline]] inline void mixedBytes(const std::uint8_t* __restrict raw, int n, std::uint8_t* __restrict dst,
                                              const steps::MixerLevels& mixer)
{
    const ByteMixer mix(mixer);
    int x = 0;
    if constexpr (PixelBytes == 4 && Bands != 2)
        x = mixedRGBAByVectors(raw, Bands, n, dst, mix);
    for (; x < n; ++x) {
        const std::uint8_t v = finiteToByte(mix.grey<Bands>(raw, x));
        if constexpr (PixelBytes == 4) {
            const std::uint32_t px = v | std::uint32_t(v) << 8 | std::uint32_t(v) << 16 | 0xFF000000u;
            std::memcpy(dst + 4 * x, &px, 4);
        } else if constexpr (PixelBytes == 3) {
            dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
        } else {
            dst[x] = v;
        }
    }
}

}  // namespace

GREL_VECTOR_KERNEL
void ConversionNode::pointPass(const PixelRect& rect, float* grey, float* alpha, const PixelRect& alphaRect,
                               std::uint16_t* const* codeRows) const
{
    const int n = rect.width;
    thread_local std::vector<std::uint16_t> ownCodes;
    if (keepsCodes_ && !codeRows)
        ownCodes.resize(static_cast<std::size_t>(n));
    auto finish = [&](int y, float* g, int count) {
        if (!keepsCodes_) {
            clampAndTone(g, count);
            return;
        }
        std::uint16_t* codes = codeRows ? codeRows[y - rect.y] : ownCodes.data();
        toneCodes(g, codes, count);
        if (!codeRows)
            for (int x = 0; x < count; ++x)
                g[x] = codeValue(codes[x]);
    };
    auto storeAlpha = [&](int y, const float* rowAlpha, int stride) {
        if (!alpha || y < alphaRect.y || y >= alphaRect.y + alphaRect.height)
            return;
        float* dst = alpha + static_cast<std::size_t>(y - alphaRect.y) * alphaRect.width;
        const int off = alphaRect.x - rect.x;
        for (int x = 0; x < alphaRect.width; ++x)
            dst[x] = rowAlpha[(off + x) * stride];
    };

    if (source_) {
        SourceNode::RegionHold region;
        const SourceNode::Rows rows = source_->fetch(rect, region);
        if (!rows.base) {
            std::fill(grey, grey + static_cast<std::size_t>(n) * rect.height, 0.0f);
            if (codeRows)
                for (int y = 0; y < rect.height; ++y)
                    std::fill_n(codeRows[y], n, std::uint16_t(0));
            if (alpha)
                std::fill(alpha, alpha + static_cast<std::size_t>(alphaRect.width) * alphaRect.height, 0.0f);
            return;
        }
        const int bands = source_->bands;
        std::vector<float> rgba;
        std::vector<float> rowAlpha;
        for (int y = rect.y; y < rect.y + rect.height; ++y) {
            float* g = grey + static_cast<std::size_t>(y - rect.y) * n;
            const std::uint8_t* raw = rows.row(y - rect.y);
            if (source_->format == SourceNode::Format::u8 && codeRows && keepsCodes_ && (bands == 1 || bands == 3)) {
                // Codes wanted alone (the reduced copy's build): straight from the bytes,
                // eight at a time, the rest below; `grey` is not needed.
                std::uint16_t* codes = codeRows[y - rect.y];
                const int done = mixedCodesByVectors(raw, bands, n, codes, ByteMixer(mixer_),
                                                     toneCodes_.empty() ? nullptr : toneCodes_.data(), toneTableSize);
                if (bands == 1)
                    mixedGrey<1>(raw + done, n - done, g + done, mixer_);
                else
                    mixedGrey<3>(raw + 3 * done, n - done, g + done, mixer_);
                toneCodes(g + done, codes + done, n - done);
                continue;
            }
            if (source_->format == SourceNode::Format::u8) {
                // Mixer, levels and contrast as arithmetic on the bytes, which the
                // compiler vectorises (per-byte tables cannot be), then clamp and tone.
                switch (bands) {
                case 1: mixedGrey<1>(raw, n, g, mixer_); break;
                case 2: mixedGrey<2>(raw, n, g, mixer_); break;
                case 3: mixedGrey<3>(raw, n, g, mixer_); break;
                default: mixedGrey<4>(raw, n, g, mixer_); break;
                }
                if (source_->hasAlpha && alpha) {
                    rowAlpha.resize(n);
                    for (int x = 0; x < n; ++x)
                        rowAlpha[x] = raw[bands * x + bands - 1] * (1.0f / 255);
                    storeAlpha(y, rowAlpha.data(), 1);
                }
            } else {
                rgba.resize(static_cast<std::size_t>(n) * 4);
                source_->rowToRGBA(raw, n, rgba.data());
                const float r = static_cast<float>(mixer_.red), gr = static_cast<float>(mixer_.green),
                            b = static_cast<float>(mixer_.blue), k = static_cast<float>(mixer_.bias);
                for (int x = 0; x < n; ++x)
                    g[x] = r * rgba[4 * x] + gr * rgba[4 * x + 1] + b * rgba[4 * x + 2] + k;
                storeAlpha(y, rgba.data() + 3, 4);
            }
            finish(y, g, n);
        }
        return;
    }

    FloatTile tile;
    input_->renderFloat({rect.x + shiftX_, rect.y + shiftY_, rect.width, rect.height}, tile);
    const float r = static_cast<float>(mixer_.red), gr = static_cast<float>(mixer_.green),
                b = static_cast<float>(mixer_.blue), k = static_cast<float>(mixer_.bias);
    std::vector<float> rowAlpha(n);
    for (int y = rect.y; y < rect.y + rect.height; ++y) {
        float* g = grey + static_cast<std::size_t>(y - rect.y) * n;
        const float* src = tile.row(y + shiftY_);
        if (tile.channels == 2) {
            for (int x = 0; x < n; ++x) {
                const float a = src[2 * x + 1];
                const float v = a > 0 ? src[2 * x] / a : 0.0f;
                g[x] = (r + gr + b) * v + k;
                rowAlpha[x] = a;
            }
        } else {
            for (int x = 0; x < n; ++x) {
                const float a = src[4 * x + 3];
                const float inv = a > 0 ? 1.0f / a : 0.0f;
                g[x] = r * (src[4 * x] * inv) + gr * (src[4 * x + 1] * inv) + b * (src[4 * x + 2] * inv) + k;
                rowAlpha[x] = a;
            }
        }
        storeAlpha(y, rowAlpha.data(), 1);
        finish(y, g, n);
    }
}

namespace {

// The mean of a 2 x 2 block of grey, each pixel at offset x from its own row's pointer.
// Always inlined, so that it is built with the instruction set of its caller.
[[gnu::always_inline]] inline float blockMean(const float* upperLeft, const float* upperRight, const float* lowerLeft,
                                              const float* lowerRight, int x)
{
    return 0.25f * ((clampFinite01(upperLeft[x]) + clampFinite01(upperRight[x])) +
                    (clampFinite01(lowerLeft[x]) + clampFinite01(lowerRight[x])));
}

// Calls body(step) with step(g, blurred) a neighbourhood step's combination of one
// pixel's grey with its blur, for the kind of `stage`. Always inlined, so that it is
// built with the instruction set of its caller and the loops in `body` vectorise.
template <typename Body>
[[gnu::always_inline]] inline void withCombination(const ConversionNode::Stage& stage, Body&& body)
{
    using Kind = ConversionNode::Stage::Kind;
    switch (stage.kind) {
    case Kind::shadowHighlight: {
        // Shadows lifted and highlights pulled down where the neighbourhood is dark or
        // bright; black and white stay put.
        const float lift = 2 * stage.shadow;
        const float press = 2 * (1 - stage.highlight);
        body([lift, press](float g, float blurred) __attribute__((always_inline)) {
            const float dark = 1 - blurred;
            const float bright = blurred;
            float v = g + lift * dark * dark * g * (1 - g);
            v = v - press * bright * bright * v * (1 - v);
            return clampFinite01(v);
        });
        break;
    }
    case Kind::unsharpMask: {
        const float amount = stage.amount;
        body([amount](float g, float blurred)
                 __attribute__((always_inline)) { return clampFinite01(g + amount * (g - blurred)); });
        break;
    }
    case Kind::dissolveToBlur: {
        const float amount = stage.amount;
        body([amount](float g, float blurred)
                 __attribute__((always_inline)) { return (1 - amount) * g + amount * blurred; });
        break;
    }
    }
}

// A neighbourhood step's combination of n pixels of grey with their blur, blurAt(x).
// Always inlined, so that it is built with the instruction set of its caller.
template <typename BlurAt>
[[gnu::always_inline]] inline void combine(const ConversionNode::Stage& stage, float* __restrict grey, int n,
                                           BlurAt&& blurAt)
{
    withCombination(stage, [&](auto step) __attribute__((always_inline)) {
        for (int x = 0; x < n; ++x)
            grey[x] = step(grey[x], blurAt(x));
    });
}

// The three levels of `cells` cells' rules through a step (`Keep`: back into their
// places), weighted into `out`.
template <bool Keep, typename Step>
[[gnu::always_inline]] inline void weightedLevels(Step step, float* __restrict mean, float* __restrict upper,
                                                  float* __restrict lower, const float* __restrict upperWeight,
                                                  const float* __restrict lowerWeight,
                                                  const float* __restrict blurred, int cells, float* __restrict out)
{
    for (int c = 0; c < cells; ++c) {
        const float m = step(mean[c], blurred[c]);
        const float u = step(upper[c], blurred[c]);
        const float l = step(lower[c], blurred[c]);
        if constexpr (Keep) {
            mean[c] = m;
            upper[c] = u;
            lower[c] = l;
        }
        out[c] = m + upperWeight[c] * (u - m) + lowerWeight[c] * (l - m);
    }
}

}  // namespace

GREL_VECTOR_KERNEL
void ConversionNode::ruledInputRow(const Stage& stage, float* rule, bool keepLevels, const float* blurred,
                                   int cells, float* out) const
{
    // The three levels, left by the stages before this one, through it with each cell's
    // blur, then weighted, in one pass over the cells.
    float* mean = rule;
    float* upper = mean + cells;
    float* lower = mean + 2 * cells;
    const float* upperWeight = rule + 3 * cells;
    const float* lowerWeight = rule + 4 * cells;
    if (!stage.enabled) {
        weightedLevels<false>([](float g, float) __attribute__((always_inline)) { return g; }, mean, upper, lower,
                              upperWeight, lowerWeight, blurred, cells, out);
        return;
    }
    withCombination(stage, [&](auto step) __attribute__((always_inline)) {
        if (keepLevels)
            weightedLevels<true>(step, mean, upper, lower, upperWeight, lowerWeight, blurred, cells, out);
        else
            weightedLevels<false>(step, mean, upper, lower, upperWeight, lowerWeight, blurred, cells, out);
    });
}

GREL_VECTOR_KERNEL
void ConversionNode::applyStage(const Stage& stage, float* grey, const float* blurred, int n) const
{
    combine(stage, grey, n, [blurred](int x) { return blurred[x]; });
}

namespace {

// Stands for the second step of a pair where there is none.
struct NoStep {};

// Two steps' combinations of n pixels in one loop, each with its blur read back between
// two rows (`second` may be NoStep), the grey first made from the point pass's codes
// where FromCodes: each pixel's value goes through both in registers, with the same
// operations in the same order as one pass over the row for each.
template <bool FromCodes, typename First, typename Second>
[[gnu::always_inline]] inline void combinedBetween(First first, Second second, const std::uint16_t* __restrict codes,
                                                   float* __restrict grey, const float* __restrict upper,
                                                   const float* __restrict lower, float weight,
                                                   const float* __restrict secondUpper,
                                                   const float* __restrict secondLower, float secondWeight, int n)
{
    for (int x = 0; x < n; ++x) {
        float g;
        if constexpr (FromCodes)
            g = codeValue(codes[x]);
        else
            g = grey[x];
        g = first(g, upper[x] + weight * (lower[x] - upper[x]));
        if constexpr (!std::is_same_v<Second, NoStep>)
            g = second(g, secondUpper[x] + secondWeight * (secondLower[x] - secondUpper[x]));
        grey[x] = g;
    }
}

}  // namespace

GREL_VECTOR_KERNEL
void ConversionNode::applyStagesBetween(const Stage& first, const BlurBetween& firstBlur, const Stage* second,
                                        const BlurBetween& secondBlur, const std::uint16_t* codes, float* grey,
                                        int n) const
{
    // The blurs, read back between two rows, are computed where they are combined
    // rather than written to rows of their own and read again.
    withCombination(first, [&](auto firstStep) __attribute__((always_inline)) {
        auto run = [&](auto secondStep) __attribute__((always_inline)) {
            if (codes)
                combinedBetween<true>(firstStep, secondStep, codes, grey, firstBlur.upper, firstBlur.lower,
                                      firstBlur.weight, secondBlur.upper, secondBlur.lower, secondBlur.weight, n);
            else
                combinedBetween<false>(firstStep, secondStep, codes, grey, firstBlur.upper, firstBlur.lower,
                                       firstBlur.weight, secondBlur.upper, secondBlur.lower, secondBlur.weight, n);
        };
        if (second)
            withCombination(*second, run);
        else
            run(NoStep{});
    });
}

namespace {

// Fade, vignette and grain for the columns x0 ... x0 + n - 1, one row at a time.
// Margin: none; every value here is a function of the pixel's position and grey.
class OutputPass {
public:
    OutputPass(const std::optional<double>& fade, const std::optional<steps::Vignette>& vignette,
               const std::optional<steps::Grain>& grain, int x0, int n)
        : n_(n), fade_(fade), vignette_(vignette)
    {
        if (vignette_) {
            ramp_.emplace(*vignette_);
            dx2_.resize(n);
            for (int x = 0; x < n; ++x) {
                const float dx = static_cast<float>(x0 + x + 0.5 - vignette_->centreX);
                dx2_[x] = dx * dx;
                if (dx2_[x] < dx2_[nearestColumn_])
                    nearestColumn_ = x;
            }
        }
        if (grain) {
            fine_.emplace(grain->cell, 0, x0, n);
            coarse_.emplace(grain->coarseCell, steps::coarseGrainOffset, x0, n);
            contrast_ = static_cast<float>(grain->contrast);
        }
    }

    // Always inlined, so that it is built with the instruction set of its caller.
    [[gnu::always_inline]] void apply(int y, float* grey)
    {
        const int which = (fade_ ? 1 : 0) | (vignette_ ? 2 : 0) | (fine_ ? 4 : 0);
        switch (which) {
        case 0: return;
        case 1: return fused<true, false, false>(y, grey);
        case 2: return fused<false, true, false>(y, grey);
        case 3: return fused<true, true, false>(y, grey);
        case 4: return fused<false, false, true>(y, grey);
        case 5: return fused<true, false, true>(y, grey);
        case 6: return fused<false, true, true>(y, grey);
        default: return fused<true, true, true>(y, grey);
        }
    }

private:
    // The three steps in one loop, for the steps that act. Inside the vignette's inner
    // circle its multiplier is exactly 1: the columns there skip it, and its square
    // root, altogether.
    template <bool Fade, bool Vignette, bool Grain>
    [[gnu::always_inline]] void fused(int y, float* __restrict grey)
    {
        const float keep = Fade ? static_cast<float>(1 - *fade_) : 1.0f;
        const float lift = Fade ? static_cast<float>(*fade_) : 0.0f;
        float dy2 = 0;
        const steps::VignetteRamp ramp = ramp_ ? *ramp_ : steps::VignetteRamp(steps::Vignette{0, 0, 0, 1, 0});
        if constexpr (Vignette) {
            const float dy = static_cast<float>(y + 0.5 - vignette_->centreY);
            dy2 = dy * dy;
        }
        const float* __restrict dx2 = dx2_.data();
        // The textures' rows are blended in the loop rather than written to rows of
        // their own and read back.
        GrainTexture::Rows fine{}, coarse{};
        float k = 0, base = 0;
        if constexpr (Grain) {
            fine = fine_->rows(y);
            coarse = coarse_->rows(y);
            k = contrast_;
            base = 0.5f - k * 0.5f;
        }
        // The attribute in this place applies to the call operator (after the parameter
        // list, `[[gnu::always_inline]]` would apply to its type and be ignored): the
        // loop must be built inside its caller, with the caller's instruction set.
        auto run = [&]<bool Vignetted>(int from, int to) __attribute__((always_inline)) {
            for (int x = from; x < to; ++x) {
                float g = grey[x];
                if constexpr (Fade)
                    g = keep * g + lift;
                if constexpr (Vignetted)
                    g *= ramp(std::sqrt(dx2[x] + dy2));
                if constexpr (Grain) {
                    const float mix = 0.65f * fine.at(x) + 0.35f * coarse.at(x);
                    const float layer = clampFinite01(k * mix + base);
                    g = clampFinite01(steps::overlay(layer, g));
                }
                grey[x] = g;
            }
        };
        if constexpr (Vignette) {
            const auto [from, to] = untouchedColumns(dy2, ramp);
            run.template operator()<true>(0, from);
            run.template operator()<false>(from, to);
            run.template operator()<true>(to, n_);
        } else {
            run.template operator()<false>(0, n_);
        }
    }

    // The columns [from, to) of this row whose vignette multiplier is exactly 1, found
    // by the ramp's own test: the distance never shrinks as dx2 grows on either side of
    // the centre column, so they are one run around it (none where the radii cross).
    std::pair<int, int> untouchedColumns(float dy2, const steps::VignetteRamp& ramp) const
    {
        if (!ramp.fallsOutward() || n_ < 1)
            return {0, 0};
        const float* dx2 = dx2_.data();
        const auto untouched = [&](int x) { return ramp.leavesAlone(std::sqrt(dx2[x] + dy2)); };
        const int centre = nearestColumn_;
        if (!untouched(centre))
            return {0, 0};
        // The first untouched column at or left of the centre, and the first touched one
        // right of it.
        int low = 0, high = centre;
        while (low < high) {
            const int mid = low + (high - low) / 2;
            if (untouched(mid))
                high = mid;
            else
                low = mid + 1;
        }
        const int from = low;
        low = centre + 1;
        high = n_;
        while (low < high) {
            const int mid = low + (high - low) / 2;
            if (untouched(mid))
                low = mid + 1;
            else
                high = mid;
        }
        return {from, low};
    }

    int n_;
    const std::optional<double>& fade_;
    const std::optional<steps::Vignette>& vignette_;
    std::optional<steps::VignetteRamp> ramp_;
    std::vector<float> dx2_;
    int nearestColumn_ = 0;  // the column of the smallest dx2
    std::optional<GrainTexture> fine_, coarse_;
    float contrast_ = 0;
};

}  // namespace

LowResolution& ConversionNode::lowResolution(const PixelRect* rendered) const
{
    std::call_once(lowOnce_, [&] {
        auto low = std::make_unique<LowResolution>();
        float narrowest = 0;
        std::size_t lastGlobal = 0;
        for (std::size_t i = 0; i < stages_.size(); ++i)
            if (stages_[i].global && stages_[i].enabled) {
                narrowest = narrowest == 0 ? stages_[i].sigma : std::min(narrowest, stages_[i].sigma);
                lastGlobal = i + 1;
            }
        if (lastGlobal == 0 || isEmpty(grid_)) {
            low_ = std::move(low);
            return;
        }
        // Made from the grey after the point pass, so that the wide blurs see the
        // tone-mapped picture, as the narrow ones do.
        const int f = std::max(2, static_cast<int>(narrowest / reducedSigmaPixels));
        low->factor = f;
        low->width = (grid_.width + f - 1) / f + 2;
        low->height = (grid_.height + f - 1) / f + 2;
        low->columnTaps.resize(grid_.width);
        for (int x = 0; x < grid_.width; ++x)
            low->columnTaps.set(x, reducedTap(x, f, low->width, 1), 0, low->width);
        low->chain = lastGlobal;
        // A picture read in one pass keeps the codes as far behind the furthest render
        // as its stream would keep the decoded rows, the margins included, and of the
        // planes only the rows that the build and the renders still read. Others keep
        // the codes whole, where that is small; a large picture, rendered in parts (the
        // magnified view), keeps those of the rows of the part it was prepared for,
        // margins included, in whole blocks of the reduced copy (a block's codes are
        // kept whole or not at all): those of its pans along the rows too, without
        // holding the whole picture's.
        const bool streamed = source_ && source_->stream;
        const double wholeBytes = 2.0 * grid_.width * grid_.height;
        // A render holds the codes it read while it reads the blurs; the slowest one
        // lags the furthest by no more than the codes keep, so it is behind the first
        // codes kept by no more than that either.
        low->lagRows = RowStream::rowsKeptBehind(grid_.width) + 2 * margin_;
        if (opaque_ && (streamed || wholeBytes <= maximumWholeCodes)) {
            low->codes.reset(grid_.width, grid_.height, codeBandRows, streamed, streamed ? low->lagRows : 0);
        } else if (opaque_ && rendered && !isEmpty(intersection(*rendered, grid_))) {
            const PixelRect rows =
                intersection({0, rendered->y - margin_, grid_.width, rendered->height + 2 * margin_}, grid_);
            const int from = rows.y / f * f;
            const int to = std::min(grid_.height, (rows.y + rows.height + f - 1) / f * f);
            low->codes.reset(grid_.width, to, codeBandRows, false, 0, from);
        }
        // The planes follow the codes: with them recycled, no render reads rows above
        // the first ones kept.
        const bool recycled = opaque_ && streamed;
        low->codes.cutBandsFrom(low->bandBlocks);
        int reach = 0;
        for (std::size_t i = 0; i < lastGlobal; ++i) {
            low->inputs.emplace_back().reset(low->width, low->height, cellBandRows, recycled);
            low->blurs.emplace_back().reset(low->width, low->height, cellBandRows, recycled);
            low->inputs.back().cutBandsFrom(low->bandBlocks);
            low->blurs.back().cutBandsFrom(low->bandBlocks);
            low->gaussians.emplace_back(reducedSigma(stages_[i].sigma, f));
            low->step = std::max(low->step, 2 * low->gaussians.back().reach());
            reach += low->gaussians.back().reach();
        }
        if (lastGlobal > 1)
            low->rules.reset(ruleValues * low->width, low->height, cellBandRows, recycled);
        low->rules.cutBandsFrom(low->bandBlocks);
        low->inputRows.assign(lastGlobal, 0);
        low->blurRows.assign(lastGlobal, 0);
        // A render of rows up to y reads the blurs' cells up to y / f + 2, built in steps
        // that reach `step` further; each stage's blur reads its input `reach` further.
        // Each step's blurs read their reach again above and below its rows, so taller
        // steps cost less; but the codes of a step's rows wait for the strips, so
        // steps of a wide picture are kept to about maximumStepCodes of them.
        const int stepCap = static_cast<int>(maximumStepCodes / (2.0 * grid_.width * f));
        low->step = std::max(16, std::min(low->step, stepCap));
        low->readsAhead = f * (reach + low->step + 3);
        low_ = std::move(low);
    });
    return *low_;
}

void ConversionNode::buildLowResolution(LowResolution& low, int rows, const ParallelFor& parallel) const
{
    const int lw = low.width;
    const int lh = low.height;
    const int f = low.factor;
    const std::size_t n = low.chain;
    auto reachOf = [&](std::size_t i) { return low.gaussians[i].reach(); };
    // From the last stage back: the rows of each blur, and of the input it reads, that
    // the rows asked for need. A stage's input is the stage before's output, on the
    // same rows.
    std::vector<int> blurTo(n), inputTo(n);
    int need = std::min(rows, lh);
    for (std::size_t i = n; i-- > 0;) {
        blurTo[i] = std::max(need, low.blurRows[i]);
        inputTo[i] = std::max(low.inputRows[i], std::min(lh, blurTo[i] + reachOf(i)));
        need = inputTo[i];
    }
    // Rows no render and no step of the build reads any more: a render reads the blurs
    // from the rows of its first codes on (kept well behind the furthest render), a
    // blur its input from its reach above its new rows, the next stage's input the
    // blur and input on its own rows.
    if (!low.codes.empty()) {
        const int firstRead = std::max(0, low.codes.firstKept() - low.lagRows);
        const int firstCell = reducedTap(firstRead, f, lh, 1).index;
        // Every later stage's input reads the rules and the blurs of the stages before
        // it; the last stage's lags the most.
        const int lastInput = low.inputRows[n - 1];
        for (std::size_t i = 0; i < n; ++i) {
            low.blurs[i].recycleAbove(i + 1 < n ? std::min(firstCell, lastInput) : firstCell);
            low.inputs[i].recycleAbove(low.blurRows[i] - reachOf(i));
        }
        low.rules.recycleAbove(lastInput);
    }

    // The first stage's input: the reduced copy of the point pass, with its ring. The
    // codes of the blocks' rows are kept (for an opaque source) for the renders.
    const int blocksAcross = lw - 2;
    const int first = low.inputRows[0];
    const int w = grid_.width;
    const int h = grid_.height;
    std::vector<float*> inputRows(static_cast<std::size_t>(std::max(0, inputTo[0] - first)));
    std::vector<float*> ruleRows(low.rules.empty() ? 0 : inputRows.size());
    for (std::size_t k = 0; k < inputRows.size(); ++k)
        inputRows[k] = low.inputs[0].rowOf(first + static_cast<int>(k));
    for (std::size_t k = 0; k < ruleRows.size(); ++k)
        ruleRows[k] = low.rules.rowOf(first + static_cast<int>(k));
    parallel(inputTo[0] - first, [&](int k) {
        const int ly = first + k;
        // Picture rows [y, y + count) of cell row ly; the ring repeats the first and last.
        const bool ring = ly == 0 || ly == lh - 1;
        const int y = ly == 0 ? 0 : ly == lh - 1 ? h - 1 : (ly - 1) * f;
        const int count = ring ? 1 : std::min(f, h - y);
        thread_local std::vector<std::uint16_t*> codeRows;
        thread_local std::vector<std::uint16_t> own;
        thread_local std::vector<float> grey;
        if (ring || !opaque_ || !low.codes.forWriting(y, count, codeRows)) {
            own.resize(static_cast<std::size_t>(w) * count);
            codeRows.resize(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                codeRows[static_cast<std::size_t>(i)] = own.data() + static_cast<std::size_t>(i) * w;
        }
        grey.resize(static_cast<std::size_t>(w) * count);
        (this->*throwingKernel(&ConversionNode::pointPass))({0, y, w, count}, grey.data(), nullptr, {},
                                                            codeRows.data());
        (this->*throwingKernel(&ConversionNode::reducedRow))(codeRows.data(), count, f, blocksAcross,
                                                            inputRows[static_cast<std::size_t>(k)]);
        if (!ruleRows.empty())
            throwingKernel(&blockRules)(codeRows.data(), count, w, f, blocksAcross,
                                        inputRows[static_cast<std::size_t>(k)], ruleRows[static_cast<std::size_t>(k)]);
    });
    if (!low.rules.empty())
        low.rules.publish(inputTo[0]);
    low.inputRows[0] = inputTo[0];
    low.inputs[0].publish(inputTo[0]);
    if (opaque_)
        low.codes.publish(std::min(h, (std::min(inputTo[0], lh - 1) - 1) * f));

    // The chain of neighbourhood steps on the reduced copy, up to the last global stage:
    // each blur from a window of its input as tall as the new rows plus the blur's
    // reach above and below (the rows it reaches outside the window are never kept).
    for (std::size_t i = 0; i < n; ++i) {
        const int from = low.blurRows[i];
        const int to = blurTo[i];
        if (to > from) {
            // Small windows blur faster on one thread than the threads take to meet (a
            // sleeping one takes some 25 us to wake); a 1600 x 1000 preview's copy, some
            // 65 000 cells a window, already blurs faster on two.
            const bool small = static_cast<std::size_t>(to - from + 2 * reachOf(i)) * lw < (std::size_t(1) << 14);
            // The input's rows the blur reads, and the new rows, one plane after the other.
            const int top = std::max(0, from - reachOf(i));
            const int bottom = std::min(lh, to + reachOf(i));
            std::vector<const float*> window(static_cast<std::size_t>(bottom - top));
            for (int ly = top; ly < bottom; ++ly)
                window[static_cast<std::size_t>(ly - top)] = low.inputs[i].rowOf(ly);
            // Straight into the plane where its new rows lie in one block.
            float* into = low.blurs[i].consecutiveRows(from, to - from);
            if (!into) {
                low.blurred.clear();
                low.blurred.resize(static_cast<std::size_t>(to - from) * lw);
            }
            low.gaussians[i].blurRows(
                [&](int ly) { return window[static_cast<std::size_t>(std::clamp(ly, top, bottom - 1) - top)]; }, lw,
                lh, from, to, into ? into : low.blurred.data(), small ? ParallelFor(serialFor) : parallel);
            if (!into)
                for (int ly = from; ly < to; ++ly)
                    std::copy_n(low.blurred.data() + static_cast<std::size_t>(ly - from) * lw, lw, low.blurs[i].rowOf(ly));
            low.blurRows[i] = to;
            low.blurs[i].publish(to);
        }
        if (i + 1 < n && inputTo[i + 1] > low.inputRows[i + 1]) {
            // The next stage's input, in groups of rows spread over the threads.
            const int begin = low.inputRows[i + 1];
            const int count = inputTo[i + 1] - begin;
            // Each row's rule holds its levels after the stages before this one: the
            // next stage's input of a row is made once, after this one's.
            std::vector<float*> next(static_cast<std::size_t>(count));
            std::vector<float*> rules(next.size());
            std::vector<const float*> blurred(next.size());
            for (int k = 0; k < count; ++k) {
                const auto at = static_cast<std::size_t>(k);
                next[at] = low.inputs[i + 1].rowOf(begin + k);
                rules[at] = low.rules.rowOf(begin + k);
                blurred[at] = low.blurs[i].rowOf(begin + k);
            }
            constexpr int groupRows = 16;
            parallel((count + groupRows - 1) / groupRows, [&](int g) {
                for (int k = g * groupRows; k < std::min(count, (g + 1) * groupRows); ++k) {
                    const auto at = static_cast<std::size_t>(k);
                    ruledInputRow(stages_[i], rules[at], i + 2 < n, blurred[at], lw, next[at]);
                }
            });
            low.inputRows[i + 1] = inputTo[i + 1];
            low.inputs[i + 1].publish(inputTo[i + 1]);
        }
    }
}

void ConversionNode::ensureLowResolution(LowResolution& low, int rows, const ParallelFor& parallel) const
{
    constexpr int firstStep = 4;
    rows = std::min(rows, low.height);
    if (low.chain == 0 || low.ready.load(std::memory_order_acquire) >= rows)
        return;
    const std::lock_guard<std::mutex> hold(low.building);
    const int ready = low.ready.load(std::memory_order_relaxed);
    if (ready >= rows)
        return;
    // A step at a time at least, so that the strips that follow find their rows built.
    // The first steps are short and double up to the full step: the first strips wait
    // for the decoder to pass the rows of the first step and every blur's reach below
    // them, and a full step there would keep the other threads idle for longer (the
    // whole of a 4 MP picture's decode, for HDR's three wide blurs).
    const int step = std::clamp(ready, firstStep, std::max(firstStep, low.step));
    buildLowResolution(low, std::min(low.height, std::max(rows, ready + step)), parallel);
    low.ready.store(low.blurRows[low.chain - 1], std::memory_order_release);
}

// Working memory of the calling thread, kept between calls: large buffers that are
// allocated afresh each time cost more in page faults than the pass that fills them.
// Each buffer's values are written before they are read: grown without zeroing.
struct Scratch {
    PixelVector<float> buffer;
    PixelVector<float> blurInput;
    PixelVector<float> blurOutput;
    // Per stage: the two rows of its blur read back along x that its rows last read,
    // the reduced rows they come from and the bands of the reduced copy that hold them.
    struct StageRead {
        PixelVector<float> across;
        std::vector<const float*> cells;
        std::vector<CellRows::Band> held;
    };
    std::vector<StageRead> stageReads;
    ColumnTaps readTaps;
    PixelVector<float> grey;
    PixelVector<float> alpha;
    std::vector<CodeRows::Band> heldCodes;
    // The output pass last used on this thread, for the node with serial `outputNode`
    // and its columns: kept, as the writer's strips of one picture follow each other.
    std::optional<OutputPass> output;
    std::uint64_t outputNode = 0;
    int outputX0 = 0;
    int outputColumns = 0;
};

namespace {

// The thread's scratch while no outer render on this thread holds it (a conversion
// of a converted picture renders one inside the other), else a fresh one.
class ScratchLease {
public:
    ScratchLease()
    {
        if (!held) {
            held = true;
            owner_ = true;
            scratch_ = &kept;
        } else {
            own_ = std::make_unique<Scratch>();
            scratch_ = own_.get();
        }
    }
    ~ScratchLease()
    {
        if (owner_)
            held = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() { return *scratch_; }

private:
    static thread_local Scratch kept;
    static thread_local bool held;
    bool owner_ = false;
    std::unique_ptr<Scratch> own_;
    Scratch* scratch_ = nullptr;
};
thread_local Scratch ScratchLease::kept;
thread_local bool ScratchLease::held = false;

}  // namespace

namespace {

// A reduced grid read back at full resolution along x, on the reduced rows a rectangle
// spans (so that the gathers happen once per reduced row); each of the rectangle's rows
// then mixes two of them. A reduced row is read back when a row first needs it, into one
// of two rows that the rows after it reuse: the rows in reading order read each once,
// and the two stay in the core's first cache, where the rectangle's every reduced row
// read back at once went out to memory and back.
struct AcrossRows {
    float* values = nullptr;  // two rows of `width`
    std::size_t width = 0;    // the rectangle's
    int first = 0;            // rows first ... last of the window are read
    int last = 0;
    int factor = 1;
    int height = 0;  // the grid's
    int ring = 0;
    int windowY = 0;
    const float* const* cells = nullptr;  // the window's rows first ... last
    int cellsAcross = 0;
    const int* firstTap = nullptr;
    const int* secondTap = nullptr;
    const float* tapWeight = nullptr;
    DoubledTaps doubled;
    int made[2] = {-1, -1};  // the rows that values holds

    // Row y's blur: upper + weight (lower - upper).
    void of(int y, const float*& upper, const float*& lower, float& weight)
    {
        const ReducedTap t = reducedTap(y, factor, height, ring);
        const int r0 = std::clamp(t.index - windowY, first, last);
        const int r1 = std::min(r0 + 1, last);
        upper = readBack(r0);
        lower = readBack(r1);
        weight = t.weight;
    }

private:
    // Row ly of the window read back along x, by permutes of eight cells at a time, or in
    // order where the taps are doubled.
    const float* readBack(int ly)
    {
        float* row = values + static_cast<std::size_t>(ly & 1) * width;
        if (made[ly & 1] != ly) {
            interpolateBetween(cells[ly - first], cellsAcross, firstTap, secondTap, tapWeight,
                               static_cast<int>(width), row, doubled);
            made[ly & 1] = ly;
        }
        return row;
    }
};

// The rows along x of a reduced grid, read back bilinearly as the rows of the rectangle
// `s` ask for them, into `across` (with `cellRows`, valid while they are read). The grid
// has factor f and the global size (width, height); its window of ww x wh cells from
// cell (wx, wy) on has its row ly (counted in the window) at cells(ly); `ring` cells lie
// before the picture's first block. `columnTaps`, when given, are the taps of every
// column of the picture, for a window that is the whole grid; else the taps are made in
// `ownTaps`.
// Always inlined, so that it is built with the instruction set of its caller.
template <typename Cells>
[[gnu::always_inline]] inline AcrossRows acrossRows(Cells&& cells, int ww, int wh, int wx, int wy, int f, int width,
                                                    int height, int ring, const PixelRect& s, ColumnTaps& ownTaps,
                                                    const ColumnTaps* columnTaps, PixelVector<float>& across,
                                                    std::vector<const float*>& cellRows)
{
    std::size_t offset = static_cast<std::size_t>(s.x);
    if (!columnTaps) {
        ownTaps.resize(s.width);
        for (int x = 0; x < s.width; ++x)
            ownTaps.set(x, reducedTap(s.x + x, f, width, ring), wx, ww);
        columnTaps = &ownTaps;
        offset = 0;
    }
    const int* firstTap = columnTaps->first.data() + offset;
    const int* secondTap = columnTaps->second.data() + offset;
    const float* weight = columnTaps->weight.data() + offset;
    const int first = std::clamp(reducedTap(s.y, f, height, ring).index - wy, 0, wh - 1);
    const int last = std::clamp(reducedTap(s.y + s.height - 1, f, height, ring).index + 1 - wy, 0, wh - 1);
    const std::size_t w = static_cast<std::size_t>(s.width);
    across.resize(2 * w);
    cellRows.resize(static_cast<std::size_t>(last - first + 1));
    for (int ly = first; ly <= last; ++ly)
        cellRows[static_cast<std::size_t>(ly - first)] = cells(ly);
    AcrossRows rows;
    rows.values = across.data();
    rows.width = w;
    rows.first = first;
    rows.last = last;
    rows.factor = f;
    rows.height = height;
    rows.ring = ring;
    rows.windowY = wy;
    rows.cells = cellRows.data();
    rows.cellsAcross = ww;
    rows.firstTap = firstTap;
    rows.secondTap = secondTap;
    rows.tapWeight = weight;
    // Where the grid is read back at twice its resolution (the local blurs on 2 x 2
    // blocks), the columns that read the cells in order.
    if (f == 2)
        rows.doubled = doubledTaps(firstTap, secondTap, weight, s.width);
    return rows;
}

// The point pass's grey of n codes.
[[gnu::always_inline]] inline void codeValues(const std::uint16_t* __restrict codes, int n, float* __restrict grey)
{
    for (int x = 0; x < n; ++x)
        grey[x] = codeValue(codes[x]);
}

}  // namespace

GREL_VECTOR_KERNEL
ConversionNode::GreyRows ConversionNode::greyOf(const PixelRect& area, Scratch& scratch) const
{
    PixelVector<float>& grey = scratch.grey;
    PixelVector<float>& alpha = scratch.alpha;
    const std::size_t count = static_cast<std::size_t>(area.width) * area.height;
    if (opaque_)
        alpha.clear();
    else
        alpha.resize(count);
    if (stages_.empty()) {
        grey.resize(count);
        (this->*throwingKernel(&ConversionNode::pointPass))(area, grey.data(), opaque_ ? nullptr : alpha.data(), area,
                                                            nullptr);
        return {grey.data(), static_cast<std::size_t>(area.width)};
    }
    LowResolution& low = lowResolution();

    // Each stage is computed where the local blurs after it read: the area plus their
    // margins, within the picture.
    auto grown = [&](int by) {
        return intersection({area.x - by, area.y - by, area.width + 2 * by, area.height + 2 * by}, grid_);
    };
    std::vector<PixelRect> rects(stages_.size());
    int after = 0;
    for (std::size_t i = stages_.size(); i-- > 0;) {
        rects[i] = grown(after);
        if (stages_[i].enabled && !stages_[i].global)
            after += stages_[i].margin;
    }
    const PixelRect r = grown(after);
    if (low.chain > 0)
        ensureLowResolution(low, reducedRowsRead(low, r), serialFor);
    PixelVector<float>& buffer = scratch.buffer;
    buffer.resize(static_cast<std::size_t>(r.width) * r.height);
    auto at = [&](int x, int y) { return buffer.data() + static_cast<std::size_t>(y - r.y) * r.width + (x - r.x); };

    // A global stage's blur, read back along x for the rectangle `s` into `rows`, its
    // bands held in the stage's scratch until the stage is done; false where the reduced
    // copy does not hold it.
    scratch.stageReads.resize(stages_.size());
    // The bands of the reduced copy and of the kept codes that the rows hold are let go
    // when the rows are done, or when the render fails partway (the pool's threads keep
    // their scratch, and would hold them until their next render).
    struct LetGoOfHeldBands {
        Scratch& scratch;
        ~LetGoOfHeldBands()
        {
            for (Scratch::StageRead& read : scratch.stageReads)
                read.held.clear();
            scratch.heldCodes.clear();
        }
    } letGo{scratch};
    auto globalRows = [&](std::size_t i, const PixelRect& s, AcrossRows& rows) {
        CellRows& blur = low.blurs[i];
        if (blur.empty())
            return false;
        const int firstCell = std::clamp(reducedTap(s.y, low.factor, low.height, 1).index, 0, low.height - 1);
        const int lastCell =
            std::clamp(reducedTap(s.y + s.height - 1, low.factor, low.height, 1).index + 1, 0, low.height - 1);
        Scratch::StageRead& read = scratch.stageReads[i];
        std::vector<CellRows::Band>& held = read.held;
        if (!blur.read(firstCell, lastCell - firstCell + 1, held)) {
            // Recycled under a render that fell too far behind: the picture is not
            // written (as when its decoded rows were).
            if (source_ && source_->stream)
                source_->stream->refuse();
            return false;
        }
        rows = acrossRows([&](int ly) { return blur.row(held, firstCell, ly); }, low.width, low.height, 0, 0,
                          low.factor, low.width, low.height, 1, s, scratch.readTaps, &low.columnTaps, read.across,
                          read.cells);
        return true;
    };
    // Row y's blur of a stage, read back.
    auto blurOf = [](AcrossRows& rows, int y) {
        BlurBetween blur;
        rows.of(y, blur.upper, blur.lower, blur.weight);
        return blur;
    };
    // Stage i's combination of the rows of `s` with its blur read back, and in the same
    // pass the next stage's where that is a global one, whose blur comes from the
    // reduced copy whatever this stage gives: true when it took the next stage too.
    auto combineRows = [&](std::size_t i, const PixelRect& s, AcrossRows& rows) {
        const std::size_t j = i + 1;
        const bool pairs = j < stages_.size() && stages_[j].enabled && stages_[j].global && rects[j] == s;
        AcrossRows next;
        const bool withNext = pairs && globalRows(j, s, next);
        for (int y = s.y; y < s.y + s.height; ++y)
            applyStagesBetween(stages_[i], blurOf(rows, y), withNext ? &stages_[j] : nullptr,
                               withNext ? blurOf(next, y) : BlurBetween{}, nullptr, at(s.x, y), s.width);
        return pairs;
    };

    // The point pass (from the codes the reduced copy kept, where it kept them) and the
    // global stages before the first local one, a row at a time while the row is in the
    // core's cache rather than a pass over the whole buffer each. Their rectangle is r:
    // every local stage's margin lies after them.
    std::vector<CodeRows::Band>& heldCodes = scratch.heldCodes;
    const bool kept = opaque_ && low.chain > 0 && low.codes.read(r.y, r.height, heldCodes);
    if (!kept)
        (this->*throwingKernel(&ConversionNode::pointPass))(r, buffer.data(), opaque_ ? nullptr : alpha.data(), area,
                                                            nullptr);
    std::vector<std::pair<const Stage*, AcrossRows>> leadingGlobals;
    std::size_t leading = 0;
    for (; leading < stages_.size() && (stages_[leading].global || !stages_[leading].enabled); ++leading)
        if (stages_[leading].enabled)
            if (AcrossRows rows; globalRows(leading, r, rows))
                leadingGlobals.emplace_back(&stages_[leading], rows);
    if (kept || !leadingGlobals.empty()) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            float* g = at(r.x, y);
            const std::uint16_t* codes = kept ? low.codes.row(heldCodes, r.y, y) + r.x : nullptr;
            if (leadingGlobals.empty())
                codeValues(codes, r.width, g);
            // Two stages at a time, the first two from the codes.
            for (std::size_t k = 0; k < leadingGlobals.size(); k += 2) {
                auto& [stage, rows] = leadingGlobals[k];
                const bool paired = k + 1 < leadingGlobals.size();
                applyStagesBetween(*stage, blurOf(rows, y), paired ? leadingGlobals[k + 1].first : nullptr,
                                   paired ? blurOf(leadingGlobals[k + 1].second, y) : BlurBetween{},
                                   k == 0 ? codes : nullptr, g, r.width);
            }
        }
    }
    heldCodes.clear();

    for (std::size_t i = leading; i < stages_.size(); ++i) {
        const Stage& stage = stages_[i];
        const PixelRect s = rects[i];
        if (!stage.enabled || isEmpty(s))
            continue;
        if (stage.global) {
            // Margin: none; the blur comes from the reduced copy, read back bilinearly:
            // first along x for each reduced row the rectangle spans, then along y.
            AcrossRows rows;
            if (!globalRows(i, s, rows))
                continue;
            if (combineRows(i, s, rows))
                ++i;
        } else {
            // Margin: stage.margin pixels on each side: the blur reads the stage's
            // rectangle grown by that much.
            const PixelRect in = intersection(
                {s.x - stage.margin, s.y - stage.margin, s.width + 2 * stage.margin, s.height + 2 * stage.margin},
                grid_);
            PixelVector<float>& cells = scratch.blurInput;
            PixelVector<float>& blurred = scratch.blurOutput;
            if (stage.factor == 1) {
                cells.resize(static_cast<std::size_t>(in.width) * in.height);
                for (int y = in.y; y < in.y + in.height; ++y) {
                    const float* src = at(in.x, y);
                    float* dst = cells.data() + static_cast<std::size_t>(y - in.y) * in.width;
                    for (int x = 0; x < in.width; ++x)
                        dst[x] = clampFinite01(src[x]);
                }
                blurred.resize(static_cast<std::size_t>(in.width) * s.height);
                stage.blur.blurRows(cells.data(), in.width, in.height, s.y - in.y, s.y - in.y + s.height, blurred.data(),
                                    serialFor);
                for (int y = s.y; y < s.y + s.height; ++y)
                    applyStage(stage, at(s.x, y),
                               blurred.data() + static_cast<std::size_t>(y - s.y) * in.width + (s.x - in.x), s.width);
                continue;
            }
            // Half resolution: the 2 x 2 blocks of the picture that lie within `in`
            // (the last ones may be cut by the picture's edge, and repeat its last
            // row or column), blurred, read back bilinearly as the global stages read
            // theirs. Where `in` reaches an edge of the picture, a ring of cells beyond
            // it holds the edge pixels, so that the blur sees the picture extended by
            // its edges. Cells are counted from the ring: cell c is block c - 1.
            const int halfWidth = (grid_.width + 1) / 2;
            const int halfHeight = (grid_.height + 1) / 2;
            const bool left = in.x == 0, top = in.y == 0;
            const bool right = in.x + in.width == grid_.width, bottom = in.y + in.height == grid_.height;
            const int cx0 = (in.x + 1) / 2 + 1 - (left ? 1 : 0);
            const int cy0 = (in.y + 1) / 2 + 1 - (top ? 1 : 0);
            const int cx1 = (right ? halfWidth + 1 : (in.x + in.width) / 2) + 1;
            const int cy1 = (bottom ? halfHeight + 1 : (in.y + in.height) / 2) + 1;
            const int bw = cx1 - cx0;
            const int bh = cy1 - cy0;
            if (bw < 1 || bh < 1)
                continue;
            cells.resize(static_cast<std::size_t>(bw) * bh);
            // The first and second picture row (or column) of cell c.
            auto pixelsOf = [](int c, int size) {
                const int first = std::clamp(2 * (c - 1), 0, size - 1);
                const int second = c >= 1 && 2 * (c - 1) + 1 < size ? first + 1 : first;
                return std::pair{first, second};
            };
            for (int cy = cy0; cy < cy1; ++cy) {
                const auto [y1, y2] = pixelsOf(cy, grid_.height);
                const float* upper = at(r.x, y1);
                const float* lower = at(r.x, y2);
                float* dst = cells.data() + static_cast<std::size_t>(cy - cy0) * bw;
                auto edgeCells = [&](int from, int to) {
                    for (int cx = from; cx < to; ++cx) {
                        const auto [px1, px2] = pixelsOf(cx, grid_.width);
                        dst[cx - cx0] = blockMean(upper + (px1 - r.x), upper + (px2 - r.x), lower + (px1 - r.x),
                                                  lower + (px2 - r.x), 0);
                    }
                };
                // The cells of two columns each (not the ring's, nor one cut by the
                // picture's edge) in a loop of their own, which vectorises.
                const int pairedFrom = std::clamp(1, cx0, cx1);
                const int pairedTo = std::clamp(grid_.width / 2 + 1, pairedFrom, cx1);
                edgeCells(cx0, pairedFrom);
                const int x = 2 * (pairedFrom - 1) - r.x;
                for (int c = 0; c < pairedTo - pairedFrom; ++c)
                    dst[pairedFrom - cx0 + c] = blockMean(upper + x, upper + x + 1, lower + x, lower + x + 1, 2 * c);
                edgeCells(pairedTo, cx1);
            }
            blurred.resize(cells.size());
            stage.blur.blurRows(cells.data(), bw, bh, 0, bh, blurred.data(), serialFor);
            Scratch::StageRead& read = scratch.stageReads[i];
            AcrossRows rows =
                acrossRows([&](int ly) { return blurred.data() + static_cast<std::size_t>(ly) * bw; }, bw, bh, cx0,
                           cy0, 2, halfWidth + 2, halfHeight + 2, 1, s, scratch.readTaps, nullptr, read.across,
                           read.cells);
            if (combineRows(i, s, rows))
                ++i;
        }
    }
    // The area's rows inside the buffer, margins and all: read in place rather than
    // copied out.
    return {at(area.x, area.y), static_cast<std::size_t>(r.width)};
}

void ConversionNode::prepare(const ParallelFor& parallel, const std::optional<PixelRect>& rendered) const
{
    if (stages_.empty())
        return;
    LowResolution& low = lowResolution(rendered ? &*rendered : nullptr);
    // A picture read in one pass builds its reduced copy as its rows arrive. Otherwise
    // the copy is built down to the rows that the renders of `rendered` read: a part of
    // the picture (the magnified view) leaves the blurs' rows below it, which the chain's
    // later stages do not reach, to the renders further down that may follow.
    if (low.chain == 0 || (source_ && source_->stream))
        return;
    int rows = low.height;
    if (rendered) {
        const PixelRect read = intersection(
            {rendered->x - margin_, rendered->y - margin_, rendered->width + 2 * margin_, rendered->height + 2 * margin_},
            grid_);
        if (!isEmpty(read))
            rows = reducedRowsRead(low, read);
    }
    ensureLowResolution(low, rows, parallel);
}

void ConversionNode::beginStreaming(RowStream& source) const
{
    if (stages_.empty()) {
        source.beginStreaming();
        return;
    }
    LowResolution& low = lowResolution();
    if (opaque_ && low.chain > 0 && source_->stream.get() == &source) {
        // Only the reduced copy reads the decoded rows, top to bottom; the renders read
        // the codes it keeps.
        source.beginSingleReader();
        return;
    }
    // The local blurs' margins, and the reduced copy built ahead.
    source.beginStreaming(margin_ + low.readsAhead);
}

namespace {

// Splits `rows` rows into chunks of about `target` rows, evenly.
int evenChunk(int rows, int target)
{
    const int chunks = std::max(1, (rows + target - 1) / std::max(1, target));
    return (rows + chunks - 1) / chunks;
}

}  // namespace

void ConversionNode::renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                                 AlphaMode mode) const
{
    (this->*throwingKernel(&ConversionNode::renderBytes))(area, pixels, rowBytes, mode, SampleLayout{4, 8});
}

void ConversionNode::renderRGB8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes) const
{
    (this->*throwingKernel(&ConversionNode::renderBytes))(area, pixels, rowBytes, AlphaMode::straight,
                                                          SampleLayout{3, 8});
}

void ConversionNode::renderSamples(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                                   SampleLayout layout) const
{
    (this->*throwingKernel(&ConversionNode::renderBytes))(area, pixels, rowBytes, AlphaMode::straight, layout);
}

bool ConversionNode::onlyMixes() const
{
    return opaque_ && source_->format == SourceNode::Format::u8 && (source_->bands == 1 || source_->bands == 3) &&
           stages_.empty() && toneTable_.empty() && !fade_ && !vignette_ && !grain_;
}

// Always inlined, so that it is built with the instruction set of its caller.
[[gnu::always_inline]] inline void ConversionNode::mixedBytesOf(const PixelRect& keep, std::uint8_t* pixels,
                                                                std::ptrdiff_t rowBytes, int pixelBytes,
                                                                int rowsPerChunk) const
{
    const int bands = source_->bands;
    const int n = keep.width;
    for (int y0 = keep.y; y0 < keep.y + keep.height; y0 += rowsPerChunk) {
        const PixelRect chunk{keep.x, y0, n, std::min(rowsPerChunk, keep.y + keep.height - y0)};
        // A hold per chunk: one hold keeps the rows of one fetch.
        SourceNode::RegionHold region;
        const SourceNode::Rows rows = source_->fetch(chunk, region);
        for (int i = 0; i < chunk.height; ++i) {
            std::uint8_t* dst = pixels + rowBytes * (y0 - keep.y + i);
            if (!rows.base) {
                // The point pass's grey of an unreadable source: black.
                std::memset(dst, 0, static_cast<std::size_t>(n) * pixelBytes);
                if (pixelBytes == 4)
                    for (int x = 0; x < n; ++x)
                        dst[4 * x + 3] = 0xFF;
                continue;
            }
            const std::uint8_t* raw = rows.row(i);
            switch (bands * 8 + pixelBytes) {
            case 1 * 8 + 1: mixedBytes<1, 1>(raw, n, dst, mixer_); break;
            case 1 * 8 + 3: mixedBytes<1, 3>(raw, n, dst, mixer_); break;
            case 1 * 8 + 4: mixedBytes<1, 4>(raw, n, dst, mixer_); break;
            case 3 * 8 + 1: mixedBytes<3, 1>(raw, n, dst, mixer_); break;
            case 3 * 8 + 3: mixedBytes<3, 3>(raw, n, dst, mixer_); break;
            default: mixedBytes<3, 4>(raw, n, dst, mixer_); break;
            }
        }
    }
}

GREL_VECTOR_KERNEL
void ConversionNode::renderBytes(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                                 AlphaMode mode, SampleLayout layout) const
{
    const int pixelBytes = layout.pixelBytes();
    const bool eightBitColour = layout.bits == 8 && layout.components >= 3;
    const PixelRect keep = intersection(area, grid_);
    clearOutside(area, keep, pixels, rowBytes, pixelBytes);
    if (isEmpty(keep))
        return;
    // Chunks tall enough that the margins cost little, and with margins (only pictures
    // up to some 2000 pixels wide have local blurs) as wide as the picture up to 2048
    // columns: a 1600 x 1000 preview's margins added 26 % to the work of the chunks'
    // point pass and stages in chunks of 400 columns (for their buffers to stay in the
    // core's cache), 18 % across the whole width, which took less time.
    const int columnsPerChunk = margin_ > 0 ? evenChunk(keep.width, 2048) : keep.width;
    const int rowsPerChunk = evenChunk(keep.height, std::max({16, 16 * margin_, (1 << 17) / columnsPerChunk}));
    if (onlyMixes() && layout.bits == 8 && layout.components != 2) {
        mixedBytesOf(keep, pixels + rowBytes * (keep.y - area.y) + std::ptrdiff_t(pixelBytes) * (keep.x - area.x),
                     rowBytes, pixelBytes, rowsPerChunk);
        return;
    }
    ScratchLease lease;
    Scratch& scratch = *lease;
    PixelVector<float>& alpha = scratch.alpha;
    for (int x0 = keep.x; x0 < keep.x + keep.width; x0 += columnsPerChunk) {
        const int columns = std::min(columnsPerChunk, keep.x + keep.width - x0);
        if (!scratch.output || scratch.outputNode != serial_ || scratch.outputX0 != x0 ||
            scratch.outputColumns != columns) {
            scratch.output.emplace(fade_, vignette_, grain_, x0, columns);
            scratch.outputNode = serial_;
            scratch.outputX0 = x0;
            scratch.outputColumns = columns;
        }
        OutputPass& output = *scratch.output;
        for (int y0 = keep.y; y0 < keep.y + keep.height; y0 += rowsPerChunk) {
            const PixelRect chunk{x0, y0, columns, std::min(rowsPerChunk, keep.y + keep.height - y0)};
            const GreyRows grey = (this->*throwingKernel(&ConversionNode::greyOf))(chunk, scratch);
            for (int y = chunk.y; y < chunk.y + chunk.height; ++y) {
                float* g = grey.row(y - chunk.y);
                output.apply(y, g);
                std::uint8_t* dst =
                    pixels + rowBytes * (y - area.y) + std::ptrdiff_t(pixelBytes) * (chunk.x - area.x);
                const float* a =
                    alpha.empty() ? nullptr : alpha.data() + static_cast<std::size_t>(y - chunk.y) * chunk.width;
                if (!eightBitColour) {
                    // Grey layouts and 16-bit samples, for file writers only: straight.
                    for (int x = 0; x < chunk.width; ++x) {
                        const float av = a ? a[x] : 1.0f;
                        storeGreyPixel(dst + pixelBytes * x, av > 0 ? g[x] : 0.0f, av, layout);
                    }
                } else if (pixelBytes == 3) {
                    // Straight components, alpha left out.
                    for (int x = 0; x < chunk.width; ++x) {
                        const std::uint8_t v = !a || a[x] > 0 ? finiteToByte(g[x]) : 0;
                        dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
                    }
                } else if (!a) {
                    for (int x = greyRGBAByVectors(g, chunk.width, dst); x < chunk.width; ++x) {
                        const std::uint32_t v =
                            static_cast<std::uint32_t>(static_cast<int>(clampFinite01(g[x]) * 255.0f + 0.5f));
                        const std::uint32_t px = v | v << 8 | v << 16 | 0xFF000000u;
                        std::memcpy(dst + 4 * x, &px, 4);
                    }
                } else {
                    for (int x = 0; x < chunk.width; ++x) {
                        const std::uint8_t v = mode == AlphaMode::straight
                                                   ? (a[x] > 0 ? toByte(g[x]) : 0)
                                                   : componentByte(clamp01(g[x]) * a[x], a[x], mode);
                        dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
                        dst[4 * x + 3] = toByte(a[x]);
                    }
                }
            }
        }
    }
}

void ConversionNode::renderFloat(const PixelRect& area, FloatTile& out) const
{
    (this->*throwingKernel(&ConversionNode::renderFloats))(area, out);
}

GREL_VECTOR_KERNEL
void ConversionNode::renderFloats(const PixelRect& area, FloatTile& out) const
{
    out.reset(area, 2);
    const PixelRect keep = intersection(area, grid_);
    if (isEmpty(keep))
        return;
    ScratchLease lease;
    const GreyRows grey = (this->*throwingKernel(&ConversionNode::greyOf))(keep, *lease);
    PixelVector<float>& alpha = (*lease).alpha;
    OutputPass output(fade_, vignette_, grain_, keep.x, keep.width);
    for (int y = keep.y; y < keep.y + keep.height; ++y) {
        float* g = grey.row(y - keep.y);
        output.apply(y, g);
        float* dst = out.row(y) + 2 * (keep.x - area.x);
        const float* a = alpha.empty() ? nullptr : alpha.data() + static_cast<std::size_t>(y - keep.y) * keep.width;
        for (int x = 0; x < keep.width; ++x) {
            const float av = a ? a[x] : 1.0f;
            dst[2 * x] = g[x] * av;
            dst[2 * x + 1] = av;
        }
    }
}

}  // namespace grel::detail
