/*
 * Turns pictures into pixel buffers: float tiles rendered by a node become bytes or samples, and a
 * libvips image becomes the node that supplies the stored pixels. The byte and sample renders of
 * ImageNode work in strips and are built on renderFloat. SourceNode's renderFloat fetches stored
 * rows, scales them by the format's unit and multiplies the colours by alpha. Fetched rows are
 * borrowed through a RegionHold, which has to outlive their use. The Image methods at the end
 * check their arguments and pass the work to the node they hold; without a node an Image is empty
 * and renders as zeros.
 */
#include "render/Image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <vips/vips8>

#include "render/Nodes.h"
#include "render/SourceNode.h"
#include "render/TransformNode.h"
#include "render/Vips.h"

namespace grel {

namespace detail {

// Runs the calls one after another on the calling thread, in rising order; a count of 0 or less
// makes no call.
void serialFor(int count, const std::function<void(int)>& body)
{
    for (int i = 0; i < count; ++i)
        body(i);
}

namespace {

// Pixel coordinates stay well inside int, so that sums of a coordinate and a size
// never overflow.
constexpr double coordinateLimit = 1 << 30;

int clampedPixel(double v)
{
    // The test is negated so that NaN, which fails every comparison, also ends here instead of
    // reaching the cast to int, where it would be undefined.
    if (!(v > -coordinateLimit))
        return static_cast<int>(-coordinateLimit);
    if (v > coordinateLimit)
        return static_cast<int>(coordinateLimit);
    // The cast cuts towards zero, which loses nothing here because the callers pass values already
    // rounded by ceil.
    return static_cast<int>(v);
}

}  // namespace

// Rectangles that share an edge neither share a pixel nor leave one out, since the same edge
// rounds the same way for both. With x = 0.6 and width = 2 the bounds are ceil(0.1) = 1 and
// ceil(2.1) = 3, so pixels 1 and 2 are covered; pixel 0 has its centre at 0.5, left of the
// rectangle.
PixelRect pixelsCovered(const Rect& rect)
{
    // Negated tests, so that a NaN size counts as empty too.
    if (!(rect.width > 0) || !(rect.height > 0))
        return {};
    // Pixel i is inside when its centre i + 0.5 lies in [x, x + width).
    const int x0 = clampedPixel(std::ceil(rect.x - 0.5));
    const int y0 = clampedPixel(std::ceil(rect.y - 0.5));
    const int x1 = clampedPixel(std::ceil(rect.x + rect.width - 0.5));
    const int y1 = clampedPixel(std::ceil(rect.y + rect.height - 0.5));
    // A thin rectangle can lie between two centres: x = 0.6 and width = 0.3 give ceil(0.1) = 1 and
    // ceil(0.4) = 1, no pixel at all.
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The sums of position and size must fit in an int. Rectangles that only touch, such as columns 0
// to 3 and 4 to 7, have no overlap. An empty result is all zeros, so its position says nothing
// about a or b.
PixelRect intersection(const PixelRect& a, const PixelRect& b)
{
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.x + a.width, b.x + b.width);
    const int y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Both rectangles are in image coordinates, and `pixels` is the top-left pixel of `area`. An empty
// `keep` clears the whole area. For an area of 8 columns from x = 10 and a kept part of 3 columns
// from x = 12, a row loses 2 pixels on the left and 18 - 15 = 3 on the right. Bytes between the
// end of one row and the start of the next are not touched.
void clearOutside(const PixelRect& area, const PixelRect& keep, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                  int pixelBytes)
{
    const PixelRect inside = intersection(area, keep);
    const auto bytes = static_cast<std::size_t>(pixelBytes);
    for (int y = area.y; y < area.y + area.height; ++y) {
        std::uint8_t* row = pixels + rowBytes * (y - area.y);
        // Rows that miss the kept part are cleared whole; the two side sizes below hold only for a
        // row that crosses it.
        if (isEmpty(inside) || y < inside.y || y >= inside.y + inside.height) {
            std::memset(row, 0, static_cast<std::size_t>(area.width) * bytes);
            continue;
        }
        std::memset(row, 0, static_cast<std::size_t>(inside.x - area.x) * bytes);
        const int right = inside.x + inside.width;
        std::memset(row + static_cast<std::size_t>(right - area.x) * bytes, 0,
                    static_cast<std::size_t>(area.x + area.width - right) * bytes);
    }
}

void ImageNode::beginStreaming(RowStream& source) const { source.beginStreaming(); }

// Drops the fourth byte of a straight-alpha RGBA render, so the colours are not darkened where the
// picture is partly transparent.
void ImageNode::renderRGB8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes) const
{
    if (isEmpty(area))
        return;
    // About 2^18 pixels a strip: 65 rows at a width of 4000. Beyond 262144 columns the division
    // gives 0, and without the max the loop would never advance.
    const int rowsPerStrip = std::max(1, (1 << 18) / area.width);
    // Sized for the tallest strip and used again for each one; the last may fill only part of it.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(area.width) * 4 * std::min(rowsPerStrip, area.height));
    const std::ptrdiff_t rgbaRow = std::ptrdiff_t(4) * area.width;
    for (int y0 = area.y; y0 < area.y + area.height; y0 += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, area.y + area.height - y0);
        renderRGBA8({area.x, y0, area.width, rows}, rgba.data(), rgbaRow, AlphaMode::straight);
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* from = rgba.data() + rgbaRow * y;
            std::uint8_t* to = pixels + rowBytes * (y0 - area.y + y);
            for (int x = 0; x < area.width; ++x)
                std::memcpy(to + 3 * x, from + 4 * x, 3);
        }
    }
}

