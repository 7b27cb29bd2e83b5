#include "render/RowStream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace grel::detail {

namespace {

// Memory is given back in pieces of this many bytes.
constexpr std::size_t givenBackPiece = std::size_t(2) << 20;

}  // namespace

RowStream::RowStream(vips::VImage image, std::size_t pixelBytes)
    : image_(std::move(image)), width_(image_.width()), height_(image_.height()),
      rowBytes_(pixelBytes * static_cast<std::size_t>(image_.width()))
{
    mapped_ = std::max<std::size_t>(1, rowBytes_ * static_cast<std::size_t>(height_));
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED)
        throw std::bad_alloc();
    rows_ = static_cast<std::uint8_t*>(at);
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
    int limit = std::min(decoded_, furthestStart_ - keptBehind);
    if (!held_.empty())
        limit = std::min(limit, *held_.begin());
    if (limit <= firstKept_)
        return;
    firstKept_ = limit;
    const std::size_t end = rowBytes_ * static_cast<std::size_t>(firstKept_) / givenBackPiece * givenBackPiece;
    if (end > givenBack_) {
        ::madvise(rows_ + givenBack_, end - givenBack_, MADV_DONTNEED);
        givenBack_ = end;
    }
}

}  // namespace grel::detail
