// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HardeningSupport.h"
#include "ModelTestSupport.h"
#include "model/ChangeHooks.h"
#include "render/Export.h"
#include "render/Loading.h"

namespace grel::hardening {
namespace {

using test::processEventsUntil;

// Generous ceilings, far above what any of these files needs; they catch a decoder
// that sets out to fill tens of gigabytes, not a slow one. Sanitizers add their own
// shadow memory and quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long memoryCeilingKiB = 3L * 1024 * 1024;
#else
constexpr long memoryCeilingKiB = 1L * 1024 * 1024;
#endif

enum class Outcome {
    refused,  // the load shows its error text; the converter reports the file
    opens,    // what still decodes is shown and converted
    damaged,  // opens, with a notice in the window; the converter refuses it unless allowed
};

struct BadInput {
    const char* name;
    Outcome outcome;
    int width = 0;  // of the full-resolution source, when it opens
    int height = 0;
};

// A photo cut off or damaged in the middle still decodes as far as its data goes
// (the rest grey or black): the photographer sees which photo it is and how much of it
// survived, as image viewers show such files, rather than being told it is no image.
const BadInput badInputs[] = {
    {"empty.jpg", Outcome::refused},
    {"truncated.jpg", Outcome::damaged, 640, 480},
    {"truncated.png", Outcome::damaged, 640, 480},
    {"truncated.tif", Outcome::refused},  // its directory, written last, is cut off
    // Its directory is whole, but libvips's decoder stops at the first strip cut off,
    // however it is told to go on.
    {"truncated-retagged.tif", Outcome::refused},
    {"truncated.heic", Outcome::refused},
    {"corrupt-middle.jpg", Outcome::damaged, 640, 480},
    {"corrupt-middle.png", Outcome::damaged, 640, 480},
    {"notes.jpg", Outcome::refused},
    {"folder.jpg", Outcome::refused},
    {"missing.jpg", Outcome::refused},
    {"loop.jpg", Outcome::refused},
    {"huge-header.png", Outcome::refused},
    {"long-header.png", Outcome::refused},
    {"one-pixel.png", Outcome::opens, 1, 1},
    {"thin.png", Outcome::opens, 1, 20000},
};

bool isMade(const BadInput& input)
{
    return std::string(input.name) != "truncated.heic" || corpus().hasHeic();
}

long peakMemoryKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class BadFilesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        model.reset();
        drainBackgroundWork();
    }

    // A model already showing a healthy photo, the one that a failed load must keep.
    void showGoodPhoto()
    {
        model = std::make_unique<GrelModel>();
        ASSERT_TRUE(loadAndWaitForPreview(*model, corpus() / "good.jpg"));
    }

    void expectRefusedAndPhotoKept(const fs::path& file)
    {
        const std::optional<Image> previewSource = model->previewSource();
        const std::optional<BitmapImage> preview = model->previewImage();
        const std::int64_t generation = model->loadGeneration();
        model->setErrorMessage(std::nullopt);

        ASSERT_TRUE(test::loadAndWait(*model, file));

        EXPECT_EQ(model->errorMessage(), loadFailure(file.filename().string()));
        EXPECT_EQ(model->sourceURL(), corpus() / "good.jpg");
        EXPECT_EQ(model->previewSource()->node(), previewSource->node());
        EXPECT_EQ(model->fullSize(), (Size{640, 480}));
        EXPECT_EQ(model->loadGeneration(), generation);
        test::processEventsFor(40);
        EXPECT_EQ(model->previewImage(), preview);
    }

    std::unique_ptr<GrelModel> model;
};

TEST_F(BadFilesTest, ALoadThatFailsShowsItsTextAndKeepsThePhoto)
{
    showGoodPhoto();
    for (const BadInput& input : badInputs) {
        if (input.outcome != Outcome::refused || !isMade(input))
            continue;
        SCOPED_TRACE(input.name);
        expectRefusedAndPhotoKept(corpus() / input.name);
    }
    EXPECT_LT(peakMemoryKiB(), memoryCeilingKiB);
}

