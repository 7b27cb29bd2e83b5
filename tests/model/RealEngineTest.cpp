// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <atomic>
#include <fstream>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "model/GrelModel.h"
#include "render/Loading.h"

namespace grel {
namespace {

using test::Gate;
using test::loadAndWait;
using test::processEventsUntil;
using test::ScriptedPanel;

// A settings record that exercises every neighbourhood and position-dependent step.
Adjustments busyLook()
{
    Adjustments a;
    // The three channel weights add up to 1.
    a.red = 0.5;
    a.green = 0.4;
    a.blue = 0.1;
    a.contrast = 1.2;
    a.clarity = 0.4;
    a.vignette = 0.6;
    a.grainAmount = 0.4;
    a.hdrAmount = 0.5;
    a.hdrRadius = 0.3;
    return a;
}

// Real photos written by the test: a colour pattern with gradients in every channel.
class RealEngineTest : public testing::Test {
protected:
    // Writes a photo and a text file that no decoder accepts. The assertion on the folder comes
    // first, because both paths lie inside it.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // xyz makes a two-band image whose pixels hold their own coordinates: band 0 is x and band
        // 1 is y, counted from the top left.
        const vips::VImage xy = vips::VImage::xyz(width, height);
        const vips::VImage x = xy[0], y = xy[1];
        // Red rises from left to right, green from top to bottom, and blue repeats along the
        // diagonals. At (150, 100) that gives 150 * 255 / 192 = 199, 100 * 255 / 128 = 199 and 750
        // % 256 = 238, with fractions cut off by the cast. A mirrored or shifted picture therefore
        // shows in the values.
        const vips::VImage pattern = (x * (255.0 / width))
                                         .bandjoin(y * (255.0 / height))
                                         .bandjoin(((x + y) * 3) % 256)
                                         .cast(VIPS_FORMAT_UCHAR);
        pattern.write_to_file(photo.c_str());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(notes) << "not an image\n";
    }
    // The order matters: the model goes first, then the pool threads finish, then the events they
    // posted are delivered. Work left running could still be reading from the folder when it is
    // removed, and a leftover event would reach the next test.
    void TearDown() override
    {
        model.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    }

