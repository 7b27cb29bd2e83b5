#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"
#include "tests/files/Fixtures.h"

namespace grel::testing {
namespace {

using Renderer::exportImage;

const std::array<std::pair<FileType, const char*>, 3> allTypes{
    std::pair{FileType::jpeg, "jpg"}, std::pair{FileType::png, "png"}, std::pair{FileType::tiff, "tif"}};

// A record that uses every step of the pipeline, grain included.
Adjustments everything()
{
    Adjustments a;
    a.contrast = 1.3;
    a.blackPoint = 0.05;
    a.whitePoint = 0.9;
    a.highlights = -0.3;
    a.midtones = 0.2;
    a.shadows = 0.3;
    a.clarity = 0.4;
    a.fade = 0.2;
    a.vignette = 0.4;
    a.grainAmount = 0.6;
    a.hdrAmount = 0.3;
    return a;
}

TEST(ExportFailures, UnreadableSourceWritesNothing)
{
    TemporaryFolder folder;
    writeText(folder / "notes.txt", "hello\n");
    for (const char* name : {"notes.txt", "missing.png"}) {
        SCOPED_TRACE(name);
        try {
            exportImage(folder / name, Adjustments{}, folder / "out.png", FileType::png);
            FAIL() << "no error";
        } catch (const ExportError& e) {
            EXPECT_EQ(e, ExportError(ExportError::unreadableSource));
            EXPECT_STREQ(e.what(), "The original image could not be read.");
        }
        EXPECT_EQ(folder.names(), std::vector<std::string>{"notes.txt"});
    }
}

TEST(ExportFailures, UnsupportedTypeWritesNothing)
{
    TemporaryFolder folder;
    solid(20, 10, {1, 2, 3}).pngsave((folder / "photo.png").c_str());
    try {
        exportImage(folder / "photo.png", Adjustments{}, folder / "out.bmp", static_cast<FileType>(99));
        FAIL() << "no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e.errorCase(), ExportError::unsupportedType);
        EXPECT_STREQ(e.what(), "That file format isn't supported for export.");
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"photo.png"});
}

TEST(ExportFailures, SourceDeletedAfterLoadingIsUnreadable)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.jpg";
    solid(20, 10, {1, 2, 3}).jpegsave(source.c_str());
    ASSERT_TRUE(Renderer::loadFullSource(source));
    fs::remove(source);
    EXPECT_THROW(exportImage(source, Adjustments{}, folder / "out.jpg", FileType::jpeg), ExportError);
    EXPECT_TRUE(folder.names().empty());
}

TEST(ExportFailures, MissingFolderIsTheWritersErrorNamingTheFolder)
{
    TemporaryFolder folder;
    solid(20, 10, {1, 2, 3}).pngsave((folder / "photo.png").c_str());
    const fs::path nowhere = folder / "nope" / "dir";
    try {
        exportImage(folder / "photo.png", Adjustments{}, nowhere / "out.png", FileType::png);
        FAIL() << "no error";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()), "The folder \u201C" + nowhere.string() + "\u201D doesn't exist.");
    }
}

// How an export in a child process went: its exit status (-1 when a signal ended
// it), what it printed, and its standard error.
struct ChildExport {
    int status = -1;
    int signal = 0;  // the signal that ended it, if one did
    std::string message;
    std::string errors;
};

// Reads `descriptor` to its end, and closes it.
std::string readToEnd(int descriptor)
{
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(descriptor);
    return text;
}

