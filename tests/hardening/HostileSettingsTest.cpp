// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "HardeningSupport.h"
#include "render/Export.h"
#include "render/Renderer.h"

namespace grel::hardening {
namespace {

// Sanitized builds are many times slower; they run a tenth of the records, which
// still reaches every kind of value in every field. GREL_FUZZ_RECORDS overrides both.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int defaultRecords = 1000;
#else
constexpr int defaultRecords = 10000;
#endif

int recordCount(int full)
{
    const char* text = std::getenv("GREL_FUZZ_RECORDS");
    const int records = text ? std::atoi(text) : defaultRecords;
    return std::max(1, int(std::llround(double(records) * full / 10000)));
}

// Records no slider can make: every field drawn on its own from the slider range, its
// ends, zeros, negatives, a thousand times the range, NaN and the infinities.
class HostileRecords {
public:
    explicit HostileRecords(std::uint64_t seed) : random_(seed) {}

    Adjustments next()
    {
        Adjustments record;
        for (const AdjustmentField& field : adjustmentFields)
            record.*field.member = value(field);
        return record;
    }

private:
    double value(const AdjustmentField& field)
    {
        const double span = field.maximum - field.minimum;
        std::uniform_real_distribution<double> unit(0, 1);
        switch (std::uniform_int_distribution<int>(0, 11)(random_)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return 0.0;
        case 4: return -0.0;
        case 5: return -span * 1000 * unit(random_);
        case 6: return field.maximum + span * 1000 * unit(random_);
        case 7: return field.minimum;
        case 8: return field.maximum;
        case 9: return std::numeric_limits<double>::denorm_min();
        case 10: return std::numeric_limits<double>::max();
        default: return field.minimum + span * unit(random_);
        }
    }

    std::mt19937_64 random_;
};

std::string describe(const Adjustments& record)
{
    std::ostringstream text;
    for (const AdjustmentField& field : adjustmentFields)
        text << field.name << '=' << record.*field.member << ' ';
    return text.str();
}

Image photo(int width, int height)
{
    return Image::fromVips(testing::gradient(width, height).copy_memory());
}

void expectPreview(const Image& source, const Adjustments& record, int width, int height)
{
    try {
        const std::optional<RenderResult> result = Renderer::renderPreview(source, record);
        ASSERT_TRUE(result) << describe(record);
        EXPECT_EQ(result->image.width(), width) << describe(record);
        EXPECT_EQ(result->image.height(), height) << describe(record);
        ASSERT_EQ(result->histogram.size(), 256u);
        for (double bin : result->histogram)
            ASSERT_TRUE(bin >= 0 && bin <= 1) << bin << " for " << describe(record);
    } catch (const std::exception& error) {
        FAIL() << "threw " << error.what() << " for " << describe(record);
    }
}

TEST(HostileSettings, PreviewsOfAnyRecordHaveTheSourcesSizeAndAFiniteHistogram)
{
    HostileRecords records(20261218);
    const Image small = photo(160, 100);
    const int count = recordCount(10000);
    for (int i = 0; i < count && !HasFatalFailure(); ++i)
        expectPreview(small, records.next(), 160, 100);
    const Image larger = photo(1200, 800);
    for (int i = 0, n = recordCount(300); i < n && !HasFatalFailure(); ++i)
        expectPreview(larger, records.next(), 1200, 800);
}

// The magnified view's road: converted, cropped to a rectangle, moved to the origin and
// scaled by the view's scale before it is rendered.
TEST(HostileSettings, RegionsOfAnyRecordHaveTheRequestedSize)
{
    struct Region {
        Rect rect;
        double scale;
        int width, height;
    };
    const Region regions[] = {
        {{0, 0, 400, 300}, 1, 400, 300},
        {{37, 21, 120, 80}, 1, 120, 80},
        {{100, 50, 200, 100}, 0.5, 100, 50},
        {{350, 250, 100, 100}, 0.37, 18, 18},  // the photo's corner: half of it lies outside
    };
    HostileRecords records(7);
    const Image source = photo(400, 300);
    const int count = recordCount(1000);
    for (int i = 0; i < count && !HasFatalFailure(); ++i) {
        const Adjustments record = records.next();
        const Region& region = regions[i % std::size(regions)];
        try {
            const Image picture = Renderer::applyAdjustments(source, record)
                                      .cropped(region.rect)
                                      .translated(-region.rect.x, -region.rect.y)
                                      .scaled(region.scale);
            const std::optional<RGBABitmap> bitmap = Renderer::renderBitmap(picture);
            ASSERT_TRUE(bitmap) << describe(record);
            const int width = std::min(region.width, int((400 - region.rect.x) * region.scale));
            const int height = std::min(region.height, int((300 - region.rect.y) * region.scale));
            EXPECT_EQ(bitmap->width, width) << describe(record);
            EXPECT_EQ(bitmap->height, height) << describe(record);
            EXPECT_EQ(bitmap->pixels.size(), std::size_t(width) * height * 4);
        } catch (const std::exception& error) {
            FAIL() << "threw " << error.what() << " for " << describe(record);
        }
    }
}

// The export's road: the file read again, converted at full resolution and written.
TEST(HostileSettings, ExportsOfAnyRecordWriteThePhotosSize)
{
    testing::TemporaryFolder folder;
    const fs::path photo = folder / "photo.png";
    testing::gradient(300, 200).pngsave(photo.c_str());
    HostileRecords records(99);
    for (int i = 0, n = recordCount(200); i < n; ++i) {
        const Adjustments record = records.next();
        const fs::path destination = folder / "converted.png";
        try {
            Renderer::exportImage(photo, record, destination, FileType::png);
            const vips::VImage written = testing::decoded(destination);
            EXPECT_EQ(written.width(), 300) << describe(record);
            EXPECT_EQ(written.height(), 200) << describe(record);
        } catch (const std::exception& error) {
            FAIL() << "threw " << error.what() << " for " << describe(record);
        }
    }
}

// Auto runs on the same records (it keeps only their mixer): any answer it gives is a
// pair of numbers the model can store.
TEST(HostileSettings, AutoLevelsOfAnyRecordAreNumbersOrNothing)
{
    HostileRecords records(11);
    const Image source = photo(160, 100);
    for (int i = 0, n = recordCount(1000); i < n; ++i) {
        const Adjustments record = records.next();
        try {
            const auto levels = Renderer::autoLevels(source, record, Renderer::autoClipFraction);
            if (levels) {
                EXPECT_TRUE(std::isfinite(levels->first)) << describe(record);
                EXPECT_TRUE(std::isfinite(levels->second)) << describe(record);
            }
        } catch (const std::exception& error) {
            FAIL() << "threw " << error.what() << " for " << describe(record);
        }
    }
}

}  // namespace
}  // namespace grel::hardening