// The two 8-bit colour layouts have renders of their own. Any other layout is stored as grey taken
// from the first component alone, so it suits a picture whose colour components are equal.
void ImageNode::renderSamples(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                              SampleLayout layout) const
{
    if (layout == SampleLayout{4, 8})
        return renderRGBA8(area, pixels, rowBytes, AlphaMode::straight);
    if (layout == SampleLayout{3, 8})
        return renderRGB8(area, pixels, rowBytes);
    if (isEmpty(area))
        return;
    const int rowsPerStrip = std::max(1, (1 << 18) / area.width);
    const int bytes = layout.pixelBytes();
    FloatTile tile;
    for (int y0 = area.y; y0 < area.y + area.height; y0 += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, area.y + area.height - y0);
        renderFloat({area.x, y0, area.width, rows}, tile);
        // Alpha is the last component of a tile's pixel, whether it has two (grey and alpha) or
        // four.
        const int step = tile.channels;
        for (int y = y0; y < y0 + rows; ++y) {
            const float* src = tile.row(y);
            std::uint8_t* dst = pixels + rowBytes * (y - area.y);
            for (int x = 0; x < area.width; ++x) {
                const float a = src[step * x + step - 1];
                // Undoes the multiplication by alpha: 0.2 stored at alpha 0.5 is a grey of 0.4. At
                // alpha 0 there is nothing to divide by, and the grey is 0.
                storeGreyPixel(dst + bytes * x, a > 0 ? src[step * x] / a : 0, a, layout);
            }
        }
    }
}

void ImageNode::renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                            AlphaMode alpha) const
{
    if (isEmpty(area))
        return;
    // In strips, so that a large area never needs a float copy of itself.
    const int rowsPerStrip = std::max(1, (1 << 18) / area.width);
    // One tile serves all the strips, so its memory can be used again.
    FloatTile tile;
    for (int y0 = area.y; y0 < area.y + area.height; y0 += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, area.y + area.height - y0);
        renderFloat({area.x, y0, area.width, rows}, tile);
        for (int y = y0; y < y0 + rows; ++y) {
            // The tile's rows are asked for by image coordinate, while the buffer's rows count
            // from the top of the whole area, not of the strip.
            const float* src = tile.row(y);
            std::uint8_t* dst = pixels + rowBytes * (y - area.y);
            // A grey tile needs one conversion a pixel, copied to the three colour bytes.
            if (tile.channels == 2) {
                for (int x = 0; x < area.width; ++x) {
                    const float a = src[2 * x + 1];
                    const std::uint8_t g = componentByte(src[2 * x], a, alpha);
                    dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = g;
                    dst[4 * x + 3] = toByte(a);
                }
            } else {
                for (int x = 0; x < area.width; ++x) {
                    const float a = src[4 * x + 3];
                    for (int c = 0; c < 3; ++c)
                        dst[4 * x + c] = componentByte(src[4 * x + c], a, alpha);
                    dst[4 * x + 3] = toByte(a);
                }
            }
        }
    }
}

// ---- Source ----------------------------------------------------------------------

