// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fstream>

#include "HardeningSupport.h"
#include "ModelTestSupport.h"
#include "model/ChangeHooks.h"
#include "render/Export.h"
#include "render/Loading.h"

namespace grel::hardening {
namespace {

using test::processEventsUntil;

class HostileInputTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        model.reset();
        drainBackgroundWork();
    }

    std::unique_ptr<GrelModel> model;
};

// Panorama strips and scan lines: the JPEG decoder's reductions round each side down,
// and libvips ends the process on a side of no pixels. Every reduced copy (the preview,
// the wide blurs' low-resolution copy, a region below 1:1) keeps at least one pixel.
TEST_F(HostileInputTest, ThinJpegsOpenRenderAutoZoomAndExport)
{
    struct Shape {
        int width, height;
    };
    const Shape shapes[] = {{3200, 1}, {6400, 3}, {12800, 7}, {1, 3200}};
    testing::TemporaryFolder folder;
    model = std::make_unique<GrelModel>();
    GrelChangeHooks hooks(model.get());
    model->setViewportSize({800, 600});
    Adjustments record;
    record.clarity = 0.6;
    record.hdrAmount = 0.5;
    model->setAdjustments(record);
    for (const Shape& shape : shapes) {
        const std::string name = std::to_string(shape.width) + "x" + std::to_string(shape.height) + ".jpg";
        SCOPED_TRACE(name);
        const fs::path photo = folder / name;
        testing::gradient(shape.width, shape.height).jpegsave(photo.c_str());

        ASSERT_TRUE(loadAndWaitForPreview(*model, photo));
        EXPECT_EQ(model->fullSize(), (Size{double(shape.width), double(shape.height)}));
        EXPECT_GE(model->previewImage()->width(), 1);
        EXPECT_GE(model->previewImage()->height(), 1);

        int autoWrites = 0;
        const QMetaObject::Connection counting =
            QObject::connect(model.get(), &GrelModel::adjustmentsChanged, [&] { ++autoWrites; });
        model->applyAutoLevels();
        ASSERT_TRUE(processEventsUntil([&] { return autoWrites > 0; }));
        QObject::disconnect(counting);

        // Half way to 1:1 the region is rendered reduced; at 1:1 it is the photo's pixels.
        for (double zoom : {0.5, 1.0}) {
            model->setZoomLevel(zoom);
            ASSERT_TRUE(processEventsUntil([&] { return model->regionImage().has_value(); })) << zoom;
            EXPECT_GE(model->regionImage()->width(), 1);
            EXPECT_GE(model->regionImage()->height(), 1);
            model->setZoomLevel(0);
        }

        for (int format = 0; format < 3; ++format) {
            const fs::path destination = folder / (name + ".out" + std::to_string(format));
            model->setSavePanelFactory(confirmingPanels(destination, format));
            model->startExport();
            ASSERT_TRUE(waitForExportToEnd(*model));
            EXPECT_FALSE(model->errorMessage()) << model->errorMessage()->toStdString();
            const vips::VImage written = testing::decoded(destination);
            EXPECT_EQ(written.width(), shape.width);
            EXPECT_EQ(written.height(), shape.height);
        }
    }
}

// A batch with thin photos among others: every one is converted, with the settings that
// reach for the reduced copies.
TEST_F(HostileInputTest, TheConverterConvertsThinJpegsWithAutoClarityAndHdr)
{
    testing::TemporaryFolder folder;
    testing::TemporaryFolder out;
    std::vector<std::string> arguments{"--auto", "--set", "clarity=-0.5", "--set", "hdrAmount=0.5", "-f", "png",
                                       "-o", out.path().string()};
    for (const char* name : {"3200x1", "6400x3", "12800x7", "1x3200"}) {
        const fs::path photo = folder / (std::string(name) + ".jpg");
        const int width = std::stoi(name), height = std::stoi(std::strchr(name, 'x') + 1);
        testing::gradient(width, height).jpegsave(photo.c_str());
        arguments.push_back(photo.string());
    }
    const ProcessOutcome run = runConverter(arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.signal, 0) << run.errorOutput;
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(out.names(),
              (std::vector<std::string>{"12800x7-grel.png", "1x3200-grel.png", "3200x1-grel.png", "6400x3-grel.png"}));
}

