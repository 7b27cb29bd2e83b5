#include "render/PixelMemory.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace grel::detail {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;

// The address sanitizer knows nothing of memory mapped here: its bytes past what a
// holder asked for, its kept blocks and the gaps between PixelBlocks' buffers are
// marked for it as not to be touched, and everything is unmarked before it is unmapped
// (another mapping may come to lie there).
#if defined(__SANITIZE_ADDRESS__)
void markUntouchable(void* at, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(at, bytes); }
void markUsable(void* at, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(at, bytes); }
constexpr std::size_t gapBetweenBuffers = 64;
#else
void markUntouchable(void*, std::size_t) {}
void markUsable(void*, std::size_t) {}
constexpr std::size_t gapBetweenBuffers = 0;
#endif

void unmap(void* at, std::size_t length)
{
    markUsable(at, length);
    munmap(at, length);
}

std::size_t mappedLength(std::size_t bytes) { return (bytes + hugePage - 1) / hugePage * hugePage; }

// Unmapped blocks kept for reuse, oldest first: as many as a region's render and the
// conversion before it free (bitmap, codes), within a bound on their bytes.
struct Block {
    void* at;
    std::size_t length;
};
constexpr std::size_t keptBlocks = 4;
constexpr std::size_t keptBytes = std::size_t(128) << 20;
std::mutex keptLock;
// Never destroyed, as frees may come at exit; its room made at once, so that a free
// never allocates.
std::vector<Block>& kept()
{
    static auto* blocks = [] {
        auto* made = new std::vector<Block>();
        made->reserve(keptBlocks + 1);
        return made;
    }();
    return *blocks;
}

// The smallest kept block of `length` bytes or more, cut to `length`; nullptr if none.
void* reuseKept(std::size_t length)
{
    const std::lock_guard<std::mutex> hold(keptLock);
    std::vector<Block>& blocks = kept();
    auto best = blocks.end();
    for (auto it = blocks.begin(); it != blocks.end(); ++it)
        if (it->length >= length && (best == blocks.end() || it->length < best->length))
            best = it;
    if (best == blocks.end())
        return nullptr;
    const Block block = *best;
    blocks.erase(best);
    if (block.length > length)
        unmap(static_cast<char*>(block.at) + length, block.length - length);
    return block.at;
}

}  // namespace

void* mapPixelMemory(std::size_t bytes)
{
    const std::size_t length = mappedLength(bytes);
    if (length < bytes)
        throw std::bad_alloc();
    if (void* reused = reuseKept(length)) {
        markUsable(reused, bytes);
        return reused;
    }
    // One huge page more than needed, so that an aligned run of `length` bytes lies
    // inside; the ends outside it are given back at once.
    void* p = mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start)
        munmap(p, aligned - start);
    const std::uintptr_t end = start + length + hugePage;
    if (end > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Only a hint: without huge pages the block works the same, in small pages.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    markUntouchable(reinterpret_cast<char*>(aligned) + bytes, length - bytes);
    return reinterpret_cast<void*>(aligned);
}

void unmapPixelMemory(void* at, std::size_t bytes) noexcept
{
    const std::size_t length = mappedLength(bytes);
    if (length > keptBytes) {
        unmap(at, length);
        return;
    }
    // Free to the system: its pages are taken back when memory is short, and those
    // left are written again without a fault or a clearing.
    madvise(at, length, MADV_FREE);
    markUntouchable(at, length);
    const std::lock_guard<std::mutex> hold(keptLock);
    std::vector<Block>& blocks = kept();
    blocks.push_back({at, length});
    std::size_t total = 0;
    for (const Block& block : blocks)
        total += block.length;
    while (blocks.size() > keptBlocks || total > keptBytes) {
        total -= blocks.front().length;
        unmap(blocks.front().at, blocks.front().length);
        blocks.erase(blocks.begin());
    }
}

// PixelBlocks' blocks: of their huge pages, only those a buffer is cut from are ever
// faulted in, so a long block wastes no more than a short one at its end, and fewer
// buffers' worth at the ends of the blocks before.
constexpr std::size_t blockBytes = std::size_t(32) << 20;

std::shared_ptr<unsigned char> PixelBlocks::cut(std::size_t bytes, unsigned char*& at)
{
    const std::size_t aligned = (bytes + gapBetweenBuffers + 63) / 64 * 64;
    const std::lock_guard<std::mutex> hold(lock_);
    if (!block_ || length_ - used_ < aligned) {
        const std::size_t length = mappedLength(std::max(aligned, blockBytes));
        // Given straight back to the system, not kept for reuse: the huge pages of a kept
        // block, marked free, still counted in the process's memory, and the system
        // splits them (a batch of four exports, -j 4 on two cores: 1.49 -> 1.36 s of
        // processor time, peak 193 -> 183 MB).
        block_ = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(mapPixelMemory(length)),
                                                [length](unsigned char* p) { unmap(p, length); });
        length_ = length;
        used_ = 0;
        markUntouchable(block_.get(), length);
    }
    at = block_.get() + used_;
    used_ += aligned;
    markUsable(at, bytes);
    return block_;
}

void releaseKeptPixelMemory() noexcept
{
    const std::lock_guard<std::mutex> hold(keptLock);
    for (const Block& block : kept())
        unmap(block.at, block.length);
    kept().clear();
}

}  // namespace grel::detail