std::shared_ptr<const SourceNode> SourceNode::make(const vips::VImage& source, bool streamed,
                                                   std::unique_ptr<RowReader> streamReader)
{
    // Any libvips error on the way gives a null node, as does a picture without pixels or bands.
    try {
        vips::VImage im = source;
        // Comes before the cut to four bands, so that the conversion sees all of the CMYK
        // picture's bands.
        if (im.interpretation() == VIPS_INTERPRETATION_CMYK && im.bands() >= 4)
            im = im.colourspace(VIPS_INTERPRETATION_sRGB);
        // Four components are the most that the row conversions below can take.
        if (im.bands() > 4)
            im = im.extract_band(0, vips::VImage::option()->set("n", 4));
        Format format;
        switch (im.format()) {
        case VIPS_FORMAT_UCHAR:
            format = Format::u8;
            break;
        case VIPS_FORMAT_USHORT:
            format = Format::u16;
            break;
        case VIPS_FORMAT_FLOAT:
            format = Format::f32;
            break;
        default: {
            // Rare formats: scaled so that the format's largest value is 1.
            double top = 1;
            // A short of 32767 becomes 1 this way. Doubles take the default and are only cast,
            // their values unchanged.
            switch (im.format()) {
            case VIPS_FORMAT_CHAR: top = 127; break;
            case VIPS_FORMAT_SHORT: top = 32767; break;
            case VIPS_FORMAT_UINT: top = 4294967295.0; break;
            case VIPS_FORMAT_INT: top = 2147483647.0; break;
            default: break;
            }
            im = im.cast(VIPS_FORMAT_FLOAT);
            if (top != 1)
                im = im.linear(1.0 / top, 0.0);
            // The rows will be read as floats on the word of `format`, so the image has to hold
            // floats whatever linear returned.
            if (im.format() != VIPS_FORMAT_FLOAT)
                im = im.cast(VIPS_FORMAT_FLOAT);
            format = Format::f32;
        }
        }
        auto node = std::make_shared<SourceNode>();
        node->image = im;
        node->width = im.width();
        node->height = im.height();
        node->bands = im.bands();
        node->format = format;
        node->hasAlpha = node->bands == 2 || node->bands == 4;
        node->isGrey = node->bands <= 2;
        const VipsImage* v = im.get_image();
        // True only when the pixels already lie in memory or in a mapped file, where fetch can
        // point at them without a region.
        node->inMemory = v->data != nullptr && (v->dtype == VIPS_IMAGE_SETBUF || v->dtype == VIPS_IMAGE_SETBUF_FOREIGN ||
                                                v->dtype == VIPS_IMAGE_MMAPIN);
        node->extent = {0, 0, double(node->width), double(node->height)};
        if (node->width < 1 || node->height < 1 || node->bands < 1)
            return nullptr;
        if (streamed && !node->inMemory) {
            // The reader delivers rows as the file stores them. If a conversion above replaced the
            // image, its rows would no longer match, and the stream gets no reader.
            const bool asStored = v == source.get_image();
            node->stream =
                std::make_shared<RowStream>(im, VIPS_IMAGE_SIZEOF_PEL(v), asStored ? std::move(streamReader) : nullptr);
        }
        return node;
    } catch (const vips::VError&) {
        return nullptr;
    }
}

namespace {

// The calling thread's region on the source it read last. It holds that source's
// image until the thread reads another source (or ends): one picture per thread.
struct KeptRegion {
    // Weak, so that it does not prolong the source's identity. Once the source is gone it locks to
    // null, whereas a plain address could turn up again for a new source.
    std::weak_ptr<const int> source;
    std::optional<vips::VRegion> region;
    // Set while a RegionHold uses the region's rows; preparing the region again meanwhile would
    // replace the pixels under them.
    bool lent = false;
};
thread_local KeptRegion keptRegion;

}  // namespace

// Gives back whatever fetch borrowed. The flag belongs to the thread that fetched, so the hold
// should end on that thread.
SourceNode::RegionHold::~RegionHold()
{
    if (lent_)
        *lent_ = false;
    if (stream_)
        stream_->release(streamRow_);
}

