// Renders while the allocator fails: the engine's vectorised kernels allocate their
// working rows, read the source and build the wide blurs' reduced copy, and a failed
// allocation anywhere in them must reach the render's caller as std::bad_alloc, with
// every clean-up on the way done, so that the next render is whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "RenderTestSupport.h"
#include "render/Renderer.h"

namespace {

// The allocation, counted from 1 across every thread, that fails; 0 for none.
std::atomic<long> failingAllocation{0};
std::atomic<long> allocations{0};

void* allocate(std::size_t bytes)
{
    const long failing = failingAllocation.load(std::memory_order_relaxed);
    if (failing > 0 && allocations.fetch_add(1, std::memory_order_relaxed) + 1 == failing)
        throw std::bad_alloc();
    if (void* p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

// Makes the n-th allocation from here on fail while it lives.
struct FailingAllocation {
    explicit FailingAllocation(long n)
    {
        allocations = 0;
        failingAllocation = n;
    }
    ~FailingAllocation() { failingAllocation = 0; }
};

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace grel {
namespace {

TEST(AllocationFailures, AFailedAllocationFailsTheRenderAndTheNextRenderIsWhole)
{
    // The whole picture as a preview renders it (which gives nothing when it fails), and
    // a rectangle as a tile of the magnified view asks for it (left transparent); with
    // every step, on a photo wide enough for the wide blurs to read a reduced copy, and
    // with a tone curve alone. Each failing render starts on a thread of its own, so
    // that the buffers a thread keeps from one render to the next are made in it.
    const PixelRect area{200, 30, 900, 100};
    struct Render {
        const char* name;
        // Renders `image` with its n-th allocation failing (none for 0).
        std::function<std::vector<std::uint8_t>(const Image& image, long n)> run;
    };
    const auto whole = [](const Image& image, long n) {
        std::optional<RGBABitmap> bitmap;
        {
            const FailingAllocation failing(n);
            bitmap = Renderer::renderBitmap(image);
        }
        return bitmap ? std::vector<std::uint8_t>(bitmap->pixels.begin(), bitmap->pixels.end())
                      : std::vector<std::uint8_t>{};
    };
    const auto tile = [&](const Image& image, long n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(area.width) * area.height * 4, 0xAB);
        const FailingAllocation failing(n);
        image.renderRGBA8(area, bytes.data(), std::ptrdiff_t(area.width) * 4, AlphaMode::premultiplied);
        return bytes;
    };
    Adjustments toneOnly;
    toneOnly.midtones = 0.3;
    struct Record {
        const char* name;
        Adjustments adjustments;
    };
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer makes the hundreds of renders take longer than a test may: the renders' "
                    "threads are checked by the other render tests";
#endif
#if defined(__SANITIZE_ADDRESS__)
    const long stride = 3;  // the sanitized renders are some twenty times slower
#else
    const long stride = 1;
#endif
    const Image photo = Image::fromVips(test::texturedPhoto(1600, 160));
    for (const Record& record : {Record{"every step", test::everyStep()}, Record{"tone curve", toneOnly}})
        for (const Render& render : {Render{"whole", whole}, Render{"tile", tile}}) {
            SCOPED_TRACE(std::string(record.name) + ", " + render.name);
            const std::vector<std::uint8_t> expected =
                render.run(Renderer::applyAdjustments(photo, record.adjustments), 0);
            ASSERT_FALSE(expected.empty());
            int failed = 0;
            // Every one of the first allocations a render makes, then every seventh, until
            // the render makes no more.
            for (long n = 1; n < 1000; n += n < 120 ? stride : 7 * stride) {
                SCOPED_TRACE(n);
                const Image converted = Renderer::applyAdjustments(photo, record.adjustments);
                std::vector<std::uint8_t> rendered;
                std::thread([&] { rendered = render.run(converted, n); }).join();
                const bool reachedTheFailure = allocations >= n;
                if (std::all_of(rendered.begin(), rendered.end(), [](std::uint8_t byte) { return byte == 0; }))
                    ++failed;
                else
                    EXPECT_TRUE(rendered == expected) << "a render that went on gave other pixels";
                EXPECT_TRUE(render.run(converted, 0) == expected) << "the render after a failed one differs";
                if (!reachedTheFailure)
                    break;
            }
            EXPECT_GT(failed, 0);
        }
}

}  // namespace
}  // namespace grel