    static vips::VImage decoded(const std::filesystem::path& file)
    {
        return vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("access", "sequential"));
    }
    // Both images go to a signed 32-bit format first, so a difference of either sign is held
    // exactly. The maximum runs over all pixels and bands; 0 means identical.
    static double largestDifference(const vips::VImage& a, const vips::VImage& b)
    {
        return (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max();
    }

    // Small, so that the conversion's neighbourhood steps stay quick under ThreadSanitizer.
    static constexpr int width = 192;
    static constexpr int height = 128;
    // Must stay ahead of the two paths, whose initialisers ask it for its location. Members are
    // destroyed in reverse order, so the folder is removed after the model.
    QTemporaryDir folder;
    std::filesystem::path photo = std::filesystem::path(folder.path().toStdString()) / "photo.png";
    std::filesystem::path notes = std::filesystem::path(folder.path().toStdString()) / "notes.txt";
    std::unique_ptr<GrelModel> model;
};

// Converting a part must give the same bytes as cutting that part out of the whole. This holds
// only if position-dependent steps use the photo's coordinates and neighbourhood steps read beyond
// the rectangle; otherwise the rows near its edge would differ.
TEST_F(RealEngineTest, TheRegionEqualsTheSameRectangleOfAFullRender)
{
    const std::optional<Image> source = Renderer::loadFullSource(photo);
    ASSERT_TRUE(source);
    const std::optional<RGBABitmap> full = Renderer::renderBitmap(Renderer::applyAdjustments(*source, busyLook()));
    ASSERT_TRUE(full);
    ASSERT_EQ(full->width, width);

    // Top-down (30, 20, 100, 64), given bottom-up as the model asks for it.
    const int left = 30, top = 20, w = 100, h = 64;
    // The bottom edge is 128 - 20 - 64 = 44 pixels above the bottom of the photo, so the request
    // is {30, 44, 100, 64}.
    const std::optional<BitmapImage> region = renderRegion(*source, busyLook(), {left, double(height - top - h), w, h}, 1.0);
    ASSERT_TRUE(region);
    ASSERT_EQ(region->width(), w);
    ASSERT_EQ(region->height(), h);
    int differing = 0;
    for (int row = 0; row < h; ++row) {
        // The full render has no padding between rows, so the first row starts at (20 * 192 + 30)
        // * 4 = 15480 bytes. The region states its own row length, which the next line uses.
        const std::uint8_t* expected = full->pixels.data() + (std::size_t(top + row) * width + left) * 4;
        const std::uint8_t* actual = region->bytes() + std::size_t(row) * region->bytesPerRow();
        // Adds 1 for a row with at least one differing byte. Counting rows keeps the message short
        // and hints whether an edge or the whole region is wrong.
        differing += !std::equal(actual, actual + w * 4, expected);
    }
    EXPECT_EQ(differing, 0) << "rows of the region that differ from the full render";
}

TEST_F(RealEngineTest, TheEnginesRegionsFollowTheRecordAndThePhotoWhileKeepingTheirConversion)
{
    // The engine keeps the last region's conversion for the next one: every region must
    // still be the one a fresh conversion gives, whatever changed between them.
    const std::filesystem::path turned = std::filesystem::path(folder.path().toStdString()) / "turned.png";
    // Half a turn keeps the size at 192 x 128 and changes the pixels, so the two photos cannot be
    // told apart by their dimensions.
    decoded(photo).rot180().write_to_file(turned.c_str());
    const std::optional<Image> first = Renderer::loadFullSource(photo);
    const std::optional<Image> second = Renderer::loadFullSource(turned);
    ASSERT_TRUE(first && second);
    const GrelEngine engine = GrelEngine::standard();
    // A missing image on either side counts as different, so two failed renders do not pass as
    // equal. Rows are compared one by one because the two images may have different row lengths.
    auto same = [](const std::optional<BitmapImage>& a, const std::optional<BitmapImage>& b) {
        if (!a || !b || a->width() != b->width() || a->height() != b->height())
            return false;
        for (int row = 0; row < a->height(); ++row)
            if (!std::equal(a->bytes() + std::size_t(row) * a->bytesPerRow(),
                            a->bytes() + std::size_t(row) * a->bytesPerRow() + a->width() * 4,
                            b->bytes() + std::size_t(row) * b->bytesPerRow()))
                return false;
        return true;
    };
    Adjustments other = busyLook();
    other.hdrAmount = 1;
    struct Step {
        const Image* source;
        Adjustments adjustments;
        Rect rect;
        double scale;
    };
    // The order is part of the test, since a step inherits what the one before left in the engine.
    // Four of the six ask for the same rectangle at the same scale with a different record or
    // photo, so a conversion recognised by its rectangle alone would return the wrong picture.
    const Step steps[] = {
        {&*first, busyLook(), {10, 10, 100, 64}, 1.0},
        {&*first, busyLook(), {40, 30, 100, 64}, 1.0},  // a pan
        {&*first, busyLook(), {0, 0, 192, 128}, 0.5},   // zoomed out
        {&*first, other, {40, 30, 100, 64}, 1.0},       // a slider moved
        {&*second, other, {40, 30, 100, 64}, 1.0},      // another photo in the window
        {&*first, busyLook(), {40, 30, 100, 64}, 1.0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        // The left side goes through the engine with its kept conversion. The right side is the
        // free function, which converts afresh and serves as the reference.
        EXPECT_TRUE(same(engine.renderRegion(*step.source, step.adjustments, step.rect, step.scale),
                         renderRegion(*step.source, step.adjustments, step.rect, step.scale)))
            << "region " << i;
    }
    // After the kept conversion is dropped, the next region must be built up again from nothing
    // and still be right.
    engine.forgetRegions();
    EXPECT_TRUE(same(engine.renderRegion(*first, other, {5, 5, 50, 50}, 1.0),
                     renderRegion(*first, other, {5, 5, 50, 50}, 1.0)));
}

TEST_F(RealEngineTest, ARegionBelowOneToOneIsScaledToScreenPixels)
{
    const std::optional<Image> source = Renderer::loadFullSource(photo);
    ASSERT_TRUE(source);
    // The rectangle is in photo pixels and the scale turns it into screen pixels: 160 * 0.5 = 80
    // wide and 100 * 0.5 = 50 high.
    const std::optional<BitmapImage> region = renderRegion(*source, Adjustments{}, {0, 0, 160, 100}, 0.5);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->width(), 80);
    EXPECT_EQ(region->height(), 50);
    // One photo pixel at half scale is less than a screen pixel, so there is no image to make, and
    // the answer is nothing instead of an empty bitmap.
    EXPECT_FALSE(renderRegion(*source, Adjustments{}, {0, 0, 1, 1}, 0.5));
}

TEST_F(RealEngineTest, LoadsAPhotoAndPublishesItsPreviewAndRegion)
{
    model = std::make_unique<GrelModel>();
    ASSERT_TRUE(loadAndWait(*model, notes));
    EXPECT_EQ(model->errorMessage(), QString::fromUtf8("\u201Cnotes.txt\u201D couldn't be opened as an image."));
    // Loading does not clear an earlier message, so it is removed by hand; otherwise the check
    // after the next load would see this one.
    model->setErrorMessage(std::nullopt);

    ASSERT_TRUE(loadAndWait(*model, photo));
    ASSERT_TRUE(model->previewSource());
    EXPECT_EQ(model->fullSize(), (Size{width, height}));
    EXPECT_FALSE(model->errorMessage());
    ASSERT_TRUE(processEventsUntil([&] { return model->previewImage().has_value(); }));
    // The photo is small enough for its preview to keep the full width of 192 pixels.
    EXPECT_EQ(model->previewImage()->width(), width);
    EXPECT_EQ(model->histogram().size(), 256u);
    EXPECT_GT(*std::max_element(model->histogram().begin(), model->histogram().end()), 0.0);

    // The viewport is smaller than the 192 x 128 photo, so at 1:1 just a part of it is visible and
    // a region is rendered for that part.
    model->setViewportSize({100, 80});
    model->setZoomLevel(1);
    model->refreshRegion();
    ASSERT_TRUE(processEventsUntil([&] { return model->regionImage().has_value(); }));
    // The request is worked out again from the unchanged view, so it is the one that was rendered.
    // At zoom 1 and display scale 1 a photo pixel is a screen pixel, and the sizes must agree.
    const RegionRequest request = *model->visibleRegion();
    EXPECT_EQ(model->regionImage()->width(), int(request.rect.width));
    EXPECT_EQ(model->regionImage()->height(), int(request.rect.height));
}

// Whether every pixel has equal red, green and blue.
bool isGrey(const BitmapImage& image)
{
    // Reads the pixels as one continuous run of four bytes each, so the image must have no padding
    // between its rows. The fourth byte, alpha, is not compared.
    for (int i = 0; i < image.width() * image.height(); ++i) {
        const std::uint8_t* p = image.bytes() + std::size_t(i) * 4;
        if (p[0] != p[1] || p[1] != p[2])
            return false;
    }
    return true;
}

// Before and after: while held, the fitted picture and the 1:1 region are the photo as
// it is; released, the converted ones return, without another preview computation.
TEST_F(RealEngineTest, ShowingTheOriginalShowsTheUnconvertedPhotoFittedAndMagnified)
{
    // The counter is raised on pool threads and read here, hence the atomic. Shared ownership
    // keeps it alive as long as a copy of the engine holds the function.
    auto renders = std::make_shared<std::atomic<int>>(0);
    GrelEngine engine = GrelEngine::standard();
    // The original function is copied into the capture before the assignment replaces it. Calling
    // engine.renderPreview from inside the body instead would refer to the wrapper itself.
    engine.renderPreview = [renders, render = engine.renderPreview](const Image& source, const Adjustments& a) {
        ++*renders;
        return render(source, a);
    };
    model = std::make_unique<GrelModel>(engine);
    ASSERT_TRUE(loadAndWait(*model, photo));
    ASSERT_TRUE(processEventsUntil([&] { return model->previewImage().has_value(); }));
    const std::optional<BitmapImage> converted = model->previewImage();
    EXPECT_EQ(model->shownPreviewImage(), converted);
    // Even the default settings convert to black and white, so grey or not grey is enough to tell
    // the converted picture from the original in the rest of the test.
    EXPECT_TRUE(isGrey(*converted));
    const int rendersBefore = renders->load();

    model->setShowingOriginal(true);
    EXPECT_TRUE(model->isShowingOriginal());
    // The original arrives later than the switch. Until then the converted picture stays on show,
    // so the wait is for a change and not for a first image.
    ASSERT_TRUE(processEventsUntil([&] { return model->shownPreviewImage() != converted; }));
    const BitmapImage& original = *model->shownPreviewImage();
    ASSERT_EQ(original.width(), width);
    ASSERT_EQ(original.height(), height);
    // The pattern the test wrote, at (x, y) = (150, 100), top-down.
    const std::uint8_t* pixel = original.bytes() + (std::size_t(100) * width + 150) * 4;
    // Repeats the arithmetic that wrote the pattern, cutting off the fraction in the same way: 199
    // for red and green, 238 for blue.
    EXPECT_EQ(pixel[0], std::uint8_t(150 * 255.0 / width));
    EXPECT_EQ(pixel[1], std::uint8_t(100 * 255.0 / height));
    EXPECT_EQ(pixel[2], std::uint8_t((150 + 100) * 3 % 256));
    EXPECT_EQ(model->previewImage(), converted) << "the converted preview stays published";

    model->setShowingOriginal(false);
    // Switching back takes effect at once, without a turn of the event loop, because the converted
    // preview was kept all along.
    EXPECT_EQ(model->shownPreviewImage(), converted);
    // Work that the switch might have started gets to finish and report before the counter is
    // read; otherwise a render still on its way would go unnoticed.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(renders->load(), rendersBefore) << "toggling renders no new preview";

    model->setViewportSize({100, 80});
    model->setZoomLevel(1);
    model->refreshRegion();
    // Waits for the renderer to be idle as well, so that the switch below does not overlap with a
    // region still being made.
    ASSERT_TRUE(processEventsUntil([&] { return model->regionImage() && !model->regionRenderInFlight(); }));
    EXPECT_TRUE(isGrey(*model->regionImage()));
    model->setShowingOriginal(true);
    // Unlike the fitted picture, the region is rendered again for each switch. The image is
    // dereferenced on each turn of the loop, which relies on the old region staying published
    // until the new one replaces it.
    ASSERT_TRUE(processEventsUntil([&] { return !isGrey(*model->regionImage()); }));
    model->setShowingOriginal(false);
    ASSERT_TRUE(processEventsUntil([&] { return isGrey(*model->regionImage()) && !model->regionRenderInFlight(); }));
}

// The photo's file deleted after loading: the magnified view publishes nothing (the
// fitted preview stays) and says once what the export would say.
TEST_F(RealEngineTest, AFileGoneAfterLoadingKeepsTheFittedPreviewAndIsReportedOnce)
{
    // Each suffix selects a different file format, and a decoder may notice a missing file at a
    // different point. The outcome must be the same for the three.
    for (const char* name : {"gone.jpg", "gone.png", "gone.tif"}) {
        const std::filesystem::path file = std::filesystem::path(folder.path().toStdString()) / name;
        decoded(photo).write_to_file(file.c_str());
        model = std::make_unique<GrelModel>();
        ASSERT_TRUE(loadAndWait(*model, file)) << name;
        ASSERT_TRUE(model->previewSource()) << name;
        // The preview has to be complete before the file is removed, so that there is a published
        // picture to compare with later.
        ASSERT_TRUE(processEventsUntil([&] { return model->previewImage().has_value(); }));
        const auto preview = model->previewImage();
        // The fitted preview is already made, but the magnified view needs full-resolution pixels,
        // and those would have to come from the file.
        std::filesystem::remove(file);

        model->setViewportSize({100, 80});
        model->setZoomLevel(1);
        model->refreshRegion();
        // A failed render must also end the in-flight state; otherwise this wait would run into
        // its deadline.
        ASSERT_TRUE(processEventsUntil([&] { return !model->regionRenderInFlight(); }));
        EXPECT_FALSE(model->regionImage()) << name;
        EXPECT_EQ(model->previewImage(), preview) << name;
        EXPECT_EQ(model->errorMessage(), QStringLiteral("The original image could not be read.")) << name;

        // Dismissed, it does not come back with every pan.
        model->setErrorMessage(std::nullopt);
        // The pan asks for a region again, which fails again. Nothing is published and the
        // dismissed message stays away.
        model->beginPan();
        model->panBy(20, 10);
        model->endPan();
        ASSERT_TRUE(processEventsUntil([&] { return !model->regionRenderInFlight(); }));
        EXPECT_FALSE(model->regionImage()) << name;
        EXPECT_FALSE(model->errorMessage()) << name;
        // The same steps as in TearDown, repeated here because the next pass creates a new model
        // and writes another file.
        model.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
    }
}

TEST_F(RealEngineTest, AnExportWritesTheSettingsConfirmedEvenWhenTheyChangeMeanwhile)
{
    // Shared with the engine's function, since the model that holds it is destroyed in TearDown,
    // after the locals of this test are gone.
    auto gate = std::make_shared<Gate>();
    GrelEngine engine = GrelEngine::standard();
    // The real writer is copied before it is replaced, and the wrapper waits at the gate before
    // calling it. That makes a pause between confirming the export and writing the file.
    engine.exportImage = [gate, write = engine.exportImage](const auto& source, const auto& a, const auto& destination,
                                                            FileType type, ExportOptions options) {
        gate->pass();
        write(source, a, destination, type, options);
    };
    const std::filesystem::path exported = photo.parent_path() / "photo-grel.png";
    model = std::make_unique<GrelModel>(engine, [&] {
        auto panel = std::make_unique<ScriptedPanel>();
        panel->script = [&](ScriptedPanel& p) {
            // Entry 1 is PNG. Choosing it runs the model's callback, which puts the matching
            // extension on the suggested name; the next line checks that.
            p.choose(1);
            EXPECT_EQ(p.name, QStringLiteral("photo-grel.png"));
            p.location = photo.parent_path() / p.name.toStdString();
            return true;
        };
        return panel;
    });
    ASSERT_TRUE(loadAndWait(*model, photo));
    model->setAdjustments(busyLook());
    // Closed before the export starts, so the writer cannot finish before the settings are changed
    // below.
    gate->close();
    model->startExport();
    // The panel runs inside startExport, so on return the choice has been made and the export is
    // under way.
    ASSERT_TRUE(model->isExporting());
    Adjustments later = busyLook();
    later.fade = 0.8;
    later.contrast = 0.6;
    // The export must have taken its own copy of the record by now. If it read the model's
    // settings when writing, the file would show the fade and the lower contrast.
    model->setAdjustments(later);
    gate->open();
    ASSERT_TRUE(processEventsUntil([&] { return !model->isExporting(); }));
    EXPECT_FALSE(model->errorMessage());

    const std::filesystem::path reference = photo.parent_path() / "reference.png";
    Renderer::exportImage(photo, busyLook(), reference, FileType::png);
    // Pixels are compared after decoding, so differences in how the two files are packed do not
    // matter. Not a single value may be off.
    EXPECT_EQ(largestDifference(decoded(exported), decoded(reference)), 0);
}

TEST_F(RealEngineTest, AFailedWriteEndsInTheAlert)
{
    model = std::make_unique<GrelModel>(GrelEngine::standard(), [&] {
        auto panel = std::make_unique<ScriptedPanel>();
        panel->script = [&](ScriptedPanel& p) {
            // The parent folder does not exist, so the failure happens in the writer on a pool
            // thread, after the panel was confirmed.
            p.location = photo.parent_path() / "missing-folder" / "out.jpg";
            return true;
        };
        return panel;
    });
    ASSERT_TRUE(loadAndWait(*model, photo));
    model->startExport();
    // The exporting state must end after a failure too, or the window would stay busy for good.
    ASSERT_TRUE(processEventsUntil([&] { return !model->isExporting(); }));
    ASSERT_TRUE(model->errorMessage());
    // The wording comes from whatever failed underneath, so the test asks just for a text and not
    // for a particular one.
    EXPECT_FALSE(model->errorMessage()->isEmpty());
    EXPECT_FALSE(std::filesystem::exists(photo.parent_path() / "missing-folder"));
}

// The storage boxes of the save panel decide how the written file stores its pixels; a
// format without 16 bits writes 8 whatever was ticked before. (PNG and TIFF in colour
// keep an alpha band.)
TEST_F(RealEngineTest, TheTickedStorageReachesTheWrittenFile)
{
    struct Case {
        const char* name;
        int format;              // chosen after ticking
        ExportOptions ticked;
        bool confirmedWithTiffTicked16;  // 16 ticked on TIFF, then this name confirmed
        int bands;
        VipsBandFormat sampleFormat;
    };
    // Formats are 0 for JPEG, 1 for PNG and 2 for TIFF; the ticked options are the bits per
    // component and whether to store a single grey channel. In grey.jpg, 16 bits are ticked on
    // TIFF, then JPEG is chosen and the panel falls back to 8, so the file has one 8-bit band. In
    // typed.jpg, TIFF stays selected and the typed name alone leads to three 8-bit bands.
    const Case cases[] = {
        {"grey16.tif", 2, {16, true}, false, 1, VIPS_FORMAT_USHORT},
        {"rgba16.png", 1, {16, false}, false, 4, VIPS_FORMAT_USHORT},
        {"grey8.png", 1, {8, true}, false, 1, VIPS_FORMAT_UCHAR},
        {"grey.jpg", 0, {16, true}, false, 1, VIPS_FORMAT_UCHAR},
        {"typed.jpg", 2, {16, false}, true, 3, VIPS_FORMAT_UCHAR},
    };
    for (const Case& c : cases) {
        const std::filesystem::path exported = photo.parent_path() / c.name;
        model = std::make_unique<GrelModel>(GrelEngine::standard(), [&] {
            auto panel = std::make_unique<ScriptedPanel>();
            panel->script = [&](ScriptedPanel& p) {
                // TIFF is chosen first because it offers 16 bits. The boxes are ticked after that
                // and before the final choice, so that switching to a format without 16 bits has a
                // tick to take back.
                p.choose(2);
                p.checked = c.ticked;
                p.choose(c.format);
                // Here the type follows from the confirmed name and not from the format choice, so
                // the confirming callback has to correct the storage as well.
                if (c.confirmedWithTiffTicked16)
                    p.confirmName(QString::fromUtf8(c.name));
                p.location = exported;
                return true;
            };
            return panel;
        });
        ASSERT_TRUE(loadAndWait(*model, photo)) << c.name;
        model->startExport();
        ASSERT_TRUE(processEventsUntil([&] { return !model->isExporting(); })) << c.name;
        EXPECT_FALSE(model->errorMessage()) << c.name;
        const vips::VImage written = decoded(exported);
        // The bands show whether grey was stored as one channel, and the sample format shows the
        // bit depth: UCHAR for 8 bits and USHORT for 16.
        EXPECT_EQ(written.bands(), c.bands) << c.name;
        EXPECT_EQ(written.format(), c.sampleFormat) << c.name;
    }
}

TEST_F(RealEngineTest, AnExportStartedBeforeTheWindowClosesStillWritesItsFile)
{
    const std::filesystem::path exported = photo.parent_path() / "photo-grel.tif";
    model = std::make_unique<GrelModel>(GrelEngine::standard(), [&] {
        auto panel = std::make_unique<ScriptedPanel>();
        panel->script = [&](ScriptedPanel& p) {
            p.choose(2);
            p.location = exported;
            return true;
        };
        return panel;
    });
    ASSERT_TRUE(loadAndWait(*model, photo));
    model->startExport();
    // The model goes away without a turn of the event loop, perhaps before the writer has begun.
    // The running export must therefore own its source path, settings and destination and must not
    // reach back into the model.
    model.reset();
    QThreadPool::globalInstance()->waitForDone();
    // The finished export may have posted its result for a model that no longer exists. Delivering
    // the events here shows that such a result does no harm.
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(std::filesystem::exists(exported));
    // Opening the file again shows that it is a readable image of the photo's width and not just a
    // name in the folder.
    EXPECT_EQ(decoded(exported).width(), width);
}

}  // namespace
}  // namespace grel