// Finds the rows in one of three ways: directly in memory, from the stream, or through a libvips
// region. `rect` must be non-empty and inside the picture. The rows are valid while `hold` lives,
// and a null base means that they could not be had.
SourceNode::Rows SourceNode::fetch(const PixelRect& rect, RegionHold& hold) const
{
    VipsImage* v = image.get_image();
    if (inMemory)
        return {static_cast<const std::uint8_t*>(VIPS_IMAGE_ADDR(v, rect.x, rect.y)), std::ptrdiff_t(VIPS_IMAGE_SIZEOF_LINE(v))};
    if (stream) {
        if (hold.stream_) {
            // A hold keeps the rows of one fetch: rows asked of it again are not given,
            // and the picture is not written (it would be written with them blank).
            stream->refuse();
            return {};
        }
        if (!stream->acquire(rect.y, rect.height, hold.table_))
            return {};
        // Noted only after a successful acquire, so the destructor never releases rows that were
        // not granted.
        hold.stream_ = stream.get();
        hold.streamRow_ = rect.y;
        Rows rows;
        rows.table = hold.table_.data();
        // The table points at whole rows, so the column is a byte offset into each: 30 for x = 10
        // with three 8-bit bands.
        rows.column = static_cast<std::ptrdiff_t>(VIPS_IMAGE_SIZEOF_PEL(v)) * rect.x;
        rows.base = rows.row(0);
        return rows;
    }
    try {
        vips::VRegion* region = nullptr;
        KeptRegion& kept = keptRegion;
        if (!hold.lent_ && !hold.own_ && !kept.lent) {
            if (!kept.region || kept.source.lock() != identity) {
                // The old region goes first, which lets go of its picture before the next is
                // opened. Should the opening throw, no region is left and the next fetch makes a
                // new one.
                kept.region.reset();
                kept.region.emplace(vips::VRegion::new_from_image(image));
                kept.source = identity;
            }
            // Marked before prepare, which may throw; the hold then still clears the flag when it
            // ends.
            kept.lent = true;
            hold.lent_ = &kept.lent;
            region = &*kept.region;
        } else {
            // Rows of this thread's kept region are still in use.
            hold.own_.emplace(vips::VRegion::new_from_image(image));
            region = &*hold.own_;
        }
        const VipsRect r{rect.x, rect.y, rect.width, rect.height};
        region->prepare(&r);
        VipsRegion* reg = region->get_region();
        return {reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(reg, rect.x, rect.y)),
                static_cast<std::ptrdiff_t>(VIPS_REGION_LSKIP(reg))};
    } catch (const vips::VError&) {
        // The caller carries on without these pixels, and sourceReadFailed reports the loss later.
        // Relaxed order is enough because the flag guards no other data.
        readFailed.store(true, std::memory_order_relaxed);
        return {};
    }
}

namespace {

// Widens n pixels to RGBA floats: grey is repeated in the three colours, and missing alpha becomes
// 1. With a unit of 1/255 a byte of 51 becomes 0.2. The colours are not yet multiplied by alpha.
template <typename T>
void componentsToRGBA(const T* src, int n, int bands, float unit, float* rgba)
{
    switch (bands) {
    case 1:
        for (int x = 0; x < n; ++x) {
            const float g = src[x] * unit;
            rgba[4 * x] = rgba[4 * x + 1] = rgba[4 * x + 2] = g;
            rgba[4 * x + 3] = 1;
        }
        break;
    case 2:
        for (int x = 0; x < n; ++x) {
            const float g = src[2 * x] * unit;
            rgba[4 * x] = rgba[4 * x + 1] = rgba[4 * x + 2] = g;
            rgba[4 * x + 3] = src[2 * x + 1] * unit;
        }
        break;
    case 3:
        for (int x = 0; x < n; ++x) {
            for (int c = 0; c < 3; ++c)
                rgba[4 * x + c] = src[3 * x + c] * unit;
            rgba[4 * x + 3] = 1;
        }
        break;
    // Four bands, already in RGBA order, so the row is scaled as one run of 4 * n components.
    default:
        for (int x = 0; x < 4 * n; ++x)
            rgba[x] = src[x] * unit;
        break;
    }
}

// componentsToRGBA for a row of components stored as T. libvips may hand out rows at
// any byte offset (a PFM file is mapped as it lies after its header), so a misaligned
// row is copied into aligned memory first.
template <typename T>
void storedToRGBA(const std::uint8_t* raw, int n, int bands, float unit, float* rgba)
{
    if (reinterpret_cast<std::uintptr_t>(raw) % alignof(T) == 0) {
        componentsToRGBA(reinterpret_cast<const T*>(raw), n, bands, unit, rgba);
        return;
    }
    // Kept by the thread from row to row, to spare an allocation for each misaligned one.
    thread_local std::vector<T> aligned;
    aligned.resize(static_cast<std::size_t>(n) * bands);
    std::memcpy(aligned.data(), raw, aligned.size() * sizeof(T));
    componentsToRGBA(aligned.data(), n, bands, unit, rgba);
}

}  // namespace

