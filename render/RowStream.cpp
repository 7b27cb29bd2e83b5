#include "render/RowStream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace grel::detail {

namespace {

// Memory moves on in pieces of this many bytes (a multiple of the page size).
constexpr std::size_t piece = std::size_t(2) << 20;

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

RowStream::RowStream(vips::VImage image, std::size_t pixelBytes)
    : image_(std::move(image)), width_(image_.width()), height_(image_.height()),
      rowBytes_(pixelBytes * static_cast<std::size_t>(image_.width())), keptBehind_(rowsKeptBehind(width_))
{
    mapped_ = std::max<std::size_t>(1, rowBytes_ * static_cast<std::size_t>(height_));
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED)
        throw std::bad_alloc();
    rows_ = static_cast<std::uint8_t*>(at);
    thread_ = std::thread([this] { decode(); });
}

int RowStream::rowsKeptBehind(int width)
{
    // Two writer buffers, and room for the margins of neighbourhood steps.
    return 2 * writerBufferRows(width, std::max(1, vips_concurrency_get())) + 512;
}

RowStream::~RowStream()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::munmap(rows_, mapped_);
}

void RowStream::decode()
{
    try {
        std::optional<vips::VRegion> region;
        region.emplace(vips::VRegion::new_from_image(image_));
        for (int y = 0; y < height_; y += readRows) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stop_ || !streaming_ || y < furthestEnd_ + decodedAhead; });
                if (stop_)
                    break;
            }
            const VipsRect r{0, y, width_, std::min(readRows, height_ - y)};
            region->prepare(&r);
            VipsRegion* reg = region->get_region();
            for (int i = y; i < y + r.height; ++i)
                std::memcpy(rows_ + rowBytes_ * static_cast<std::size_t>(i), VIPS_REGION_ADDR(reg, 0, i), rowBytes_);
            {
                const std::lock_guard<std::mutex> hold(lock_);
                decoded_ = y + r.height;
            }
            changed_.notify_all();
        }
        region.reset();
    } catch (const vips::VError&) {
        vips_error_clear();
        {
            const std::lock_guard<std::mutex> hold(lock_);
            decodeFailed_ = true;
        }
        changed_.notify_all();
    }
    // libvips keeps buffers for each thread that has read pixels until it is told the
    // thread is done.
    vips_thread_shutdown();
}

const std::uint8_t* RowStream::acquire(int y, int count)
{
    if (y < 0 || count < 1 || y > height_ - count)
        return nullptr;
    std::unique_lock<std::mutex> hold(lock_);
    if (y < firstKept_) {
        refused_ = true;
        return nullptr;
    }
    held_.insert(y);
    furthestStart_ = std::max(furthestStart_, y);
    furthestEnd_ = std::max(furthestEnd_, y + count);
    changed_.notify_all();
    changed_.wait(hold, [&] { return stop_ || decodeFailed_ || decoded_ >= y + count; });
    if (decoded_ < y + count) {
        held_.erase(held_.find(y));
        refused_ = true;
        return nullptr;
    }
    return rows_ + rowBytes_ * static_cast<std::size_t>(y);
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
    if (limit <= firstKept_)
        return;
    firstKept_ = limit;
    const std::size_t end = rowBytes_ * static_cast<std::size_t>(firstKept_) / piece * piece;
    // The decoder may be writing the band after the rows it has finished; the pieces
    // beyond that have never been touched.
    const std::size_t written = rowBytes_ * static_cast<std::size_t>(std::min(height_, decoded_ + readRows));
    nextTarget_ = std::max(nextTarget_, (written + piece - 1) / piece * piece);
    for (; reused_ + piece <= end; reused_ += piece) {
        if (nextTarget_ + piece <= mapped_ &&
            ::mremap(rows_ + reused_, piece, piece, MREMAP_MAYMOVE | MREMAP_FIXED, rows_ + nextTarget_) !=
                MAP_FAILED) {
            nextTarget_ += piece;
            continue;
        }
        // Nothing ahead to take it: the memory goes back to the system.
        ::madvise(rows_ + reused_, piece, MADV_DONTNEED);
    }
}

}  // namespace grel::detail