TEST_F(BadFilesTest, APhotoThatStillDecodesOpensRendersZoomsAndExports)
{
    showGoodPhoto();
    testing::TemporaryFolder out;
    for (const BadInput& input : badInputs) {
        if (input.outcome == Outcome::refused)
            continue;
        SCOPED_TRACE(input.name);
        const fs::path file = corpus() / input.name;
        ASSERT_TRUE(loadAndWaitForPreview(*model, file));
        EXPECT_FALSE(model->errorMessage());
        EXPECT_EQ(model->damageNotice().has_value(), input.outcome == Outcome::damaged);
        EXPECT_EQ(model->fullSize(), (Size{double(input.width), double(input.height)}));
        const double longest = std::max(input.width, input.height);
        const double reduction = std::min(1.0, Renderer::previewMaxPixelSize / longest);
        EXPECT_EQ(model->previewImage()->width(), std::max(1, int(std::lround(input.width * reduction))));
        EXPECT_EQ(model->previewImage()->height(), std::max(1, int(std::lround(input.height * reduction))));

        // The full-resolution region of the whole photo, as a magnified view asks for it.
        const Rect whole{0, 0, double(input.width), double(input.height)};
        const std::optional<BitmapImage> region = renderRegion(*model->fullSource(), model->adjustments(), whole, 1);
        ASSERT_TRUE(region);
        EXPECT_EQ(region->width(), input.width);
        EXPECT_EQ(region->height(), input.height);

        const fs::path destination = out / (std::string(input.name) + ".png");
        model->setSavePanelFactory(confirmingPanels(destination, 1));
        model->startExport();
        ASSERT_TRUE(waitForExportToEnd(*model));
        EXPECT_FALSE(model->errorMessage());
        const vips::VImage written = testing::decoded(destination);
        EXPECT_EQ(written.width(), input.width);
        EXPECT_EQ(written.height(), input.height);
    }
    EXPECT_LT(peakMemoryKiB(), memoryCeilingKiB);
}

// 10^10 (or 10^9) pixels claimed by 90 bytes, or 4 * 10^11 samples by 1.6 KB: neither
// the thumbnail nor the full source may set out to decode (or allocate) them; the
// engine refuses the file outright.
TEST_F(BadFilesTest, AHeaderClaimingGigapixelsIsRefusedWithoutDecoding)
{
    for (const char* name : {"huge-header.png", "long-header.png", "many-bands.v"}) {
        SCOPED_TRACE(name);
        const fs::path claim = corpus() / name;
        EXPECT_FALSE(Renderer::loadThumbnail(claim, Renderer::previewMaxPixelSize));
        EXPECT_FALSE(Renderer::loadFullSource(claim));
        testing::TemporaryFolder out;
        try {
            Renderer::exportImage(claim, Adjustments{}, out / "converted.png", FileType::png);
            ADD_FAILURE() << "the export succeeded";
        } catch (const ExportError& error) {
            EXPECT_EQ(error.errorCase(), ExportError::unreadableSource);
        }
        EXPECT_TRUE(out.names().empty());
    }
    EXPECT_LT(peakMemoryKiB(), memoryCeilingKiB);
}

// The photo is cut short or replaced on disk after the window opened it (a card pulled
// out, a sync tool rewriting it): the preview lives on from memory, the magnified view
// decodes what is left, and the export reads the file again and says what it found.
TEST_F(BadFilesTest, APhotoThatGoesBadAfterItWasOpened)
{
    testing::TemporaryFolder folder;
    const fs::path photo = folder / "photo.png";
    testing::gradient(1200, 800).pngsave(photo.c_str());
    model = std::make_unique<GrelModel>();
    GrelChangeHooks hooks(model.get());
    model->setViewportSize({300, 200});
    ASSERT_TRUE(loadAndWaitForPreview(*model, photo));
    ASSERT_TRUE(model->isZoomable());

    fs::resize_file(photo, 2000);
    model->setZoomLevel(1);
    ASSERT_TRUE(processEventsUntil([&] { return model->regionImage().has_value(); }));
    EXPECT_GE(model->regionImage()->width(), 300);

    testing::writeText(photo, "moved away\n");
    model->setSavePanelFactory(confirmingPanels(folder / "out.jpg"));
    model->startExport();
    ASSERT_TRUE(waitForExportToEnd(*model));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("The original image could not be read."));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"photo.png"});
}

void expectConverterRun(const BadInput& input, const fs::path& outFolder)
{
    const fs::path file = corpus() / input.name;
    const fs::path output = outFolder / (std::string(input.name) + "-out.png");
    const ProcessOutcome run = runConverter({"-o", output.string(), file.string()});
    ASSERT_TRUE(run.finished) << "still running after a minute";
    EXPECT_EQ(run.signal, 0) << run.errorOutput;
    EXPECT_LT(run.peakMemoryKiB, memoryCeilingKiB);
    if (input.outcome != Outcome::opens) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.errorOutput.find("\u201C" + file.string() + "\u201D"), std::string::npos) << run.errorOutput;
        EXPECT_FALSE(fs::exists(output));
    }
    if (input.outcome == Outcome::damaged) {
        EXPECT_NE(run.errorOutput.find("\u201D is damaged: "), std::string::npos) << run.errorOutput;
        const ProcessOutcome allowed = runConverter({"--allow-damaged", "-o", output.string(), file.string()});
        EXPECT_EQ(allowed.exitCode, 0) << allowed.errorOutput;
        EXPECT_NE(allowed.errorOutput.find("warning: "), std::string::npos) << allowed.errorOutput;
        EXPECT_EQ(testing::decoded(output).width(), input.width);
    } else if (input.outcome == Outcome::opens) {
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_EQ(testing::decoded(output).width(), input.width);
    }
}

