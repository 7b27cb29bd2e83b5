#include "render/RowStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "render/Vips.h"

namespace grel::detail {

namespace {

// Rows of one of libvips's disc-writer buffers for a picture `width` wide, computed as
// the writer sizes them (vips_get_tile_size of a picture of full-width strips, for the
// threads libvips runs now).
int writerBufferRows(int width)
{
    VipsImage* strips = vips_image_new();
    vips_image_init_fields(strips, std::max(1, width), 1, 1, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_B_W, 1, 1);
    vips_image_pipelinev(strips, VIPS_DEMAND_STYLE_FATSTRIP, nullptr);
    int tileWidth = 0, tileHeight = 0, lines = 0;
    vips_get_tile_size(strips, &tileWidth, &tileHeight, &lines);
    g_object_unref(strips);
    return lines;
}

// What a read-ahead image holds: the stream, and the source it was made from. The
// image is linked to its source for libvips's bookkeeping (which walks the linked images
// while it computes), so the source must not go before it.
struct ReadAhead {
    std::shared_ptr<RowStream> stream;
    vips::VImage source;
};

// libvips asks for a strip of the picture: its rows are copied from the stream.
int generateFromStream(VipsRegion* out, void*, void* held, void*, gboolean*)
{
    RowStream& stream = *static_cast<ReadAhead*>(held)->stream;
    const VipsRect& r = out->valid;
    thread_local std::vector<const std::uint8_t*> rows;
    if (!stream.acquire(r.top, r.height, rows)) {
        vips_error("readAheadImage", "%s", "the picture's rows could not be read");
        return -1;
    }
    const std::size_t pixelBytes = VIPS_IMAGE_SIZEOF_PEL(out->im);
    const std::size_t bytes = pixelBytes * static_cast<std::size_t>(r.width);
    for (int i = 0; i < r.height; ++i)
        std::memcpy(VIPS_REGION_ADDR(out, r.left, r.top + i), rows[static_cast<std::size_t>(i)] + pixelBytes * r.left,
                    bytes);
    stream.release(r.top);
    return 0;
}

void releaseReadAhead(VipsImage*, gpointer held)
{
    delete static_cast<ReadAhead*>(held);
}

// Rows read through a libvips region, `readRows` at a time: its decoders' pipelines
// reuse their buffers for strips of that height.
class VipsRows final : public RowReader {
public:
    explicit VipsRows(vips::VImage image) : image_(std::move(image)) {}

    bool read(int y, int count, std::uint8_t* const* rows) override
    {
        try {
            if (!region_)
                region_.emplace(vips::VRegion::new_from_image(image_));
            const std::size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(image_.get_image());
            for (int part = 0; part < count; part += RowStream::readRows) {
                const VipsRect r{0, y + part, image_.width(), std::min(RowStream::readRows, count - part)};
                region_->prepare(&r);
                VipsRegion* reg = region_->get_region();
                for (int i = 0; i < r.height; ++i)
                    std::memcpy(rows[part + i], VIPS_REGION_ADDR(reg, 0, r.top + i), rowBytes);
            }
            return true;
        } catch (const vips::VError&) {
            outOfMemory_ = saysOutOfMemory(vips_error_buffer());
            vips_error_clear();
            return false;
        }
    }

