#include "render/PixelMemory.h"

#include <cstdint>

#include <sys/mman.h>

namespace grel::detail {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;

std::size_t mappedLength(std::size_t bytes) { return (bytes + hugePage - 1) / hugePage * hugePage; }

}  // namespace

void* mapPixelMemory(std::size_t bytes)
{
    const std::size_t length = mappedLength(bytes);
    if (length < bytes)
        throw std::bad_alloc();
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
    return reinterpret_cast<void*>(aligned);
}

void unmapPixelMemory(void* at, std::size_t bytes) noexcept { munmap(at, mappedLength(bytes)); }

}  // namespace grel::detail