void SourceNode::rowToRGBA(const std::uint8_t* raw, int n, float* rgba) const
{
    switch (format) {
    // Bytes have no alignment to respect, so they skip the check that the wider formats need.
    case Format::u8:
        componentsToRGBA(raw, n, bands, unit(), rgba);
        break;
    case Format::u16:
        storedToRGBA<std::uint16_t>(raw, n, bands, unit(), rgba);
        break;
    case Format::f32:
        storedToRGBA<float>(raw, n, bands, unit(), rgba);
        break;
    }
}

// Fills only the part of `area` that the picture covers; the rest, or everything if the read
// fails, stays as reset leaves it.
void SourceNode::renderFloat(const PixelRect& area, FloatTile& out) const
{
    out.reset(area, 4);
    const PixelRect inside = intersection(area, {0, 0, width, height});
    if (isEmpty(inside))
        return;
    // Declared outside the loop because the rows are valid only as long as it lives.
    RegionHold region;
    const Rows rows = fetch(inside, region);
    if (!rows.base)
        return;
    for (int y = inside.y; y < inside.y + inside.height; ++y) {
        float* dst = out.row(y) + 4 * (inside.x - area.x);
        rowToRGBA(rows.row(y - inside.y), inside.width, dst);
        for (int x = 0; x < inside.width; ++x) {
            const float a = dst[4 * x + 3];
            // Premultiplied, as the renders above expect: a colour of 0.4 at alpha 0.5 is stored
            // as 0.2.
            for (int c = 0; c < 3; ++c)
                dst[4 * x + c] *= a;
        }
    }
}

}  // namespace detail

// ---- Image -----------------------------------------------------------------------

Image Image::fromVips(const vips::VImage& source)
{
    // Has to come before make, which already calls into libvips.
    ensureVipsStarted();
    if (!source.get_image())
        return {};
    return Image(detail::SourceNode::make(source));
}

Rect Image::extent() const { return node_ ? node_->extent : Rect{}; }

// Looks at this image's own node alone: when that is not a source node, the answer is false.
bool Image::sourceReadFailed() const
{
    const auto* source = dynamic_cast<const detail::SourceNode*>(node_.get());
    return source && source->readFailed.load(std::memory_order_relaxed);
}

// A transform of factor 1 without a shift, which only adds the clip.
Image Image::cropped(const Rect& rect) const
{
    if (!node_)
        return {};
    return Image(detail::TransformNode::compose(node_, 1, 0, 0, &rect));
}

// An infinite or NaN shift gives an empty image.
Image Image::translated(double dx, double dy) const
{
    if (!node_ || !std::isfinite(dx) || !std::isfinite(dy))
        return {};
    return Image(detail::TransformNode::compose(node_, 1, dx, dy, nullptr));
}

Image Image::scaled(double factor) const
{
    // A factor that is zero, negative, infinite or NaN gives an empty image.
    if (!node_ || !std::isfinite(factor) || !(factor > 0))
        return {};
    return Image(detail::TransformNode::compose(node_, factor, 0, 0, nullptr));
}

void Image::renderRGBA8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes, AlphaMode alpha) const
{
    if (detail::isEmpty(area) || !pixels)
        return;
    if (!node_) {
        // An empty rectangle to keep means that the whole area is cleared.
        detail::clearOutside(area, {}, pixels, rowBytes);
        return;
    }
    try {
        node_->renderRGBA8(area, pixels, rowBytes, alpha);
    } catch (...) {
        // Out of memory: transparent rather than a crash inside a libvips worker.
        detail::clearOutside(area, {}, pixels, rowBytes);
    }
}

void Image::renderSamples(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes,
                          SampleLayout layout) const
{
    if (detail::isEmpty(area) || !pixels)
        return;
    // An empty image is no failure: it gives zeros in the size of the layout's pixels.
    if (!node_) {
        detail::clearOutside(area, {}, pixels, rowBytes, layout.pixelBytes());
        return;
    }
    // An export's: a render that fails (memory ran out) fails the export, which must not
    // write a blank strip into the file as if it were the picture.
    node_->renderSamples(area, pixels, rowBytes, layout);
}

void Image::renderRGB8(const PixelRect& area, std::uint8_t* pixels, std::ptrdiff_t rowBytes) const
{
    if (detail::isEmpty(area) || !pixels)
        return;
    if (!node_) {
        detail::clearOutside(area, {}, pixels, rowBytes, 3);
        return;
    }
    try {
        node_->renderRGB8(area, pixels, rowBytes);
    } catch (...) {
        // Clears the strips already written too, so a failed render leaves no partial picture.
        detail::clearOutside(area, {}, pixels, rowBytes, 3);
    }
}

}  // namespace grel
