#include "render/RowStream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace grel::detail {

namespace {

// Rows of one of libvips's disc-writer buffers for a picture `width` wide computed by
// `threads` threads (its vips_get_tile_size for full-width strips).
int writerBufferRows(int width, int threads)
{
    const int tileSize = 128;
    const int fatStrip = 16;
    int rows = tileSize * (1 + threads / std::max(1, width / tileSize)) * 2;
    rows = std::max(rows, fatStrip * threads * 2);
    return (rows + fatStrip - 1) / fatStrip * fatStrip;
}

}  // namespace

void RowStream::Unmap::operator()(std::uint8_t* band) const
{
    ::munmap(band, bytes);
}

RowStream::Band RowStream::newBand() const
{
    const std::size_t bytes = rowBytes_ * bandRows;
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED)
        throw std::bad_alloc();
    return Band(static_cast<std::uint8_t*>(at), Unmap{bytes});
}

int RowStream::rowsKeptBehind(int width)
{
    // Two writer buffers, and room for the margins of neighbourhood steps.
    return 2 * writerBufferRows(width, std::max(1, vips_concurrency_get())) + 512;
}

RowStream::RowStream(vips::VImage image, std::size_t pixelBytes)
    : image_(std::move(image)), width_(image_.width()), height_(image_.height()),
      rowBytes_(pixelBytes * static_cast<std::size_t>(image_.width())), keptBehind_(rowsKeptBehind(width_))
{
    bands_.resize(static_cast<std::size_t>((height_ + bandRows - 1) / bandRows));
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
    try {
        std::optional<vips::VRegion> region;
        region.emplace(vips::VRegion::new_from_image(image_));
        for (int y = 0; y < height_; y += bandRows) {
            Band band;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stop_ || !streaming_ || y < furthestEnd_ + decodedAhead; });
                if (stop_)
                    break;
                if (!spare_.empty()) {
                    band = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (!band)
                band = newBand();
            const int rows = std::min(bandRows, height_ - y);
            for (int part = 0; part < rows; part += readRows) {
                const VipsRect r{0, y + part, width_, std::min(readRows, rows - part)};
                region->prepare(&r);
                VipsRegion* reg = region->get_region();
                for (int i = part; i < part + r.height; ++i)
                    std::memcpy(band.get() + rowBytes_ * i, VIPS_REGION_ADDR(reg, 0, y + i), rowBytes_);
            }
            {
                const std::lock_guard<std::mutex> hold(lock_);
                bands_[static_cast<std::size_t>(y / bandRows)] = std::move(band);
                decoded_ = y + rows;
            }
            changed_.notify_all();
        }
        region.reset();
    } catch (const vips::VError&) {
        vips_error_clear();
        failDecoding();
    } catch (const std::bad_alloc&) {
        // No memory for another band: the readers are told, as for a decoder error.
        failDecoding();
    }
    // libvips keeps buffers for each thread that has read pixels until it is told the
    // thread is done.
    vips_thread_shutdown();
}

void RowStream::failDecoding()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        decodeFailed_ = true;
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

void RowStream::beginStreaming()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // The strips start again from the top.
        streaming_ = true;
        furthestStart_ = 0;
        furthestEnd_ = 0;
    }
    changed_.notify_all();
}

bool RowStream::failed() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return refused_ || decodeFailed_;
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