// Runs the export in a child process with `resource` limited to `limit` (a file-size
// limit makes a write past it fail with EFBIG), on four of libvips's threads, with the
// default record or the child's `record`.
ChildExport exportWithLimit(const fs::path& source, const fs::path& destination, FileType type, int resource,
                            rlim_t limit, const char* record = nullptr)
{
    int out[2], err[2];
    if (::pipe(out) != 0)
        return {};
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    const std::string typeText = std::to_string(int(type));
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        const rlimit limited{limit, limit};
        ::setrlimit(resource, &limited);
        ::signal(SIGXFSZ, SIG_IGN);
        ::setenv("VIPS_CONCURRENCY", "4", 1);
        // An export that hangs is ended, and fails the test.
        ::alarm(120);
        ::execl(GREL_EXPORT_CHILD, GREL_EXPORT_CHILD, source.c_str(), destination.c_str(), typeText.c_str(), record,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The child's complaints on standard error are a few lines at most: they wait in
    // their pipe until its output has been read.
    ChildExport run;
    run.message = readToEnd(out[0]);
    run.errors = readToEnd(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

// Runs the export in a child process that may write at most `limit` bytes per file.
std::pair<int, std::string> exportWithFileSizeLimit(const fs::path& source, const fs::path& destination,
                                                     FileType type, rlim_t limit)
{
    const ChildExport run = exportWithLimit(source, destination, type, RLIMIT_FSIZE, limit);
    return {run.status, run.message};
}

TEST(ExportFailures, AFailedWriteLeavesTheExistingFileAsItWas)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.png";
    gradient(600, 400).pngsave(source.c_str());
    for (const auto& [type, extension] : allTypes) {
        SCOPED_TRACE(extension);
        const fs::path destination = folder / (std::string("old.") + extension);
        writeText(destination, "the earlier export\n");
        const auto [status, message] = exportWithFileSizeLimit(source, destination, type, 8192);
        EXPECT_EQ(status, 3) << message;
        EXPECT_EQ(message, "The file \u201C" + destination.string() + "\u201D couldn't be written: it would be too large.\n");
        EXPECT_EQ(readBytes(destination), "the earlier export\n");
        fs::remove(destination);
        EXPECT_EQ(folder.names(), std::vector<std::string>{"photo.png"});
    }
    // The same child without the limit writes the file: the limit was the only cause.
    EXPECT_EQ(exportWithFileSizeLimit(source, folder / "new.png", FileType::png, RLIM_INFINITY).first, 0);
}

TEST(ExportFailures, RunningOutOfMemoryFailsTheExportAndLeavesNothing)
{
    // Exports with less and less address space: wherever memory runs out (the decoder's
    // rows, the bands' buffers, their threads, the compressed data, the renders), the
    // export fails with a message and leaves no file behind, or writes the file it
    // writes with all the memory it wants. The photos are intact: running out of memory
    // is never told as damage to them, nor as a file that cannot be read.
    // Some runs end by a signal instead, which no caller can prevent: glib and the C
    // library abort when one of their own allocations fails (glib by design; its logging
    // of that can even recurse until the stack runs out). Such a run may leave its
    // temporary file; it is counted, and most runs must end by an exit status.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than the limits leave";
#endif
    struct Case {
        const char* name;
        int width, height;
        const char* record;  // the export child's, or the default record
        rlim_t fromMegabytes, toMegabytes;
    };
    TemporaryFolder folder;
    const vips::VImage wallpaper = vips::VImage::new_from_file("/usr/share/wallpapers/Path/contents/images/2560x1600.jpg");
    // So wide that each thread's band of rows takes megabytes; as tall as a camera's
    // photo, whose rows the wide blurs' reduced copy reads far ahead of the strips.
    for (const Case c :
         {Case{"wide.jpg", 65500, 600, nullptr, 300, 700}, Case{"photo.jpg", 6000, 4000, "hdr", 110, 470}}) {
        SCOPED_TRACE(c.name);
        const fs::path source = folder / c.name;
        wallpaper.extract_area(0, 0, 2560, std::min(c.height, 1600))
            .embed(0, 0, c.width, c.height, vips::VImage::option()->set("extend", VIPS_EXTEND_MIRROR))
            .jpegsave(source.c_str(), vips::VImage::option()->set("Q", 80));
        const fs::path expected = folder / "expected.jpg";
        ASSERT_EQ(exportWithLimit(source, expected, FileType::jpeg, RLIMIT_AS, RLIM_INFINITY, c.record).status, 0);
        const std::string expectedBytes = readBytes(expected);
        fs::remove(expected);
        int runs = 0, signalled = 0;
        for (rlim_t megabytes = c.fromMegabytes; megabytes <= c.toMegabytes; megabytes += 20, ++runs) {
            SCOPED_TRACE(megabytes);
            const fs::path destination = folder / "out.jpg";
            const ChildExport run =
                exportWithLimit(source, destination, FileType::jpeg, RLIMIT_AS, megabytes << 20, c.record);
            EXPECT_NE(run.signal, SIGALRM) << "the export hung";
            if (run.status == -1) {
                ++signalled;
                for (const std::string& name : folder.names())
                    if (name != c.name)
                        fs::remove(folder / name);
                continue;
            }
            EXPECT_TRUE(run.status == 0 || run.status == 3) << run.status << " " << run.message << run.errors;
            // In the user's words, not the allocator's, nor glib's when it could not start
            // a thread.
            if (run.status == 3) {
                EXPECT_EQ(run.message, "The file \u201C" + destination.string() +
                                           "\u201D couldn't be written: there was not enough memory.\n");
            }
            if (run.status == 0) {
                EXPECT_TRUE(readBytes(destination) == expectedBytes) << "the file written differs";
                fs::remove(destination);
            }
            EXPECT_EQ(folder.names(), std::vector<std::string>{c.name});
        }
        EXPECT_LT(2 * signalled, runs);
        fs::remove(source);
    }
}

TEST(Export, SamePhotoAndRecordGiveIdenticalPixels)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.jpg";
    gradient(300, 200).jpegsave(source.c_str());
    exportImage(source, everything(), folder / "a.png", FileType::png);
    exportImage(source, everything(), folder / "b.png", FileType::png);
    const vips::VImage a = decoded(folder / "a.png");
    EXPECT_EQ(a.width(), 300);
    EXPECT_EQ(a.bands(), 4);
    EXPECT_EQ(bytesOf(a), bytesOf(decoded(folder / "b.png")));
}

TEST(Export, WritesExactlyWhatTheEngineRendersForTheWholePicture)
{
    // The writer asks for the picture strip by strip: no seam may show where they meet.
    // The wide blurs' reduced copy is built from the decoded rows ahead of the strips
    // as the file is read top to bottom, and must be the same as the magnified view's
    // (read in any order): with partial blocks at the edges, turned, taller than the
    // rows an export keeps behind its strips (wide enough for blurs from the reduced
    // copy, and narrow), and 16-bit RGBA.
    struct Case {
        const char* name;
        int width, height;
        int orientation;
        bool deep = false;
        bool widest = false;  // HDR's blurs as wide as they go: the reduced copy reads furthest ahead
    };
    for (const Case c : {Case{"photo.png", 700, 900, 1}, Case{"photo.jpg", 701, 899, 1},
                         Case{"turned.jpg", 701, 899, 6}, Case{"turned-whole.jpg", 704, 896, 8},
                         Case{"tall.png", 300, 5000, 1}, Case{"tall.tif", 300, 5000, 1},
                         Case{"tall-turned.jpg", 5001, 301, 6}, Case{"tall-deep.tif", 300, 5000, 1, true},
                         Case{"tall-wide.jpg", 1501, 3601, 1, false, true}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path source = folder / c.name;
        vips::VImage stored = gradient(c.width, c.height);
        if (c.deep)
            stored = (stored.bandjoin_const({255}) * 257)
                         .cast(VIPS_FORMAT_USHORT)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
        stored.set("orientation", c.orientation);
        stored.write_to_file(source.c_str());
        Adjustments adjustments = everything();
        if (c.widest)
            adjustments.hdrRadius = 1;
        exportImage(source, adjustments, folder / "out.png", FileType::png);
        const std::optional<RGBABitmap> whole =
            Renderer::renderBitmap(Renderer::applyAdjustments(*Renderer::loadFullSource(source), adjustments));
        ASSERT_TRUE(whole);
        // The photo is opaque, so premultiplied and straight bytes are the same.
        EXPECT_EQ(bytesOf(decoded(folder / "out.png")), bytesOf(*whole));
    }
}

// A JPEG file's bytes from its tables on: its markers of metadata left out.
std::string fromTables(const std::string& file)
{
    std::size_t at = 2;
    while (at + 4 <= file.size() && static_cast<std::uint8_t>(file[at + 1]) >= 0xE0 &&
           static_cast<std::uint8_t>(file[at + 1]) <= 0xFE)
        at += 2 + (std::size_t(static_cast<std::uint8_t>(file[at + 2])) << 8 | static_cast<std::uint8_t>(file[at + 3]));
    return file.substr(at);
}

TEST(Export, JpegIsLibvipsFileOfTheRenderedPixelsWithARestartMarkerAfterEveryRowOfBlocks)
{
    // The writer encodes bands of rows on both threads and joins them by restart
    // markers, or libvips's writer writes them on one: the file must be libvips's own of
    // the same pixels with those markers whatever the threads (its
    // tables, every band's data, the markers' numbers across many bands, a last band
    // and block row cut short), and so decode to the very pixels of libvips's file
    // without them. Colour and grey, widths and heights that end in partial blocks.
    struct Case {
        const char* name;
        int width, height;
        bool grey;
        bool mixerOnly = false;  // the default record: the source's bytes mixed straight into the file's
    };
    TemporaryFolder folder;
    const vips::VImage photo = vips::VImage::new_from_file("/usr/share/wallpapers/Path/contents/images/2560x1600.jpg");
    // The default record's cases are wider than 2048 pixels: their bands are rendered in
    // more than one chunk of rows.
    for (const Case c : {Case{"photo.jpg", 1920, 1080, false}, Case{"grey.jpg", 1920, 1080, true},
                         Case{"odd.jpg", 1001, 777, false}, Case{"odd-grey.jpg", 1001, 777, true},
                         Case{"narrow.jpg", 17, 300, false}, Case{"mixed.jpg", 2560, 300, false, true},
                         Case{"mixed-grey.jpg", 2401, 200, true, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path source = folder / c.name;
        photo.extract_area(0, 0, c.width, c.height).jpegsave(source.c_str(), vips::VImage::option()->set("Q", 90));
        const fs::path written = folder / (std::string("out-") + c.name);
        const Adjustments record = c.mixerOnly ? Adjustments{} : everything();
        exportImage(source, record, written, FileType::jpeg, {8, c.grey});
        // On one thread, libvips's writer writes the same file.
        const fs::path alone = folder / (std::string("alone-") + c.name);
        const int threads = vips_concurrency_get();
        vips_concurrency_set(1);
        exportImage(source, record, alone, FileType::jpeg, {8, c.grey});
        vips_concurrency_set(threads);
        EXPECT_TRUE(readBytes(alone) == readBytes(written)) << "the file depends on the threads that wrote it";

        const std::optional<RGBABitmap> whole =
            Renderer::renderBitmap(Renderer::applyAdjustments(*Renderer::loadFullSource(source), record));
        ASSERT_TRUE(whole);
        const vips::VImage rgba = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(whole->pixels.data()),
                                                                whole->pixels.size(), whole->width, whole->height,
                                                                4, VIPS_FORMAT_UCHAR);
        const vips::VImage pixels = c.grey ? rgba.extract_band(0).copy(vips::VImage::option()->set(
                                                 "interpretation", VIPS_INTERPRETATION_B_W))
                                           : rgba.extract_band(0, vips::VImage::option()->set("n", 3))
                                                 .copy(vips::VImage::option()->set("interpretation",
                                                                                   VIPS_INTERPRETATION_sRGB));
        const int blockRow = c.grey ? 8 : 16;
        const auto libvipsFile = [&](int restartInterval) {
            const fs::path file = folder / ("libvips-" + std::to_string(restartInterval) + "-" + c.name);
            pixels.jpegsave(file.c_str(), vips::VImage::option()
                                              ->set("Q", 95)
                                              ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                              ->set("restart_interval", restartInterval)
                                              ->set("strip", true));
            return file;
        };
        EXPECT_TRUE(fromTables(readBytes(written)) ==
                    fromTables(readBytes(libvipsFile((c.width + blockRow - 1) / blockRow))));
        EXPECT_EQ(bytesOf(decoded(written)), bytesOf(decoded(libvipsFile(0))));
    }
}

// The expected default-record picture of an 8-bit RGB source, pixel by pixel.
void expectMixerGrey(const vips::VImage& original, const vips::VImage& written, double tolerance)
{
    ASSERT_EQ(written.width(), original.width());
    ASSERT_EQ(written.height(), original.height());
    const std::vector<std::uint8_t> in = bytesOf(original);
    const std::vector<std::uint8_t> out = bytesOf(written);
    const int inBands = original.bands(), outBands = written.bands();
    double worst = 0;
    std::size_t notOpaque = 0;
    for (std::size_t p = 0; p < std::size_t(original.width()) * original.height(); ++p) {
        const double grey = mixerGrey({double(in[p * inBands]), double(in[p * inBands + 1]),
                                       double(in[p * inBands + 2])});
        for (int b = 0; b < 3; ++b)
            worst = std::max(worst, std::abs(out[p * outBands + b] - grey));
        if (outBands == 4 && out[p * 4 + 3] != 255)
            ++notOpaque;
    }
    EXPECT_LE(worst, tolerance);
    EXPECT_EQ(notOpaque, 0u);
}

TEST(Export, DefaultRecordWritesThePlainMixerGreyAtFullResolution)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.png";
    const vips::VImage original = gradient(2000, 700);
    original.pngsave(source.c_str());
    for (const auto& [type, extension] : allTypes) {
        SCOPED_TRACE(extension);
        const fs::path destination = folder / (std::string("grey.") + extension);
        exportImage(source, Adjustments{}, destination, type);
        const vips::VImage written = decoded(destination);
        EXPECT_EQ(written.bands(), type == FileType::jpeg ? 3 : 4);
        EXPECT_EQ(written.format(), VIPS_FORMAT_UCHAR);
        expectMixerGrey(original, written, type == FileType::jpeg ? 6 : 1);
    }
}

TEST(Export, OntoTheSourceItselfWritesTheConvertedPicture)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.png";
    const vips::VImage original = gradient(300, 200).copy_memory();
    original.pngsave(source.c_str());
    exportImage(source, Adjustments{}, source, FileType::png);
    expectMixerGrey(original, decoded(source), 1);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"photo.png"});
}