// A float PFM file is mapped as it lies on disk, its rows right after a header of any
// length (13 bytes here): the floats are read wherever they lie (the sanitizer build
// checks the alignment of every read), and give the grey of their mixer.
TEST_F(HostileInputTest, FloatsAtAnyByteOffsetAreReadAsStored)
{
    testing::TemporaryFolder folder;
    const fs::path photo = folder / "linear.pfm";
    const int width = 67, height = 5;
    std::string bytes = "PF\n67 5\n-1.0\n";
    for (int i = 0; i < width * height; ++i)
        for (float component : {0.2f, 0.5f, 0.8f})
            bytes.append(reinterpret_cast<const char*>(&component), sizeof component);
    std::ofstream(photo, std::ios::binary) << bytes;

    const std::optional<Image> full = Renderer::loadFullSource(photo);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->extent().width, width);
    const std::uint8_t grey = 113;  // 0.3 x 0.2 + 0.59 x 0.5 + 0.11 x 0.8 = 0.443
    const std::vector<std::uint8_t> rendered = testing::rendered(Renderer::applyAdjustments(*full, Adjustments{}));
    for (std::size_t i = 0; i < rendered.size(); ++i)
        ASSERT_EQ(rendered[i], i % 4 == 3 ? 255 : grey) << i;

    Renderer::exportImage(photo, Adjustments{}, folder / "out.png", FileType::png);
    EXPECT_EQ(testing::pixel(testing::decoded(folder / "out.png"), 66, 4), (std::vector<double>{113, 113, 113, 255}));
}

// libvips reads a float RGB TIFF as linear light; its thumbnail, the preview, shows it
// in sRGB. The magnified view and the export show the same values (0.431 stored is 175
// on screen, not 110).
TEST_F(HostileInputTest, FloatTiffsExportAndZoomToWhatThePreviewShows)
{
    testing::TemporaryFolder folder;
    const fs::path photo = folder / "linear.tif";
    const int width = 96, height = 16;
    const vips::VImage xy = vips::VImage::xyz(width, height);
    const vips::VImage ramp = xy[0] / double(width - 1);
    vips::VImage::bandjoin(std::vector<vips::VImage>{ramp, ramp * 0 + 0.431, (1 - ramp) * 0.5})
        .cast(VIPS_FORMAT_FLOAT)
        .tiffsave(photo.c_str());
    ASSERT_EQ(vips::VImage::new_from_file(photo.c_str()).interpretation(), VIPS_INTERPRETATION_scRGB);

    Adjustments green;  // only the stored 0.431 counts
    green.red = 0;
    green.green = 1;
    green.blue = 0;
    const std::optional<Image> thumbnail = Renderer::loadThumbnail(photo, Renderer::previewMaxPixelSize);
    ASSERT_TRUE(thumbnail);
    const std::optional<RenderResult> preview = Renderer::renderPreview(*thumbnail, green);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->image.bytes()[0], 175);

    const std::optional<Image> full = Renderer::loadFullSource(photo);
    ASSERT_TRUE(full);
    const std::optional<BitmapImage> region = renderRegion(*full, green, {0, 0, double(width), double(height)}, 1);
    ASSERT_TRUE(region);
    Renderer::exportImage(photo, green, folder / "out.png", FileType::png);
    const std::vector<std::uint8_t> exported = testing::bytesOf(testing::decoded(folder / "out.png"));

    // The whole ramp, too, within the rounding of 8 and 16 bits.
    Adjustments plain;
    const std::optional<RenderResult> plainPreview = Renderer::renderPreview(*thumbnail, plain);
    const std::optional<BitmapImage> plainRegion =
        renderRegion(*full, plain, {0, 0, double(width), double(height)}, 1);
    ASSERT_TRUE(plainPreview && plainRegion);
    const std::size_t bytes = std::size_t(width) * height * 4;
    ASSERT_EQ(exported.size(), bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        ASSERT_EQ(region->bytes()[i], preview->image.bytes()[i]) << i;
        ASSERT_EQ(exported[i], preview->image.bytes()[i]) << i;
        ASSERT_NEAR(plainRegion->bytes()[i], plainPreview->image.bytes()[i], 1) << i;
    }
}

