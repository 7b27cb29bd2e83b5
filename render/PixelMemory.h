#pragma once

// Memory for pixels that a render writes in full: never zeroed, and large blocks mapped
// on their own in huge pages.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace grel {

namespace detail {

// Blocks from this size on are mapped on their own, in 2 MB pages where the system
// gives them: a 1:1 region's bitmap (35 MB) then costs some twenty page faults
// instead of nine thousand, and is given back to the system when it is freed (at
// once, or when memory is short, see mapPixelMemory).
// Smaller ones (a preview's 6.4 MB bitmap) come from the C library's heap, whose
// pages stay mapped from one preview to the next (the app maps blocks on their own
// from 8 MB up too).
inline constexpr std::size_t pixelMappingThreshold = std::size_t(8) << 20;

// Maps `bytes` (at least pixelMappingThreshold) aligned to 2 MB; throws std::bad_alloc.
// A block that was unmapped lately is handed out again where it is large enough: a new
// conversion's 1:1 region would otherwise have the system clear every page of its
// bitmap and codes afresh, which costs more than computing them. The blocks kept
// meanwhile are marked free to the system, which takes their pages back as it needs
// them; releaseKeptPixelMemory gives them back at once.
void* mapPixelMemory(std::size_t bytes);
void unmapPixelMemory(void* at, std::size_t bytes) noexcept;
void releaseKeptPixelMemory() noexcept;

// Buffers cut one after the other from blocks of huge pages, for the many bands of
// rows that an export's reduced copy and codes make as they go (some 8 500 small pages
// of a 4 MP export's, each a page fault that costs more than clearing the page): a
// block is given back once no buffer cut from it is held. The buffers are never
// returned singly; their holders reuse them.
class PixelBlocks {
public:
    // Room for `n` values of T, aligned to 64 bytes; throws std::bad_alloc.
    template <typename T>
    std::shared_ptr<T[]> take(std::size_t n)
    {
        if (n > std::size_t(-1) / 2 / sizeof(T))
            throw std::bad_alloc();
        unsigned char* at = nullptr;
        std::shared_ptr<unsigned char> block = cut(n * sizeof(T), at);
        // A count of its own (its holders are counted apart from the block's other
        // buffers'), which holds the block.
        return std::shared_ptr<T[]>(reinterpret_cast<T*>(at), [block = std::move(block)](T*) noexcept {});
    }

private:
    // `bytes` at `at`, cut from the block returned.
    std::shared_ptr<unsigned char> cut(std::size_t bytes, unsigned char*& at);

    std::mutex lock_;
    std::shared_ptr<unsigned char> block_;
    std::size_t length_ = 0;
    std::size_t used_ = 0;
};

}  // namespace detail

// An allocator whose elements start out as whatever the memory held (resize() leaves
// them unset; given values are stored as usual). Zeroing a bitmap before its render
// writes every byte would cost a pass over memory as long as the render's own writes.
template <typename T>
struct PixelAllocator {
    using value_type = T;

    PixelAllocator() = default;
    template <typename U>
    PixelAllocator(const PixelAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= detail::pixelMappingThreshold)
            return static_cast<T*>(detail::mapPixelMemory(bytes));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* at, std::size_t n) noexcept
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= detail::pixelMappingThreshold)
            detail::unmapPixelMemory(at, bytes);
        else
            std::allocator<T>().deallocate(at, n);
    }

    template <typename U>
    void construct(U* at) noexcept
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    friend bool operator==(const PixelAllocator&, const PixelAllocator<U>&) noexcept
    {
        return true;
    }
};

// Pixel buffers of a render: bytes of a bitmap, floats of a reduced copy.
template <typename T>
using PixelVector = std::vector<T, PixelAllocator<T>>;
using PixelBytes = PixelVector<unsigned char>;

}  // namespace grel