TEST(Export, SidewaysPhotoExportsUprightWithoutOrientationAndTaggedSRGB)
{
    TemporaryFolder folder;
    const fs::path source = folder / "sideways.jpg";
    // Stored 90 x 60 with a white block in the stored top-left corner and orientation 6
    // (turn a quarter clockwise to view): upright it is 60 x 90, the block top right.
    vips::VImage stored = solid(90, 60, {40, 40, 40}).insert(solid(16, 16, {255, 255, 255}), 0, 0);
    stored.set("orientation", 6);
    stored.jpegsave(source.c_str(), vips::VImage::option()->set("Q", 100));
    ASSERT_EQ(vips::VImage::new_from_file(source.c_str()).get_int("orientation"), 6);

    for (const auto& [type, extension] : allTypes) {
        SCOPED_TRACE(extension);
        const fs::path destination = folder / (std::string("upright.") + extension);
        exportImage(source, Adjustments{}, destination, type);
        const vips::VImage written = decoded(destination);
        EXPECT_EQ(written.width(), 60);
        EXPECT_EQ(written.height(), 90);
        EXPECT_GT(pixel(written, 52, 8)[0], 200);
        EXPECT_LT(pixel(written, 8, 8)[0], 80);
        // Written upright: the orientation the writers always record is the neutral one.
        EXPECT_EQ(written.get_int(VIPS_META_ORIENTATION), 1);
        if (written.get_typeof("exif-ifd0-Orientation") != 0) {
            EXPECT_EQ(std::string(written.get_string("exif-ifd0-Orientation")).substr(0, 2), "1 ");
        }
        ASSERT_NE(written.get_typeof(VIPS_META_ICC_NAME), 0u);
        std::size_t length = 0;
        const void* profile = written.get_blob(VIPS_META_ICC_NAME, &length);
        const std::string text(static_cast<const char*>(profile), length);
        EXPECT_NE(text.find("sRGB"), std::string::npos);
    }
}