    bool ranOutOfMemory() const override { return outOfMemory_; }

private:
    vips::VImage image_;
    std::optional<vips::VRegion> region_;
    bool outOfMemory_ = false;
};

}  // namespace

vips::VImage readAheadImage(const vips::VImage& source, std::unique_ptr<RowReader> reader)
{
    // Never streaming: however far one of libvips's workers falls behind the others,
    // its rows are still there. They take what the decoded picture takes in memory.
    auto stream = std::make_shared<RowStream>(source, VIPS_IMAGE_SIZEOF_PEL(source.get_image()), std::move(reader));
    VipsImage* image = vips_image_new();
    // Fields and metadata (orientation, profile ...) as the source's.
    VipsImage* in[] = {source.get_image(), nullptr};
    vips_image_pipeline_array(image, VIPS_DEMAND_STYLE_FATSTRIP, in);
    auto* held = new ReadAhead{std::move(stream), source};
    g_signal_connect(image, "close", G_CALLBACK(releaseReadAhead), held);
    vips_image_generate(image, nullptr, generateFromStream, nullptr, held, nullptr);
    return vips::VImage(image);
}

RowStream::Band RowStream::newBand()
{
    return blocks_.take<std::uint8_t>(rowBytes_ * bandRows);
}

int RowStream::rowsDecodedAhead(std::size_t rowBytes)
{
    constexpr std::size_t leadBytes = std::size_t(16) << 20;
    return int(std::clamp<std::size_t>(leadBytes / std::max<std::size_t>(1, rowBytes), 256, 1024));
}

int RowStream::rowsKeptBehind(int width)
{
    // Two writer buffers, and a band of room.
    return 2 * writerBufferRows(width) + bandRows;
}

RowStream::RowStream(vips::VImage image, std::size_t pixelBytes, std::unique_ptr<RowReader> reader)
    : reader_(reader ? std::move(reader) : std::make_unique<VipsRows>(image)), width_(image.width()),
      height_(image.height()), rowBytes_(pixelBytes * static_cast<std::size_t>(image.width())),
      decodedAhead_(rowsDecodedAhead(rowBytes_)),
      keptBehind_(rowsKeptBehind(width_))
{
    bands_.resize(static_cast<std::size_t>((height_ + bandRows - 1) / bandRows));
    // Room for every band among the spares: recycling, which releases do (a render's
    // hold let go in its destructor, perhaps while memory has run out), then needs none.
    spare_.reserve(bands_.size());
    thread_ = std::thread([this] { decode(); });
}

RowStream::~RowStream()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void RowStream::decode()
{
    std::vector<std::uint8_t*> rows(bandRows);
    for (int y = 0; y < height_; y += bandRows) {
        Band band;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return stop_ || !streaming_ || y < furthestEnd_ + decodedAhead_; });
            if (stop_)
                break;
            if (!spare_.empty()) {
                band = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        const int count = std::min(bandRows, height_ - y);
        try {
            if (!band)
                band = newBand();
        } catch (const std::bad_alloc&) {
            // No memory for another band: the readers are told, as for a decoder error.
            failDecoding(true);
            break;
        }
        for (int i = 0; i < count; ++i)
            rows[static_cast<std::size_t>(i)] = band.get() + rowBytes_ * static_cast<std::size_t>(i);
        if (!reader_->read(y, count, rows.data())) {
            failDecoding(reader_->ranOutOfMemory());
            break;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            bands_[static_cast<std::size_t>(y / bandRows)] = std::move(band);
            decoded_ = y + count;
        }
        changed_.notify_all();
    }
    // The reader's buffers go with this thread; libvips keeps buffers for each thread
    // that has read pixels until it is told the thread is done.
    reader_.reset();
    vips_thread_shutdown();
}

void RowStream::failDecoding(bool outOfMemory)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        decodeFailed_ = true;
        outOfMemory_ = outOfMemory;
    }
    changed_.notify_all();
}

bool RowStream::acquire(int y, int count, std::vector<const std::uint8_t*>& rows)
{
    rows.clear();
    if (y < 0 || count < 1 || y + count > height_)
        return false;
    std::unique_lock<std::mutex> hold(lock_);
    if (y < firstKept_) {
        refused_ = true;
        return false;
    }
    held_.insert(y);
    furthestStart_ = std::max(furthestStart_, y);
    furthestEnd_ = std::max(furthestEnd_, y + count);
    changed_.notify_all();
    changed_.wait(hold, [&] { return stop_ || decodeFailed_ || decoded_ >= y + count; });
    if (decoded_ < y + count) {
        held_.erase(held_.find(y));
        refused_ = true;
        return false;
    }
    rows.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int row = y + i;
        rows[static_cast<std::size_t>(i)] =
            bands_[static_cast<std::size_t>(row / bandRows)].get() + rowBytes_ * static_cast<std::size_t>(row % bandRows);
    }
    return true;
}

void RowStream::release(int y)
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (const auto at = held_.find(y); at != held_.end())
        held_.erase(at);
    recycle();
}

void RowStream::beginStreaming(int readsAhead)
{
    streamKeeping(rowsKeptBehind(width_) + std::max(0, readsAhead));
}

void RowStream::beginSingleReader()
{
    streamKeeping(0);
}

void RowStream::streamKeeping(int keptBehind)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        keptBehind_ = keptBehind;
        // The reads start again from the top.
        streaming_ = true;
        furthestStart_ = 0;
        furthestEnd_ = 0;
    }
    changed_.notify_all();
}

void RowStream::refuse()
{
    const std::lock_guard<std::mutex> hold(lock_);
    refused_ = true;
}

bool RowStream::failed() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return refused_ || decodeFailed_;
}

bool RowStream::ranOutOfMemory() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return outOfMemory_;
}

void RowStream::recycle()
{
    if (!streaming_)
        return;
    int limit = std::min(decoded_, furthestStart_ - keptBehind_);
    if (!held_.empty())
        limit = std::min(limit, *held_.begin());
    while (firstKept_ + bandRows <= limit) {
        auto& band = bands_[static_cast<std::size_t>(firstKept_ / bandRows)];
        if (band)
            spare_.push_back(std::move(band));
        firstKept_ += bandRows;
    }
}

}  // namespace grel::detail
