// Bytes as a JPEG file, its coefficients decoded by the engine's own entropy decoder on
// one thread and on several: whatever the pieces, the answer is the one-thread answer,
// and any answer is libjpeg's. The pixels of any answer: its thumbnail in one pass is
// its reduction resampled.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "FuzzSupport.h"
#include "render/JpegEntropy.h"
#include "render/JpegPixels.h"
#include "tests/files/LibjpegCoefficients.h"

namespace {

using grel::detail::JpegCoefficients;

// Coefficients and quantisation tables are compared exactly, with no tolerance, so a single
// differing value in one component makes two answers different.
bool same(const JpegCoefficients& a, const JpegCoefficients& b)
{
    // The component counts must agree before the loop below, which indexes `b` by the count of
    // `a`.
    if (a.width != b.width || a.height != b.height || a.storedAsRgb != b.storedAsRgb ||
        a.components.size() != b.components.size())
        return false;
    for (std::size_t c = 0; c < a.components.size(); ++c)
        if (a.components[c].coefficients != b.components[c].coefficients ||
            a.components[c].quantisation != b.components[c].quantisation)
            return false;
    return true;
}

// libjpeg's arrays hold only the blocks that carry picture: the others are left zero.
void clearPadding(JpegCoefficients& c)
{
    const int maxH = c.maxHorizontalSampling();
    const int maxV = c.maxVerticalSampling();
    for (grel::detail::JpegComponent& component : c.components) {
        // Coefficients stored for each block: 4 when 2 are kept a side, 64 when 8 are.
        const std::size_t kk = std::size_t(component.kept) * std::size_t(component.kept);
        // Both divisions round up: first to the component's own samples, then to blocks of 8. A
        // picture 17 wide with sampling 2 of 2 has (34 + 1) / 2 = 17 samples, so (17 + 7) / 8 = 3
        // blocks; if blocksWide is 4, block 3 is padding. With sampling 1 of 2 it has 9 samples
        // and 2 blocks.
        const int wide = ((c.width * component.horizontalSampling + maxH - 1) / maxH + 7) / 8;
        const int high = ((c.height * component.verticalSampling + maxV - 1) / maxV + 7) / 8;
        for (int by = 0; by < component.blocksHigh; ++by)
            for (int bx = 0; bx < component.blocksWide; ++bx)
                if (bx >= wide || by >= high)
                    std::fill_n(&component.coefficients[(std::size_t(by) * std::size_t(component.blocksWide) +
                                                         std::size_t(bx)) *
                                                        kk],
                                kk, std::int16_t(0));
    }
}

// The abort is what makes libFuzzer report the input and keep it.
void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkPixels(const JpegCoefficients& coefficients)
{
    const std::optional<grel::detail::InterleavedBytes> reduced = grel::detail::reducedJpegPixels(coefficients, 2);
    if (!reduced)
        return;
    // One pixel less than the reduction each way, but at least 1, so that the picture resampled is
    // narrower than the rows in memory. A reduction of 10 x 7 gives 9 x 6, and a thumbnail of 3 x
    // 3 is asked for.
    const int width = std::max(1, reduced->width - 1), height = std::max(1, reduced->height - 1);
    const auto size = grel::detail::ResampledSize::toSize(width, height, std::max(1, width / 3),
                                                          std::max(1, height / 2));
    std::vector<std::uint8_t> twoSteps(std::size_t(size.width) * size.height * reduced->bands);
    std::vector<std::uint8_t> onePass(twoSteps.size());
    // The row stride comes from the reduction's full width, not from the narrower `width`.
    grel::detail::resampledPixelsInto(reduced->bytes.data(), std::ptrdiff_t(reduced->width) * reduced->bands, width,
                                      height, reduced->bands, size, twoSteps.data(), 2);
    // The reduction has already succeeded here, so a refusal by the one-pass route counts as a
    // failure too.
    if (!grel::detail::reducedAndResampledJpegPixelsInto(coefficients, width, height, size, onePass.data(), 3) ||
        onePass != twoSteps)
        fail("the one-pass thumbnail is not the reduction resampled");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    grel::fuzz::endBeforeThreadIdsComeRound();
    const std::span<const std::uint8_t> bytes(data, size);
    for (const int kept : {2, 8}) {
        std::optional<JpegCoefficients> serial = grel::detail::decodeJpegCoefficients(bytes, kept, 1);
        // Decoding in pieces may give no answer where one thread does, but it may not give one
        // where one thread gives none.
        for (const int threads : {2, 3, 7}) {
            const std::optional<JpegCoefficients> parallel = grel::detail::decodeJpegCoefficients(bytes, kept, threads);
            if (parallel && (!serial || !same(*parallel, *serial)))
                fail("the pieces' answer is not the one-thread answer");
        }
        if (serial) {
            // This has to come before clearPadding, which changes `serial` in place: the pixels
            // are checked on the coefficients as decoded.
            checkPixels(*serial);
            const std::filesystem::path file = grel::fuzz::writtenFile("photo.jpg", data, size);
            const std::optional<JpegCoefficients> libjpeg = grel::testing::libjpegCoefficients(file, kept);
            if (!libjpeg)
                fail("coefficients where libjpeg warns or fails");
            clearPadding(*serial);
            if (!same(*serial, *libjpeg))
                fail("coefficients other than libjpeg's");
        }
    }
    return 0;
}