TEST(Export, CarriesCaptureDateCameraAndGps)
{
    TemporaryFolder folder;
    const fs::path source = folder / "camera.jpg";
    vips::VImage photo = gradient(64, 48);
    photo.set("exif-ifd0-Make", "Grelcam");
    photo.set("exif-ifd2-DateTimeOriginal", "2024:05:01 10:20:30");
    photo.set("exif-ifd3-GPSLatitudeRef", "N");
    photo.jpegsave(source.c_str());
    const vips::VImage stored = vips::VImage::new_from_file(source.c_str());
    ASSERT_EQ(std::string(stored.get_string("exif-ifd0-Make")).substr(0, 7), "Grelcam");

    // libvips writes EXIF into JPEG and PNG files; its TIFF writer has no EXIF support.
    for (const auto& [type, extension] : {allTypes[0], allTypes[1]}) {
        SCOPED_TRACE(extension);
        const fs::path destination = folder / (std::string("out.") + extension);
        exportImage(source, Adjustments{}, destination, type);
        const vips::VImage written = decoded(destination);
        ASSERT_NE(written.get_typeof("exif-ifd2-DateTimeOriginal"), 0u);
        EXPECT_EQ(std::string(written.get_string("exif-ifd2-DateTimeOriginal")).substr(0, 19),
                  "2024:05:01 10:20:30");
        EXPECT_EQ(std::string(written.get_string("exif-ifd0-Make")).substr(0, 7), "Grelcam");
        ASSERT_NE(written.get_typeof("exif-ifd3-GPSLatitudeRef"), 0u);
    }
}