TEST_F(BadFilesTest, TheConverterReportsEachBadFileAndEndsQuicklyInLittleMemory)
{
    testing::TemporaryFolder out;
    for (const BadInput& input : badInputs) {
        if (!isMade(input))
            continue;
        SCOPED_TRACE(input.name);
        expectConverterRun(input, out.path());
    }
}

// Auto levels come from the preview, which the engine's own decoder makes of a large
// JPEG: data after the picture or a scan that runs on past the picture's blocks must
// neither be read whole nor kept, and the photo converts. The files: a 3300 x 2100
// picture with 1000 MB of zeros after its end, as a phone's motion photo carries a
// video there (sparse: no disk taken), and a flat 6399 x 6399 picture whose scan data
// come fifteen times over before the end marker.
TEST_F(BadFilesTest, DataPastThePictureTakesNoMemory)
{
    testing::TemporaryFolder folder;
    const fs::path trailing = folder / "trailing.jpg";
    testing::gradient(3300, 2100).jpegsave(trailing.c_str());
    fs::resize_file(trailing, fs::file_size(trailing) + (std::uintmax_t(1000) << 20));

    const fs::path flat = folder / "flat.jpg";
    testing::solid(6399, 6399, {120, 120, 120})
        .jpegsave(flat.c_str(), vips::VImage::option()->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
    const std::string jpeg = testing::readBytes(flat);
    const std::size_t scan = jpeg.find("\xff\xda");
    ASSERT_NE(scan, std::string::npos);
    const std::size_t data = scan + 2 + (std::size_t(std::uint8_t(jpeg[scan + 2])) << 8 | std::uint8_t(jpeg[scan + 3]));
    const std::size_t end = jpeg.rfind("\xff\xd9");
    std::string repeated = jpeg.substr(0, data);
    for (int i = 0; i < 15; ++i)
        repeated += jpeg.substr(data, end - data);
    const fs::path repeatedScan = folder / "repeated-scan.jpg";
    testing::writeText(repeatedScan, repeated + "\xff\xd9");

    for (const fs::path& file : {trailing, repeatedScan}) {
        SCOPED_TRACE(file.filename().string());
        const fs::path output = folder / (file.stem().string() + "-out.png");
        const ProcessOutcome run = runConverter({"--auto", "-q", "-o", output.string(), file.string()});
        ASSERT_TRUE(run.finished) << "still running after a minute";
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_LT(run.peakMemoryKiB, memoryCeilingKiB);
        EXPECT_TRUE(fs::exists(output));
    }
}

TEST_F(BadFilesTest, TheConverterGoesOnToTheNextFile)
{
    testing::TemporaryFolder out;
    std::vector<std::string> arguments{"-o", out.path().string(), "-j", "3"};
    for (const char* name : {"empty.jpg", "good.jpg", "notes.jpg", "huge-header.png", "one-pixel.png", "loop.jpg",
                             "long-header.png",
                             "missing.jpg", "folder.jpg", "thin.png", "truncated.tif"})
        arguments.push_back((corpus() / name).string());
    const ProcessOutcome run = runConverter(arguments);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    for (const char* bad : {"empty.jpg", "notes.jpg", "huge-header.png", "long-header.png", "loop.jpg", "missing.jpg",
                            "folder.jpg", "truncated.tif"})
        EXPECT_NE(run.errorOutput.find((corpus() / bad).string() + "\u201D"), std::string::npos) << bad;
    EXPECT_EQ(out.names(), (std::vector<std::string>{"good-grel.jpg", "one-pixel-grel.jpg", "thin-grel.jpg"}));
    EXPECT_LT(run.peakMemoryKiB, memoryCeilingKiB);
}

// Root reads every file whatever its permission bits say; the case is then tried by
// this same test binary run again as an unprivileged user, with its own corpus.
TEST_F(BadFilesTest, AFileWithoutReadPermission)
{
    if (permissionsAreIgnored())
        return expectPassesAsUnprivilegedUser("BadFilesTest.AFileWithoutReadPermission");
    const fs::path file = corpus() / "unreadable.jpg";
    ASSERT_FALSE(std::ifstream(file).good()) << "the file can be read after all";
    showGoodPhoto();
    expectRefusedAndPhotoKept(file);
    testing::TemporaryFolder out;
    expectConverterRun({"unreadable.jpg", Outcome::refused}, out.path());
}

}  // namespace
}  // namespace grel::hardening