// A FIFO blocks whoever opens it until a writer comes; /dev/zero never ends. Neither is
// a photo, and neither may hold up the caller: both are refused before they are opened.
TEST_F(HostileInputTest, OnlyRegularFilesAreOpened)
{
    testing::TemporaryFolder folder;
    const fs::path fifo = folder / "waiting.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& file : {fifo, fs::path("/dev/zero")}) {
        SCOPED_TRACE(file.string());
        // On a thread of its own, so that a load that hangs fails the test instead of
        // stopping it.
        auto refused = std::async(std::launch::async, [&] {
            const bool thumbnail = Renderer::loadThumbnail(file, Renderer::previewMaxPixelSize).has_value();
            const bool full = Renderer::loadFullSource(file).has_value();
            try {
                Renderer::exportImage(file, Adjustments{}, folder / "out.png", FileType::png);
                return false;
            } catch (const ExportError& error) {
                return !thumbnail && !full && error.errorCase() == ExportError::unreadableSource;
            }
        });
        if (refused.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the load is still waiting";
            std::_Exit(1);
        }
        EXPECT_TRUE(refused.get());
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"waiting.jpg"});

    model = std::make_unique<GrelModel>();
    ASSERT_TRUE(test::loadAndWait(*model, fifo));
    EXPECT_EQ(model->errorMessage(), loadFailure("waiting.jpg"));
}

// A vector picture is drawn at the size it declares, from a few bytes: up to a large
// print's worth of pixels it opens at that size; above that it is refused like a file
// that is no picture, before anything is drawn.
TEST_F(HostileInputTest, VectorPicturesHaveACeilingOfTheirOwn)
{
    testing::TemporaryFolder folder;
    const auto svg = [&](const std::string& name, int width, int height) {
        const fs::path file = folder / name;
        testing::writeText(file, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                                     "\" height=\"" + std::to_string(height) + "\"><rect width=\"100%\" height=\"50%\" "
                                     "fill=\"#c84\"/><circle cx=\"50%\" cy=\"50%\" r=\"20%\" fill=\"#48c\"/></svg>\n");
        return file;
    };
    const auto pdf = [&](const std::string& name, int width, int height) {
        const fs::path file = folder / name;
        testing::writeText(file, "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                 "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                                 "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 " +
                                     std::to_string(width) + " " + std::to_string(height) +
                                     "]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
        return file;
    };
    for (const fs::path& claim : {svg("huge.svg", 30000, 30000), pdf("huge.pdf", 14000, 14000)}) {
        SCOPED_TRACE(claim.filename().string());
        ASSERT_FALSE(Renderer::loadThumbnail(claim, Renderer::previewMaxPixelSize));
        ASSERT_FALSE(Renderer::loadFullSource(claim));
        EXPECT_THROW(Renderer::exportImage(claim, Adjustments{}, folder / "out.png", FileType::png), ExportError);
        EXPECT_FALSE(fs::exists(folder / "out.png"));
    }

    struct Size {
        int width, height;
    };
    for (const auto& [file, size] : {std::pair{svg("poster.svg", 3000, 2000), Size{3000, 2000}},
                                     std::pair{pdf("page.pdf", 595, 842), Size{595, 842}}}) {
        SCOPED_TRACE(file.filename().string());
        const std::optional<Image> full = Renderer::loadFullSource(file);
        ASSERT_TRUE(full);
        EXPECT_EQ(full->extent().width, size.width);
        EXPECT_EQ(full->extent().height, size.height);
        const fs::path out = folder / (file.filename().string() + ".png");
        Renderer::exportImage(file, Adjustments{}, out, FileType::png);
        EXPECT_EQ(testing::decoded(out).width(), size.width);
    }
}

}  // namespace
}  // namespace grel::hardening