TEST(Export, NewFileHasThePermissionsOfAnyNewFile)
{
    TemporaryFolder folder;
    const fs::path source = folder / "photo.png";
    solid(20, 10, {1, 2, 3}).pngsave(source.c_str());
    const fs::path destination = folder / "out.png";
    writeText(destination, "older");
    fs::permissions(destination, fs::perms::owner_read);
    const mode_t previous = ::umask(027);
    exportImage(source, Adjustments{}, destination, FileType::png);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(decoded(destination).width(), 20);
}

// A 16-bit RGB gradient: red across, green down; 4096 columns hold every level.
vips::VImage deepGradient(int width, int height)
{
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage red = xy[0] * (65535.0 / (width - 1));
    vips::VImage green = xy[1] * (65535.0 / std::max(1, height - 1));
    return vips::VImage::bandjoin(std::vector<vips::VImage>{red, green, red * 0.5})
        .cast(VIPS_FORMAT_USHORT)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

std::vector<std::uint16_t> wordsOf(const vips::VImage& image)
{
    const std::vector<std::uint8_t> bytes = bytesOf(image);
    std::vector<std::uint16_t> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), words.size() * 2);
    return words;
}

// The colour space of the file's embedded profile ("RGB ", "GRAY"), or "" without one.
std::string profileColourSpace(const vips::VImage& written)
{
    if (written.get_typeof(VIPS_META_ICC_NAME) == 0)
        return "";
    std::size_t length = 0;
    const auto* profile = static_cast<const char*>(written.get_blob(VIPS_META_ICC_NAME, &length));
    return length >= 20 ? std::string(profile + 16, 4) : "";
}

TEST(PrintOutput, SixteenBitGreyKeepsTheSourcesLevelsAndAgreesWithEightBit)
{
    TemporaryFolder folder;
    const fs::path source = folder / "deep.tif";
    deepGradient(4096, 16).tiffsave(source.c_str());
    Adjustments look;
    look.contrast = 1.2;
    look.midtones = 0.3;
    look.shadows = 0.2;
    exportImage(source, look, folder / "16.tif", FileType::tiff, {16, true});
    exportImage(source, look, folder / "8.tif", FileType::tiff, {8, true});
    const vips::VImage deep = decoded(folder / "16.tif");
    const vips::VImage shallow = decoded(folder / "8.tif");
    ASSERT_EQ(deep.format(), VIPS_FORMAT_USHORT);
    ASSERT_EQ(deep.bands(), 1);
    ASSERT_EQ(shallow.format(), VIPS_FORMAT_UCHAR);
    ASSERT_EQ(shallow.bands(), 1);
    const std::vector<std::uint16_t> words = wordsOf(deep);
    const std::vector<std::uint8_t> bytes = bytesOf(shallow);
    ASSERT_EQ(words.size(), bytes.size());
    EXPECT_GT(std::set<std::uint16_t>(words.begin(), words.end()).size(), 256u);
    double worst = 0;
    for (std::size_t i = 0; i < words.size(); ++i)
        worst = std::max(worst, std::abs(words[i] / 257.0 - bytes[i]));
    // Half an 8-bit level, plus the 16-bit value's own rounding.
    EXPECT_LE(worst, 0.5 + 0.5 / 257);
    EXPECT_EQ(profileColourSpace(deep), "GRAY");
}

TEST(PrintOutput, GreyFilesHoldOneBandOfTheColourFilesPixels)
{
    // An opaque photo gives one band; one with transparency keeps it as a second.
    TemporaryFolder folder;
    const fs::path opaque = folder / "photo.png";
    gradient(640, 480).pngsave(opaque.c_str());
    const fs::path clear = folder / "clear.png";
    gradient(64, 48).bandjoin_const({128}).pngsave(clear.c_str());
    for (const auto& [type, extension] : allTypes) {
        SCOPED_TRACE(extension);
        const fs::path colourFile = folder / (std::string("colour.") + extension);
        const fs::path greyFile = folder / (std::string("grey.") + extension);
        exportImage(opaque, everything(), colourFile, type);
        exportImage(opaque, everything(), greyFile, type, {8, true});
        const vips::VImage colour = decoded(colourFile);
        const vips::VImage grey = decoded(greyFile);
        EXPECT_EQ(grey.bands(), 1);
        EXPECT_EQ(grey.format(), VIPS_FORMAT_UCHAR);
        EXPECT_EQ(profileColourSpace(grey), "GRAY");
        EXPECT_EQ(profileColourSpace(colour), "RGB ");
        const vips::VImage red = colour.extract_band(0);
        const double difference = (grey.cast(VIPS_FORMAT_INT) - red.cast(VIPS_FORMAT_INT)).abs().max();
        // JPEG compresses the two differently; the others are lossless.
        EXPECT_LE(difference, type == FileType::jpeg ? 8 : 0);
        if (type != FileType::jpeg) {
            EXPECT_LT(fs::file_size(greyFile), fs::file_size(colourFile));
        }

        const fs::path clearGrey = folder / (std::string("clear-grey.") + extension);
        exportImage(clear, Adjustments{}, clearGrey, type, {8, true});
        const vips::VImage withAlpha = decoded(clearGrey);
        EXPECT_EQ(withAlpha.bands(), type == FileType::jpeg ? 1 : 2);
        if (type != FileType::jpeg) {
            EXPECT_EQ(withAlpha.extract_band(1).min(), 128);
        }
    }
}

TEST(PrintOutput, SixteenBitColourFilesAgreeWithEightBitOnes)
{
    TemporaryFolder folder;
    const fs::path source = folder / "deep.png";
    deepGradient(1024, 64).pngsave(source.c_str());
    for (FileType type : {FileType::png, FileType::tiff}) {
        const fs::path deepFile = folder / (type == FileType::png ? "16.png" : "16.tif");
        const fs::path shallowFile = folder / (type == FileType::png ? "8.png" : "8.tif");
        exportImage(source, everything(), deepFile, type, {16, false});
        exportImage(source, everything(), shallowFile, type);
        const vips::VImage deep = decoded(deepFile);
        ASSERT_EQ(deep.format(), VIPS_FORMAT_USHORT);
        ASSERT_EQ(deep.bands(), 4);
        EXPECT_EQ(profileColourSpace(deep), "RGB ");
        const vips::VImage difference = (deep.cast(VIPS_FORMAT_DOUBLE) / 257 - decoded(shallowFile)).abs();
        EXPECT_LE(difference.max(), 0.5 + 0.5 / 257);
        EXPECT_EQ(deep.extract_band(3).min(), 65535);
    }
    // JPEG has only 8 bits: asked for 16 it still writes them.
    exportImage(source, Adjustments{}, folder / "16.jpg", FileType::jpeg, {16, false});
    EXPECT_EQ(decoded(folder / "16.jpg").format(), VIPS_FORMAT_UCHAR);
}

}  // namespace
}  // namespace grel::testing
