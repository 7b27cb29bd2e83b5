// Runs the built grelworks-convert as a process, as a user would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include "record/Presets.h"
#include "record/SettingsFile.h"
#include "record/UserPresets.h"
#include "render/Export.h"
#include "render/Renderer.h"
#include "tests/files/DngWriter.h"
#include "tests/files/Fixtures.h"
#include "tests/files/HeicWriter.h"

// POSIX leaves this declaration to the program. childEnvironment() copies the block for convert();
// the interrupt test passes it to the child as it is.
extern char** environ;

namespace grel::testing {
namespace {

// The comma expression starts libvips while globals are initialised, before the first test runs,
// because the tests build and read pictures in this process too. If VIPSHOME was unset,
// ensureVipsStarted() has removed its temporary value again by then, so the converters started
// below do not inherit it.
const bool vipsStarted = (ensureVipsStarted(), true);

// The size in the file name is not the picture's: the damaged-photo test expects 2560 by 1600.
// Tests that need a size read it from the file or state that one.
const fs::path realPhoto = "/usr/share/wallpapers/Path/contents/images/1920x1080.jpg";

// What one run left behind, filled in by convert(). `status` keeps -1 when the process could not
// be started at all, a value that neither an exit nor a signal gives. `out` stays empty when
// standard output was a terminal or a closed pipe.
struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// How the converter is started besides its arguments.
struct Launch {
    fs::path workingFolder = fs::current_path();
    // When a name occurs twice, the later entry wins.
    std::vector<std::string> environment;  // NAME=VALUE added to (or replacing) the test's own
    // Not used when `terminal` is set. A relative path is opened from the test's own working
    // folder, not from `workingFolder`.
    std::optional<fs::path> standardInput;  // a file; else /dev/null
    bool terminal = false;                  // standard input and output on a terminal
    // Has an effect only when `terminal` is false.
    bool outputClosed = false;              // standard output a pipe nobody reads
};

// The test's environment with the locale set to UTF-8 (the messages' quotes follow it)
// and then `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    // The part before the first '=', so "LC_ALL=C" gives "LC_ALL"; a string without '=' is its own
    // name.
    auto nameOf = [](const std::string& variable) { return variable.substr(0, variable.find('=')); };
    // Keyed by name with the whole NAME=VALUE string as the value, so a later assignment replaces
    // an earlier one and the child gets a single entry for each name.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e)
        variables[nameOf(*e)] = *e;
    // Set after the copy, so it beats the caller's locale, and before `extra`, so that a Launch
    // can still ask for LC_ALL=C as the plain-quotes test does.
    variables["LC_ALL"] = "LC_ALL=C.UTF-8";
    for (const std::string& variable : extra)
        variables[nameOf(variable)] = variable;
    std::vector<std::string> result;
    for (const auto& [name, variable] : variables)
        result.push_back(variable);
    return result;
}

// Starts the converter with posix_spawn, waits for its end and returns what it wrote. Output is
// captured in files rather than pipes: nothing is read until the child has ended, and a child
// filling an unread pipe would block for good while waitpid() waits for it.
Outcome convert(const std::vector<std::string>& arguments, const Launch& launch)
{
    // A folder of its own, apart from the working folder, so that tests comparing folder.names()
    // do not find the captured output there.
    TemporaryFolder captured;
    const fs::path outFile = captured / "out", errFile = captured / "err";
    posix_spawn_file_actions_t actions;
    // The actions run in the child in the order they are added here, which matters for the change
    // of folder below.
    posix_spawn_file_actions_init(&actions);
    // -1 marks a descriptor that was not opened; the closing loop below skips it.
    int terminal = -1, terminalChild = -1, pipeEnds[2] = {-1, -1};
    if (launch.terminal) {
        ::openpty(&terminal, &terminalChild, nullptr, nullptr, nullptr);
        // The child's side of the terminal becomes both standard input and standard output.
        // Standard error still goes to a file, so the refusals can be read.
        posix_spawn_file_actions_adddup2(&actions, terminalChild, 0);
        posix_spawn_file_actions_adddup2(&actions, terminalChild, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, launch.standardInput ? launch.standardInput->c_str() : "/dev/null",
                                         O_RDONLY, 0);
        // The read end is closed before the child starts, so no process holds it and the child's
        // writes to the pipe fail from the first one on.
        if (launch.outputClosed) {
            ::pipe(pipeEnds);
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
            ::close(pipeEnds[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
    }
    // The same in all three set-ups, as the messages are checked whatever standard output is.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Added after the files are opened, so a relative standard input is found from the test's
    // folder while the arguments are taken relative to `workingFolder`. The program is started
    // after this step, so a relative GREL_CONVERT would be looked up in the new folder as well.
    posix_spawn_file_actions_addchdir_np(&actions, launch.workingFolder.c_str());
    // posix_spawn takes pointers to non-const characters but leaves the strings alone, hence the
    // casts. The pointers refer to `arguments`, which outlives the call.
    std::vector<char*> argv{const_cast<char*>(GREL_CONVERT)};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Owns the strings that `envp` points into: it has to live, unchanged, until the child has
    // been started.
    std::vector<std::string> variables = childEnvironment(launch.environment);
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    Outcome run;
    if (posix_spawn(&child, GREL_CONVERT, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // The shells' convention: a child ended by SIGTERM (15) gives 128 + 15 = 143. An exit
        // status of 143 would look the same, so the interrupt test examines the raw status
        // instead.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Closed only after the child has ended: closing the terminal's controlling side earlier would
    // hang the terminal up under it. pipeEnds[0] is missing here because it was closed above.
    for (int fd : {terminal, terminalChild, pipeEnds[1]})
        if (fd >= 0)
            ::close(fd);
    // The file exists only in this set-up. What a child writes to the terminal is not read back.
    if (!launch.terminal && !launch.outputClosed)
        run.out = readBytes(outFile);
    run.err = readBytes(errFile);
    return run;
}

// The common case: standard input from /dev/null, output captured, and no variables beyond those
// childEnvironment() sets.
Outcome convert(const std::vector<std::string>& arguments, const fs::path& workingFolder = fs::current_path())
{
    Launch launch;
    launch.workingFolder = workingFolder;
    return convert(arguments, launch);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The largest difference between the colour components of any pixel.
double colourfulness(const vips::VImage& picture)
{
    // Taking three bands leaves out alpha. Red is compared with green and green with blue, not red
    // with blue: (100, 60, 20) gives 40, though red and blue differ by 80. The result is 0 exactly
    // when all three are equal in each pixel, which is what the tests for grey rely on.
    const vips::VImage rgb = picture.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_INT);
    return std::max((rgb[0] - rgb[1]).abs().max(), (rgb[1] - rgb[2]).abs().max());
}

// Runs one colour photo through each output format and checks the name, the messages, the size and
// the greyness of the result.
TEST(Convert, RealPhotoWithAFilmBecomesAGreyPictureOfFullSizeInEachFormat)
{
    ASSERT_TRUE(fs::exists(realPhoto)) << "install plasma-workspace-wallpapers";
    TemporaryFolder folder;
    fs::copy_file(realPhoto, folder / "path.jpg");
    const vips::VImage source = vips::VImage::new_from_file(realPhoto.c_str());
    // Guards the test itself: with a source that was nearly grey already, a grey output would
    // prove nothing.
    ASSERT_GT(colourfulness(source), 50);

    // The name -f takes and the extension it should lead to. They differ for two of the three:
    // jpeg gives path-grel.jpg, tiff gives path-grel.tif.
    for (const auto& [format, extension] : {std::pair{"jpeg", "jpg"}, std::pair{"png", "png"}, std::pair{"tiff", "tif"}}) {
        SCOPED_TRACE(format);
        const Outcome run = convert({"--film", "Kodak Tri-X 400", "-f", format, (folder / "path.jpg").string()});
        EXPECT_EQ(run.status, 0) << run.err;
        const fs::path output = folder / (std::string("path-grel.") + extension);
        ASSERT_TRUE(fs::exists(output)) << run.err;
        // Only the line for the file: the photo's odd EXIF makes libvips warn, quietly.
        EXPECT_EQ(run.err, (folder / "path.jpg").string() + " -> " + output.string() + "\n");
        const vips::VImage written = decoded(output);
        EXPECT_EQ(written.width(), source.width());
        EXPECT_EQ(written.height(), source.height());
        // PNG and TIFF are lossless, so the three components must be exactly equal. JPEG stores
        // brightness and colour differences with loss, and a small tint of up to 4 may come back.
        EXPECT_LE(colourfulness(written), std::string(format) == "jpeg" ? 4 : 0);
        EXPECT_GT(written[0].deviate(), 20);  // a picture, not a flat grey
    }
}

// The two halves need each other: the verbose run proves that this photo does make libvips
// complain, without which the quiet run's silence would hold for any photo.
TEST(Convert, LibraryWarningsOnlyWithVerbose)
{
    TemporaryFolder folder;
    fs::copy_file(realPhoto, folder / "path.jpg");
    const Outcome quiet = convert({"-o", (folder / "quiet.jpg").string(), (folder / "path.jpg").string()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_FALSE(contains(quiet.err, "WARNING")) << quiet.err;
    const Outcome verbose = convert({"--verbose", "-o", (folder / "loud.jpg").string(), (folder / "path.jpg").string()});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_TRUE(contains(verbose.err, "resolution unit")) << verbose.err;
}

// Covers how the output's name, folder and format follow from the input, -o and -f, ending with
// the combinations that are refused.
TEST(Convert, OutputNamesAndFormats)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "a.png").c_str());
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "b.photo.jpg").c_str());
    fs::create_directory(folder / "out");

    // Next to the input by default, as JPEG; the name loses only the last extension.
    EXPECT_EQ(convert({"b.photo.jpg"}, folder.path()).status, 0);
    // libvips records which loader read a picture, so this judges the format by the file's
    // contents and not by its extension.
    EXPECT_EQ(std::string(decoded(folder / "b.photo-grel.jpg").get_string("vips-loader")), "jpegload");
    // A named output file sets the format by its extension.
    EXPECT_EQ(convert({"-o", "single.TIF", "a.png"}, folder.path()).status, 0);
    // The upper-case extension is understood and kept as written in the file's name.
    EXPECT_EQ(std::string(decoded(folder / "single.TIF").get_string("vips-loader")), "tiffload");
    // -f wins over the default extension; into a folder, several inputs at once.
    const Outcome many = convert({"-j", "2", "-f", "png", "-o", "out", "a.png", "b.photo.jpg"}, folder.path());
    EXPECT_EQ(many.status, 0) << many.err;
    // Without --grey a PNG is written with four bands, colour and alpha, though the picture is
    // grey.
    EXPECT_EQ(decoded(folder / "out" / "a-grel.png").bands(), 4);
    EXPECT_EQ(decoded(folder / "out" / "b.photo-grel.png").bands(), 4);
    // A plain line per file when standard error is not a terminal.
    EXPECT_TRUE(contains(many.err, "a.png -> out/a-grel.png\n")) << many.err;
    // The two lines are looked for separately because two jobs may finish in either order.
    EXPECT_TRUE(contains(many.err, "b.photo.jpg -> out/b.photo-grel.png\n")) << many.err;

    // A folder written with a trailing slash is made, as in the README's -o out/ *.heic.
    const Outcome made = convert({"-o", "new/deeper/", "a.png", "b.photo.jpg"}, folder.path());
    EXPECT_EQ(made.status, 0) << made.err;
    // Both missing levels, new and new/deeper, have been made.
    EXPECT_TRUE(fs::exists(folder / "new/deeper/a-grel.jpg"));
    EXPECT_TRUE(fs::exists(folder / "new/deeper/b.photo-grel.jpg"));
    // The slash alone decides: with a single input, too, "single/" is a folder to make and not the
    // name of the output file.
    const Outcome one = convert({"-o", "single/", "a.png"}, folder.path());
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(fs::exists(folder / "single/a-grel.jpg"));

    // Several inputs need a folder.
    const Outcome noFolder = convert({"-o", "missing-folder", "a.png", "b.photo.jpg"}, folder.path());
    // Status 2 is a command line that is refused as a whole; status 1, in the tests below, is a
    // run in which some file failed. Without a trailing slash a missing folder is not made.
    EXPECT_EQ(noFolder.status, 2);
    EXPECT_TRUE(contains(noFolder.err, "missing-folder")) << noFolder.err;
    // An output extension that names no format of ours is refused rather than guessed.
    EXPECT_EQ(convert({"-o", "x.webp", "a.png"}, folder.path()).status, 2);
    EXPECT_FALSE(fs::exists(folder / "x.webp"));
}

// One bad input must not stop the batch: each gets a message of its own, and the run as a whole
// ends with status 1.
TEST(Convert, BadFilesAreReportedAndTheOthersStillConverted)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "good.png").c_str());
    writeText(folder / "notes.txt", "no picture here\n");
    fs::create_directory(folder / "album");
    // Six arguments, of which only the first good.png can be converted. The missing file, the text
    // file, the empty argument, the folder without -r and the repeated good.png make up the 5
    // failures in the summary below.
    const Outcome run = convert({"missing.jpg", "notes.txt", "", "good.png", "album", "good.png"}, folder.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(fs::exists(folder / "good-grel.jpg"));
    // The curly quotes depend on the UTF-8 locale that childEnvironment() sets.
    EXPECT_TRUE(contains(run.err, "\u201Cmissing.jpg\u201D doesn't exist.")) << run.err;
    EXPECT_TRUE(contains(run.err, "\u201Cnotes.txt\u201D couldn't be opened as an image.")) << run.err;
    EXPECT_TRUE(contains(run.err, "\u201Calbum\u201D is a folder, not an image; -r converts the images in it."))
        << run.err;
    EXPECT_TRUE(contains(run.err, "\u201C\u201D is an empty argument, not a file name.")) << run.err;
    // The second good.png would write the same output as the first.
    EXPECT_TRUE(contains(run.err, "would be written for both \u201Cgood.png\u201D and \u201Cgood.png\u201D; "
                                  "\u201Cgood.png\u201D is not converted.\n"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "grelworks-convert: 1 converted, 0 skipped, 5 failed.\n")) << run.err;
    EXPECT_FALSE(fs::exists(folder / "notes-grel.jpg"));

    // Only a folder named with a trailing slash is made; the parent of an output file has to
    // exist. It counts as this file's failure, status 1, and not as a bad command line.
    const Outcome unwritable = convert({"-o", "no/such/folder/x.png", "good.png"}, folder.path());
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_TRUE(contains(unwritable.err, "The folder \u201Cno/such/folder\u201D doesn't exist.")) << unwritable.err;
}

// HEIC, BMP and the like are read by libvips's optional loaders, which a run loads only
// when a file needs them: as its first file, alone, or after others in a batch whose
// workers are already converting.
TEST(Convert, PhotosOfTheOptionalLoadersConvertWhereverTheyComeInARun)
{
    TemporaryFolder folder;
    const vips::VImage whole = vips::VImage::new_from_file(realPhoto.c_str());
    // 200 by 136 is no multiple of the tile size 64 (3.125 by 2.125 tiles), so a reader that
    // returned whole tiles would give a width of 256 where 200 is expected below.
    const vips::VImage photo = whole.crop(600, 300, 200, 136);
    HeicGrid grid;
    grid.tileSize = 64;
    writeGridHeic(bytesOf(photo).data(), photo.width(), photo.height(), folder / "c-phone.heic", grid);
    photo.pngsave((folder / "source.png").c_str());
    // This is ImageMagick's convert, found by the shell, and not the function above; the test
    // needs it installed to make the BMP.
    ASSERT_EQ(std::system(("cd '" + folder.path().string() + "' && convert source.png b-scan.bmp").c_str()), 0);
    // The prefixes a-, b- and c- sort the plain JPEG before the two files that need optional
    // loaders.
    fs::copy_file(realPhoto, folder / "a-first.jpg");
    // Otherwise the recursive run would convert this one as well.
    fs::remove(folder / "source.png");

    // The batch goes first and writes all three outputs, so the single runs need --overwrite:
    // without it they would skip the existing file, still end with status 0, and not load
    // anything. Each run is a new process and so starts without the optional loaders.
    const std::vector<std::vector<std::string>> runs = {
        {"-j", "2", "-f", "png", "-r", "."}, {"-f", "png", "--overwrite", "b-scan.bmp"}, {"-f", "png", "--overwrite", "c-phone.heic"}};
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments.back());
        const Outcome run = convert(arguments, folder.path());
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // Checked after all the runs: the JPEG's output is the batch's, the other two are those of the
    // single runs.
    for (const auto& [output, width] : {std::pair{"a-first-grel.png", whole.width()}, std::pair{"b-scan-grel.png", 200},
                                        std::pair{"c-phone-grel.png", 200}}) {
        SCOPED_TRACE(output);
        ASSERT_TRUE(fs::exists(folder / output));
        EXPECT_EQ(decoded(folder / output).width(), width);
    }
}

// A photo cut short (as `head -c 200000 photo.jpg > cut.jpg` leaves it) is refused by
// default, with or without --auto; --allow-damaged converts what it holds and says so,
// even to a quiet run.
TEST(Convert, ADamagedPhotoIsRefusedUnlessAllowedAndThenConvertedWithAWarning)
{
    TemporaryFolder folder;
    std::string contents = readBytes(realPhoto);
    // Cuts the photo only because it is longer than this; resize() would fill up a shorter one
    // with zero bytes instead.
    contents.resize(200000);
    std::ofstream(folder / "cut.jpg", std::ios::binary) << contents;
    const std::string refusal = "grelworks-convert: \u201Ccut.jpg\u201D is damaged: the file ends early.\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"cut.jpg"}, std::vector<std::string>{"--auto", "cut.jpg"}}) {
        const Outcome refused = convert(arguments, folder.path());
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(contains(refused.err, refusal)) << refused.err;
        // The input alone is left: neither an output nor a temporary file remains of the refused
        // run.
        EXPECT_EQ(folder.names(), std::vector<std::string>{"cut.jpg"});
    }

    const Outcome allowed = convert({"--allow-damaged", "-q", "cut.jpg"}, folder.path());
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_TRUE(contains(allowed.err, "warning: \u201Ccut.jpg\u201D is damaged (the file ends early)")) << allowed.err;
    const vips::VImage written = vips::VImage::new_from_file((folder / "cut-grel.jpg").c_str());
    // The damaged photo keeps its full size; the rows that are missing do not make the output
    // smaller.
    EXPECT_EQ(written.width(), 2560);  // the wallpaper's file names do not tell its size
    EXPECT_EQ(written.height(), 1600);
}

// Two separate rules: an input file is not replaced even with --overwrite, and any other existing
// file is replaced only with it.
TEST(Convert, NeverWritesOverAnInputAndReplacesOutputsOnlyWhenAsked)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "a.jpg").c_str());
    fs::create_directory(folder / "sub");
    // A second name for the same file. Comparing paths, even resolved ones, would not show that
    // writing to sub/link.jpg touches a.jpg; only the identity of the file does.
    fs::create_hard_link(folder / "a.jpg", folder / "sub" / "link.jpg");
    const std::string original = readBytes(folder / "a.jpg");

    for (const std::string spelling : {"a.jpg", "./sub/../a.jpg", "sub/link.jpg"}) {
        SCOPED_TRACE(spelling);
        // With --overwrite given, the refusal cannot come merely from the output existing already.
        const Outcome run = convert({"--overwrite", "-o", spelling, "a.jpg"}, folder.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, "is an input file")) << run.err;
    }
    // a-grel.jpg is itself an input here, so a.jpg's output may not replace it.
    fs::copy_file(folder / "a.jpg", folder / "a-grel.jpg");
    // a.jpg fails, since its output would be a-grel.jpg, while a-grel.jpg itself is still
    // converted, to a-grel-grel.jpg. That single failure makes the status 1.
    const Outcome both = convert({"--overwrite", "a.jpg", "a-grel.jpg"}, folder.path());
    EXPECT_EQ(both.status, 1);
    // a-grel.jpg was made as a copy of a.jpg, so `original` serves for both.
    EXPECT_EQ(readBytes(folder / "a-grel.jpg"), original);
    EXPECT_TRUE(fs::exists(folder / "a-grel-grel.jpg"));
    EXPECT_EQ(readBytes(folder / "a.jpg"), original);

    // An existing output is skipped, which is no failure: the batch can be run again.
    writeText(folder / "out.png", "keep me");
    const Outcome refused = convert({"-o", "out.png", "a.jpg"}, folder.path());
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.err, "grelworks-convert: \u201Cout.png\u201D already exists; skipped (--overwrite replaces it).\n"
                           "grelworks-convert: 0 converted, 1 skipped, 0 failed.\n");
    EXPECT_EQ(readBytes(folder / "out.png"), "keep me");
    EXPECT_EQ(convert({"--overwrite", "-o", "out.png", "a.jpg"}, folder.path()).status, 0);
    // The width shows that a real picture has taken the place of the text.
    EXPECT_EQ(decoded(folder / "out.png").width(), 40);
}

// Sends SIGINT in the middle of a conversion and expects the folder to look as it did before.
TEST(Convert, AnInterruptLeavesNoHalfWrittenFile)
{
    TemporaryFolder folder;
    // Large enough that writing the PNG takes much longer than the polling interval below; a small
    // picture could be finished before the signal is sent.
    gradient(5000, 3500).jpegsave((folder / "large.jpg").c_str());
    std::vector<char*> argv{const_cast<char*>(GREL_CONVERT), const_cast<char*>("-f"), const_cast<char*>("png"),
                            const_cast<char*>("large.jpg"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());
    pid_t child = 0;
    // Started here and not through convert(), which returns only once the child has ended and so
    // gives no chance to signal it.
    ASSERT_EQ(posix_spawn(&child, GREL_CONVERT, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Interrupt it while it writes: as soon as its temporary file shows.
    bool writing = false;
    // waitpid() with WNOHANG returns 0 while the child runs, so the loop also ends if the child
    // does. `writing` is tested first: once it is true waitpid() is not called again, and the
    // child's status is still there for the last wait below.
    while (!writing && ::waitpid(child, nullptr, WNOHANG) == 0) {
        // The folder starts with large.jpg alone, so a second name is the converter's own file.
        writing = folder.names().size() > 1;
        ::usleep(500);
    }
    ASSERT_TRUE(writing) << "finished before it could be interrupted";
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The converter has to end by the signal itself and not by exit(130) after cleaning up, so
    // that whoever started it can tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"large.jpg"});
}

// The instant between the temporary file's creation and its being named for removal is
// the one the test above hits only now and then (it signals as soon as the file shows).
TEST(Convert, ASignalTheMomentTheTemporaryFileExistsStillRemovesIt)
{
    TemporaryFolder folder;
    // The picture can be small here, as the signal comes from the preloaded library and not from a
    // race with polling.
    gradient(64, 48).jpegsave((folder / "small.jpg").c_str());
    Launch launch;
    launch.workingFolder = folder.path();
    // The sanitizer's runtime would otherwise insist on coming first.
    launch.environment = {std::string("LD_PRELOAD=") + GREL_SIGNAL_WHEN_CREATED,
                          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    const Outcome run = convert({"-f", "png", "small.jpg"}, launch);
    // convert() reports a signal as 128 plus its number, here 143.
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(folder.names(), std::vector<std::string>{"small.jpg"});
}

// The grey of a converted single-colour photo.
double greyOf(const fs::path& file)
{
    // One pixel and its first band are enough only because the picture has a single colour and its
    // output is grey. It must be larger than 5 by 5.
    return pixel(decoded(file), 5, 5)[0];
}

// Checks the order in which filter and --set act by computing the expected grey of the colour
// (100, 60, 20) by hand.
TEST(Convert, FilterThenSetShapeTheRecord)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "c.png").c_str());
    struct Case {
        std::vector<std::string> options;
        // The channel weights times (100, 60, 20), then the contrast around the middle grey.
        double grey;
    };
    // Worked out: no options 30 + 35.4 + 2.2 = 67.6; Red 95 + 9 - 2 = 102; Red with green=1 95 +
    // 60 - 2 = 153, where the filter applied last would give 102 again; blue=+1e1 is 10, so 10 *
    // 20 = 200, and shows that a sign and an exponent are accepted; contrast 2 on red alone 127.5
    // + 2 * (100 - 127.5) = 72.5.
    const std::vector<Case> cases{
        {{}, 0.3 * 100 + 0.59 * 60 + 0.11 * 20},
        {{"--filter", "Red"}, 0.95 * 100 + 0.15 * 60 - 0.10 * 20},
        // --set comes after the filter, whatever the order on the command line.
        {{"--set", "green=1", "--filter", "Red"}, 0.95 * 100 + 1 * 60 - 0.10 * 20},
        {{"--set", "red=0", "--set", "green=0", "--allow-out-of-range", "--set", "blue=+1e1"}, 200},
        {{"--set", "contrast=2", "--set", "red=1", "--set", "green=0", "--set", "blue=0"}, 255 * (0.5 + 2 * (100 / 255.0 - 0.5))},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        // All cases write the same file. Without --overwrite the second one would be skipped with
        // status 0 and compared with the first one's picture.
        arguments.insert(arguments.end(), {"--overwrite", "-o", "out.png", "c.png"});
        const Outcome run = convert(arguments, folder.path());
        ASSERT_EQ(run.status, 0) << run.err;
        // The files hold whole numbers, so 67.6 comes back as 67 or 68; hence the tolerance of 1.
        EXPECT_NEAR(greyOf(folder / "out.png"), c.grey, 1) << ::testing::PrintToString(c.options);
    }
}

// Converts the same low-contrast picture with and without --auto; the plain run shows that the
// stretch comes from the option.
TEST(Convert, AutoStretchesTheBlackAndWhitePoints)
{
    TemporaryFolder folder;
    // A dull picture: greys from about 100 to 150 only.
    vips::VImage dull = (vips::VImage::xyz(200, 100)[0] * 0.25 + 100).cast(VIPS_FORMAT_UCHAR);
    // Three equal bands marked as sRGB make it an ordinary colour photo. The default weights 0.3,
    // 0.59 and 0.11 add up to 1, so its greys pass through the plain conversion unchanged.
    dull = vips::VImage::bandjoin(std::vector<vips::VImage>{dull, dull, dull})
               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    dull.pngsave((folder / "dull.png").c_str());
    ASSERT_EQ(convert({"-o", "plain.png", "dull.png"}, folder.path()).status, 0);
    ASSERT_EQ(convert({"--auto", "-o", "auto.png", "dull.png"}, folder.path()).status, 0);
    const vips::VImage plain = decoded(folder / "plain.png")[0], stretched = decoded(folder / "auto.png")[0];
    EXPECT_GT(plain.min(), 90);
    EXPECT_LT(plain.max(), 160);
    EXPECT_LT(stretched.min(), 10);
    EXPECT_GT(stretched.max(), 245);
}

// A green field shot in sRGB and the same field stored by a camera in Adobe RGB (made
// by ImageMagick): as stored their greys differ; --convert-profiles gives the second
// the first's grey.
TEST(Convert, ConvertProfilesGivesTheGreysOfTheSceneShotInSRGB)
{
    TemporaryFolder folder;
    solid(60, 40, {40, 190, 60}).pngsave((folder / "srgb.png").c_str());
    const std::string colord = "/usr/share/color/icc/colord/";
    // The first -profile tells ImageMagick what the untagged file holds, the second converts the
    // pixels and embeds Adobe RGB. With only one of them the numbers would not change. The
    // profiles come from the system's colord folder.
    ASSERT_EQ(std::system(("cd '" + folder.path().string() + "' && convert srgb.png -profile " + colord +
                           "sRGB.icc -profile " + colord + "AdobeRGB1998.icc adobe.png")
                              .c_str()),
              0);
    ASSERT_EQ(convert({"-o", "reference.png", "srgb.png"}, folder.path()).status, 0);
    ASSERT_EQ(convert({"-o", "as-stored.png", "adobe.png"}, folder.path()).status, 0);
    const Outcome converted = convert({"--convert-profiles", "-o", "converted.png", "adobe.png"}, folder.path());
    ASSERT_EQ(converted.status, 0) << converted.err;
    const double reference = greyOf(folder / "reference.png");
    // Guards the check after it: if the stored numbers gave nearly the same grey anyway,
    // converting the profile would not be tested.
    EXPECT_GT(std::abs(greyOf(folder / "as-stored.png") - reference), 5);
    EXPECT_NEAR(greyOf(folder / "converted.png"), reference, 1.5);
}

// A camera RAW file, as a script hands it over, Auto included: a grey picture of the
// sensor's full size, upright.
TEST(Convert, CameraRawFilesConvertAtFullSizeUpright)
{
    TemporaryFolder folder;
    // Orientation 6 means that the picture is to be turned by a quarter, so a sensor of 300 by 200
    // has to come out 200 wide and 300 high.
    writeDng(folder / "IMG_0001.DNG", {.width = 300, .height = 200, .orientation = 6});
    const Outcome run = convert({"--auto", "-f", "png", "IMG_0001.DNG"}, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const vips::VImage written = decoded(folder / "IMG_0001-grel.png");
    EXPECT_EQ(written.width(), 200);
    EXPECT_EQ(written.height(), 300);
    EXPECT_EQ(colourfulness(written), 0);
}

// Compares --list with the engine's own tables, so a film, filter or field added there is covered
// without a change here.
TEST(Convert, ListHelpAndVersion)
{
    const Outcome list = convert({"--list"});
    EXPECT_EQ(list.status, 0);
    // The two leading spaces and the line end make the whole line match, not just a name inside a
    // longer one. The fields below are followed by a space instead, as their numbers stand on the
    // same line.
    for (const FilmSimulation& film : filmSimulations)
        EXPECT_TRUE(contains(list.out, "  " + std::string(film.name) + "\n")) << film.name;
    for (const FilterPreset& filter : filterPresets)
        EXPECT_TRUE(contains(list.out, "  " + std::string(filter.name) + "\n")) << filter.name;
    for (const AdjustmentField& field : adjustmentFields)
        EXPECT_TRUE(contains(list.out, "  " + std::string(field.name) + " ")) << field.name;
    EXPECT_TRUE(contains(list.out, "grainSize")) << list.out;
    EXPECT_TRUE(contains(list.out, "1.50   0.50 to 6.00")) << list.out;

    for (const std::string option : {"--help", "-h"}) {
        const Outcome help = convert({option});
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.out.starts_with("Usage: grelworks-convert [OPTION]... INPUT...\n")) << help.out;
    }
    const Outcome version = convert({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(contains(version.out, "grelworks-convert ")) << version.out;
}

// Every file below a folder, as a script hands a whole card of photos over.
std::vector<std::string> filesBelow(const fs::path& root)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(root).string());
    // Directory iteration has no fixed order; sorting lets the result be compared with a written
    // list.
    std::sort(files.begin(), files.end());
    return files;
}

// One folder tree is used for five kinds of run in a row, and later ones rely on the outputs of
// earlier ones, so their order matters.
TEST(Convert, FoldersWithRecursiveKeepTheirStructureAndASecondRunSkipsEverything)
{
    TemporaryFolder folder;
    // Of the files made here only top.jpg, IMG_0001.PNG and no-extension are to be converted. The
    // hidden folder, the hidden file, the earlier output top-grel.jpg, the XMP file and the text
    // file are to be passed over without counting as failures.
    fs::create_directories(folder / "card/DCIM/100");
    fs::create_directories(folder / "card/.thumbnails");
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "card/top.jpg").c_str());
    solid(40, 30, {100, 60, 20}).pngsave((folder / "card/DCIM/100/IMG_0001.PNG").c_str());
    // A real JPEG without an extension: it has to be recognised by its contents.
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "card/DCIM/100/no-extension").c_str());
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "card/.thumbnails/t.jpg").c_str());
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "card/DCIM/.hidden.jpg").c_str());
    solid(40, 30, {100, 60, 20}).jpegsave((folder / "card/top-grel.jpg").c_str());  // an earlier run's
    writeText(folder / "card/DCIM/100/IMG_0001.XMP", "<x:xmpmeta/>\n");
    writeText(folder / "card/notes.txt", "3 2\n1 2\n3 4\n5 6\n");  // libvips could read it as a matrix

    // -o DIR/ makes the folder; the structure below the folder given is kept.
    const Outcome first = convert({"-r", "-o", "out/", "card"}, folder.path());
    EXPECT_EQ(first.status, 0) << first.err;
    // The paths start at DCIM, not at card: the folder named on the command line is not repeated
    // in the output.
    EXPECT_EQ(filesBelow(folder / "out"),
              (std::vector<std::string>{"DCIM/100/IMG_0001-grel.jpg", "DCIM/100/no-extension-grel.jpg", "top-grel.jpg"}));
    EXPECT_TRUE(contains(first.err, "grelworks-convert: 3 converted, 0 skipped, 0 failed.\n")) << first.err;
    EXPECT_EQ(decoded(folder / "out/DCIM/100/IMG_0001-grel.jpg").width(), 40);

    // The same batch again converts nothing and is no failure.
    const Outcome second = convert({"--recursive", "-o", "out", "card"}, folder.path());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(contains(second.err, "\u201Cout/DCIM/100/IMG_0001-grel.jpg\u201D already exists; skipped")) << second.err;
    EXPECT_TRUE(contains(second.err, "grelworks-convert: 0 converted, 3 skipped, 0 failed.\n")) << second.err;
    // With --overwrite, they are made again.
    const Outcome third = convert({"-r", "--overwrite", "-o", "out", "card"}, folder.path());
    EXPECT_TRUE(contains(third.err, "3 converted, 0 skipped, 0 failed.")) << third.err;

    // Without -o each output goes next to its photo.
    const Outcome beside = convert({"-r", "-f", "png", "card/DCIM"}, folder.path());
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_TRUE(fs::exists(folder / "card/DCIM/100/IMG_0001-grel.png"));
    // Both spellings a hidden photo's output might have.
    EXPECT_FALSE(fs::exists(folder / "card/DCIM/hidden-grel.png"));
    EXPECT_FALSE(fs::exists(folder / "card/DCIM/.hidden-grel.png"));

    // A folder's images need a folder to go into; a file given too goes there as well.
    const Outcome intoFile = convert({"-r", "-o", "one.jpg", "card"}, folder.path());
    EXPECT_EQ(intoFile.status, 2);
    EXPECT_TRUE(contains(intoFile.err, "-o must name a folder")) << intoFile.err;
    // Named on the command line, a file that is no photo is a failure, whereas the same XMP file
    // met inside the folder was passed over above.
    const Outcome empty = convert({"-r", "-o", "none/", "card/.thumbnails/../DCIM/100/IMG_0001.XMP"}, folder.path());
    EXPECT_EQ(empty.status, 1);
}

// Two scripts started on the same card at once: every photo is converted by one of
// them and skipped by the other, and neither counts that as a failure.
TEST(Convert, TwoRecursiveRunsAtOnceShareTheWorkWithoutFailing)
{
    TemporaryFolder folder;
    constexpr int photos = 6;
    for (int i = 0; i < photos; ++i) {
        // Alternates between card/0 and card/1, three photos in each, so that both runs also have
        // to make the same output subfolders.
        fs::create_directories(folder / ("card/" + std::to_string(i % 2)));
        gradient(600, 400).jpegsave((folder / ("card/" + std::to_string(i % 2) + "/p" + std::to_string(i) + ".jpg")).c_str());
    }
    // Sized before the threads start: each thread writes only to its own element, so no lock is
    // needed and nothing moves.
    std::vector<Outcome> runs(2);
    {
        // Leaving the block joins both threads, so both runs have ended before their results are
        // read.
        std::vector<std::jthread> scripts;
        for (Outcome& run : runs)
            scripts.emplace_back([&] { run = convert({"-r", "-j", "2", "-o", "out/", "card"}, folder.path()); });
    }
    std::size_t converted = 0, skipped = 0;
    for (const Outcome& run : runs) {
        EXPECT_EQ(run.status, 0) << run.err;
        std::size_t c = 0, k = 0, f = 0;
        // The lines about skipped files begin with the same words, and the summary comes last;
        // hence the search from the end.
        const std::size_t at = run.err.rfind("grelworks-convert: ");
        ASSERT_NE(at, std::string::npos) << run.err;
        ASSERT_EQ(std::sscanf(run.err.c_str() + at, "grelworks-convert: %zu converted, %zu skipped, %zu failed.", &c, &k, &f), 3)
            << run.err;
        EXPECT_EQ(f, 0u) << run.err;
        converted += c;
        skipped += k;
    }
    // Each run meets all six photos, which makes 12 results for the two together. If one converts
    // 4 and skips 2, the other has to convert 2 and skip 4, so both sums are 6 however the work
    // falls.
    EXPECT_EQ(converted, std::size_t(photos));
    EXPECT_EQ(skipped, std::size_t(photos));
    EXPECT_EQ(filesBelow(folder / "out").size(), std::size_t(photos));
    // Decoding each file shows that the runs did not spoil each other's outputs.
    for (const std::string& file : filesBelow(folder / "out"))
        EXPECT_EQ(decoded(folder / "out" / file).width(), 600) << file;
}

// A script's pipes: a photo in on standard input, the picture out on standard output.
TEST(Convert, StandardInputAndOutputCarryOnePictureAndRefuseATerminal)
{
    TemporaryFolder folder, temporary;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "c.png").c_str());
    // Gives the converter a temporary folder that nothing else uses, so that a copy of the piped
    // photo left behind would show.
    const std::string tmp = "TMPDIR=" + temporary.path().string();

    Launch piped;
    piped.workingFolder = folder.path();
    piped.standardInput = folder / "c.png";
    piped.environment = {tmp};
    // Without -f, standard output gets a JPEG, as there is no extension to go by. The loaders'
    // names end in _buffer because the picture is read from memory here.
    for (const auto& [options, loader] : {std::pair{std::vector<std::string>{}, "jpegload_buffer"},
                                          std::pair{std::vector<std::string>{"-f", "png"}, "pngload_buffer"},
                                          std::pair{std::vector<std::string>{"-f", "tiff"}, "tiffload_buffer"}}) {
        std::vector<std::string> arguments = options;
        // The first "-" belongs to -o and means standard output; the last one is the input.
        arguments.insert(arguments.end(), {"-o", "-", "-"});
        const Outcome run = convert(arguments, piped);
        EXPECT_EQ(run.status, 0) << run.err;
        // The line about the conversion goes to standard error, as on standard output it would end
        // up inside the picture.
        EXPECT_EQ(run.err, "standard input -> standard output\n");
        // libvips reads from the string's memory without taking it over, so `run` has to outlive
        // `written`.
        const vips::VImage written = vips::VImage::new_from_buffer(run.out.data(), run.out.size(), "");
        EXPECT_EQ(std::string(written.get_string("vips-loader")), loader);
        EXPECT_EQ(written.width(), 40);
        // One tolerance for the three formats, wide enough for JPEG's loss; the grey is the 67.6
        // of the default weights.
        EXPECT_NEAR(pixel(written, 5, 5)[0], 0.3 * 100 + 0.59 * 60 + 0.11 * 20, 2);
    }
    // From standard input into a file, with the format of its extension; from a file to
    // standard output.
    EXPECT_EQ(convert({"-o", "from-pipe.png", "-"}, piped).status, 0);
    EXPECT_EQ(decoded(folder / "from-pipe.png").width(), 40);
    const Outcome toPipe = convert({"-q", "-o", "-", "c.png"}, piped);
    EXPECT_EQ(toPipe.status, 0);
    EXPECT_EQ(toPipe.err, "");
    EXPECT_EQ(std::string(vips::VImage::new_from_buffer(toPipe.out.data(), toPipe.out.size(), "").get_string("vips-loader")),
              "jpegload_buffer");
    // What is not a photo is reported, and the pipe's contents are not left anywhere.
    Launch text = piped;
    writeText(folder / "words.txt", "no picture\n");
    text.standardInput = folder / "words.txt";
    const Outcome notAPhoto = convert({"-o", "-", "-"}, text);
    EXPECT_EQ(notAPhoto.status, 1);
    EXPECT_TRUE(contains(notAPhoto.err, "Standard input couldn't be opened as an image.")) << notAPhoto.err;
    // The reader of the pipe gets nothing at all, rather than the start of a picture.
    EXPECT_EQ(notAPhoto.out, "");
    // A reader that has gone away ends the run; nothing is left in the temporary folder.
    Launch closed = piped;
    closed.outputClosed = true;
    const Outcome gone = convert({"-o", "-", "-"}, closed);
    // Just not 0: the run may end by the signal for a broken pipe or with an error status.
    EXPECT_NE(gone.status, 0);
    EXPECT_EQ(temporary.names(), std::vector<std::string>{});

    // Binary pictures are not written to, nor read from, a terminal.
    Launch terminal;
    terminal.workingFolder = folder.path();
    // Both ends are terminals, so each of the two runs names only one "-" to show which end is
    // refused.
    terminal.terminal = true;
    const Outcome toTerminal = convert({"-o", "-", "c.png"}, terminal);
    EXPECT_EQ(toTerminal.status, 2);
    EXPECT_TRUE(contains(toTerminal.err, "Standard output is a terminal")) << toTerminal.err;
    const Outcome fromTerminal = convert({"-o", "x.jpg", "-"}, terminal);
    EXPECT_EQ(fromTerminal.status, 2);
    EXPECT_TRUE(contains(fromTerminal.err, "Standard input is a terminal")) << fromTerminal.err;
    EXPECT_FALSE(fs::exists(folder / "x.jpg"));
    EXPECT_EQ(temporary.names(), std::vector<std::string>{});
}

// Compares standard error as a whole, since the point is what is not printed.
TEST(Convert, QuietPrintsOnlyErrorsAndPlainLocalesGetPlainQuotes)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "c.png").c_str());
    // Stands in the way of the second run only: the first writes PNG, so its output is c-grel.png.
    writeText(folder / "c-grel.jpg", "there before");
    writeText(folder / "d.png", "not a picture");
    const Outcome quiet = convert({"-q", "-f", "png", "c.png", "d.png"}, folder.path());
    EXPECT_EQ(quiet.status, 1);
    // Neither the line for c.png nor the summary at the end appears.
    EXPECT_EQ(quiet.err, "grelworks-convert: \u201Cd.png\u201D couldn't be opened as an image.\n");
    const Outcome quietSkip = convert({"--quiet", "c.png"}, folder.path());
    EXPECT_EQ(quietSkip.status, 0);
    EXPECT_EQ(quietSkip.err, "");

    // These replace the UTF-8 locale childEnvironment() sets, and the same message then comes with
    // straight quotes.
    for (const std::string locale : {"LC_ALL=C", "LC_ALL=POSIX"}) {
        Launch plain;
        plain.workingFolder = folder.path();
        plain.environment = {locale};
        const Outcome run = convert({"-f", "png", "d.png"}, plain);
        EXPECT_EQ(run.err, "grelworks-convert: 'd.png' couldn't be opened as an image.\n"
                           "grelworks-convert: 0 converted, 0 skipped, 1 failed.\n") << locale;
        EXPECT_TRUE(contains(convert({"--film", "X", "c.png"}, plain).err, "no film called 'X'")) << locale;
    }
}

TEST(Convert, SetValuesOutsideAFieldsRangeNeedLeave)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "c.png").c_str());
    const Outcome refused = convert({"--set", "contrast=12", "c.png"}, folder.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "--set contrast=12 is outside the range of contrast, 0.50 to 2.00 (see --list); "
                                      "add --allow-out-of-range to use it anyway."))
        << refused.err;
    // The value is checked before any file is converted.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"c.png"});
    // The ends of a range are in it; leave given anywhere on the line counts.
    EXPECT_EQ(convert({"--set", "contrast=2", "--set", "contrast=0.5", "-o", "ends.png", "c.png"}, folder.path()).status, 0);
    // Here the permission comes after the value it is for.
    const Outcome allowed = convert({"--set", "red=-1", "--allow-out-of-range", "-o", "wild.png", "c.png"}, folder.path());
    EXPECT_EQ(allowed.status, 0) << allowed.err;
}

// Each case has to be refused with status 2 and its own message before the converter touches the
// folder.
TEST(Convert, BadCommandLinesSayWhatIsWrongAndWriteNothing)
{
    TemporaryFolder folder;
    solid(40, 30, {100, 60, 20}).pngsave((folder / "c.png").c_str());
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Names have to match exactly: "red", "Contrast" and the shortened "Tri-X" are all unknown. A
    // number has to fill its whole argument, which "1.2x" does not. The case with out/ and -Q
    // shows that the output folder is not made before the remaining options have been read.
    const std::vector<Case> cases{
        {{"--film", "Tri-X", "c.png"}, "There is no film called \u201CTri-X\u201D. The films are:\n  Ilford Delta 100\n"},
        {{"--filter", "red", "c.png"}, "There is no filter called \u201Cred\u201D. The filters are:\n  Natural\n"},
        {{"--set", "Contrast=1", "c.png"}, "There is no field called \u201CContrast\u201D. The fields are:\n  red\n"},
        {{"--set", "contrast=1.2x", "c.png"}, "\u201C1.2x\u201D is not a number (in --set contrast=1.2x)."},
        {{"--set", "contrast=nan", "c.png"}, "is not a number"},
        {{"--set", "contrast", "c.png"}, "--set needs FIELD=VALUE"},
        {{"-j", "0", "c.png"}, "-j/--jobs needs a whole number of at least 1"},
        {{"-f", "gif", "c.png"}, "-f/--format takes jpeg, png or tiff"},
        {{"--frobnicate", "c.png"}, "Unknown option"},
        {{"c.png", "-o"}, "-o/--output needs a value."},
        {{"-o", "", "c.png"}, "-o/--output needs a file or folder name, not an empty one."},
        {{"c.png", "--film"}, "--film needs a value."},
        {{"--set", "grainSize=0.1", "c.png"}, "outside the range of grainSize, 0.50 to 6.00"},
        {{"-o", "x.jpg", "-", "-"}, "Standard input (-) can be read only once."},
        {{"-"}, "A photo read from standard input (-) needs -o"},
        {{"-o", "-", "c.png", "c.png"}, "Only one picture can be written to standard output (-o -)."},
        {{"-o", "out/", "-Q", "c.png"}, "Unknown option"},
        {{}, "No input files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Outcome run = convert(c.arguments, folder.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, c.message)) << run.err;
        // A folder made too early would show here as well as a file.
        EXPECT_EQ(folder.names(), std::vector<std::string>{"c.png"});
    }
}

// Points the converter (and this process) at a presets folder of the test's own.
class OwnConfigFolder {
public:
    // The member `folder` exists before this body runs, so its path is valid. childEnvironment()
    // copies the variable for the converter, so the object has to live as long as the runs that
    // are to see it.
    OwnConfigFolder() { ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1); }
    // Runs before `folder` is destroyed, so the variable does not outlast the folder it names.
    ~OwnConfigFolder() { ::unsetenv("XDG_CONFIG_HOME"); }
    // The place below the configuration folder where the converter looks for presets; the object
    // itself does not create it.
    fs::path presets() const { return folder / "Grelworks" / "presets"; }

private:
    TemporaryFolder folder;
};

// What the engine writes in this process for the record, to compare with the converter.
std::vector<std::uint8_t> exportedBytes(const fs::path& source, const Adjustments& record, FileType type,
                                        ExportOptions options = {})
{
    TemporaryFolder folder;
    // No extension is needed, as the format is passed on its own.
    const fs::path file = folder / "expected";
    Renderer::exportImage(source, record, file, type, options);
    // Pixels are compared and not files, so compression and metadata do not matter. The bytes are
    // taken before the temporary folder goes away.
    return bytesOf(decoded(file));
}

// Builds each expected record in this process and compares the pixels exactly, which shows both
// the order in which the options act and that the converter and the engine agree.
TEST(Convert, SettingsFileComesFirstThenFilmFilterAndSet)
{
    OwnConfigFolder config;
    TemporaryFolder folder;
    // A gradient and not one colour: the vignette depends on the place in the picture and contrast
    // on its tones.
    gradient(120, 80).pngsave((folder / "c.png").c_str());
    Adjustments look;
    look.contrast = 1.4;
    look.vignette = 0.5;
    look.red = 0.9;
    look.fade = 0.3;
    look.blackPoint = 0.61;  // beyond the slider, as Auto can set it
    // A returned nullopt means success. The file holds a value outside the slider's range, yet the
    // runs below use it without --allow-out-of-range: that check is for --set.
    ASSERT_EQ(writeSettingsFile(folder / "look.grelworks", look), std::nullopt);

    Adjustments thenSet = look;
    thenSet.fade = 0.1;
    // Takes the last film of the table for the "Kodak Tri-X 400" named below, so a film added
    // after it would break this case.
    Adjustments thenFilm = mergedFilmLook(look, filmSimulations.back());
    thenFilm.grainAmount = 0;
    // The settings file is the base, then comes the film, then the filter, then --set. In the
    // second case fade goes from the file's 0.3 to 0.1 although --set stands first on the command
    // line.
    const struct {
        std::vector<std::string> options;
        Adjustments record;
    } cases[] = {
        {{"--settings", "look.grelworks"}, look},
        // Whatever the order on the command line.
        {{"--set", "fade=0.1", "--settings", "look.grelworks"}, thenSet},
        {{"--set", "grainAmount=0", "--film", "Kodak Tri-X 400", "--settings", "look.grelworks"}, thenFilm},
        {{"--filter", "Red", "--settings", "look.grelworks"}, applyingFilter(look, *findFilterPreset("Red"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> arguments = c.options;
        // The cases share out.png, so without --overwrite a later one would be compared with the
        // first one's picture.
        arguments.insert(arguments.end(), {"--overwrite", "-o", "out.png", "c.png"});
        const Outcome run = convert(arguments, folder.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(bytesOf(decoded(folder / "out.png")), exportedBytes(folder / "c.png", c.record, FileType::png));
    }

    // Members it does not know are reported and skipped; the rest still applies.
    writeText(folder / "newer.grelworks",
              R"({"format": "grelworks-settings", "version": 1, "adjustments": {"contrast": 1.4, "toning": 0.2}})");
    const Outcome newer = convert({"--settings", "newer.grelworks", "-o", "newer.png", "c.png"}, folder.path());
    EXPECT_EQ(newer.status, 0) << newer.err;
    EXPECT_TRUE(contains(newer.err, "warning: “newer.grelworks”: The field “toning” is not known"))
        << newer.err;

    // A file it cannot use stops the run before anything is written.
    writeText(folder / "bad.grelworks",
              R"({"format": "grelworks-settings", "version": 1, "adjustments": {"contrast": "high"}})");
    // Three different failures: a known field of the wrong type, a file that is not there, and a
    // file that holds something else.
    for (const auto& [file, message] :
         {std::pair{"bad.grelworks", "The field “contrast” must be a number, not a string."},
          std::pair{"missing.grelworks", "“missing.grelworks” can't be read"},
          std::pair{"c.png", "These are not Grelworks settings"}}) {
        const Outcome run = convert({"--settings", file, "-o", "never.png", "c.png"}, folder.path());
        // Unlike a photo that cannot be read, unusable settings would affect all the outputs, so
        // the whole command is refused with 2.
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, message)) << run.err;
        EXPECT_FALSE(fs::exists(folder / "never.png"));
    }
}

// Follows one presets folder from empty to holding a good and a broken preset, through --list and
// --film.
TEST(Convert, UserPresetsAreListedAndFoundByFilm)
{
    OwnConfigFolder config;
    TemporaryFolder folder;
    gradient(120, 80).pngsave((folder / "c.png").c_str());
    const Outcome none = convert({"--list"});
    EXPECT_TRUE(contains(none.out, "Your presets (--film), in " + config.presets().string() + ":\n  (none yet"))
        << none.out;

    Adjustments mine;
    mine.contrast = 1.7;
    mine.hdrAmount = 0.4;
    ASSERT_EQ(saveUserPreset(config.presets(), "Harsh light", mine), std::nullopt);
    // Has to come after saveUserPreset(), as only then does the presets folder exist. A lone brace
    // is not complete JSON.
    writeText(config.presets() / "Broken.grelworks", "{");
    const Outcome list = convert({"--list"});
    // The heading's colon comes directly before this name, so the broken preset is not listed
    // ahead of it.
    EXPECT_TRUE(contains(list.out, ":\n  Harsh light\n")) << list.out;

    // A preset of one's own sets every field, vignette and HDR included.
    Adjustments before;
    // `mine` leaves the vignette at its default. If the preset only changed the fields that differ
    // from the defaults, this 0.8 would survive and the pixels below would differ.
    before.vignette = 0.8;
    ASSERT_EQ(writeSettingsFile(folder / "before.grelworks", before), std::nullopt);
    const Outcome run =
        convert({"--settings", "before.grelworks", "--film", "Harsh light", "-o", "out.png", "c.png"}, folder.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(bytesOf(decoded(folder / "out.png")), exportedBytes(folder / "c.png", mine, FileType::png));

    const Outcome unknown = convert({"--film", "Soft light", "c.png"}, folder.path());
    EXPECT_EQ(unknown.status, 2);
    // One's own presets follow the built-in films in the list of valid names.
    EXPECT_TRUE(contains(unknown.err, "  Kodak Tri-X 400\n  Harsh light")) << unknown.err;
    const Outcome broken = convert({"--film", "Broken", "c.png"}, folder.path());
    EXPECT_EQ(broken.status, 2);
    // A preset that exists but cannot be read gets its own message, not the one for an unknown
    // name.
    EXPECT_TRUE(contains(broken.err, "The preset “Broken” can't be used")) << broken.err;
}

// Checks how many bands and how many bits the files hold, then that the output repeats exactly,
// then the depths that are refused.
TEST(Convert, DepthAndGreyShapeTheFilesSamples)
{
    TemporaryFolder folder;
    gradient(120, 80).pngsave((folder / "c.png").c_str());
    // The last option of each case has to be the output's name, as the loop reads the file back by
    // it.
    const struct {
        std::vector<std::string> options;
        int bands;
        VipsBandFormat format;
    } cases[] = {
        {{"--grey", "-o", "g.jpg"}, 1, VIPS_FORMAT_UCHAR},
        {{"--gray", "-o", "g.png"}, 1, VIPS_FORMAT_UCHAR},
        {{"--depth", "16", "-o", "d.png"}, 4, VIPS_FORMAT_USHORT},
        {{"--depth", "16", "--grey", "-o", "dg.tif"}, 1, VIPS_FORMAT_USHORT},
        {{"--depth", "8", "-o", "e.tif"}, 4, VIPS_FORMAT_UCHAR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> arguments = c.options;
        arguments.push_back("c.png");
        const Outcome run = convert(arguments, folder.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const vips::VImage written = decoded(folder / c.options.back());
        EXPECT_EQ(written.bands(), c.bands);
        EXPECT_EQ(written.format(), c.format);
    }
    // The options are a depth of 16 and grey, matching the --depth 16 --grey that wrote dg.tif in
    // the loop above.
    EXPECT_EQ(bytesOf(decoded(folder / "dg.tif")),
              exportedBytes(folder / "c.png", Adjustments{}, FileType::tiff, {16, true}));
    // The same file from one run to the next, a second later: its grey profile too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // g.png was written with --gray, so this also shows that the two spellings do the same. The
    // pause is longer than a second so that a time stored in whole seconds would differ between
    // the files.
    ASSERT_EQ(convert({"--grey", "-o", "again.png", "c.png"}, folder.path()).status, 0);
    // Compares the raw files, metadata included. EXPECT_TRUE keeps a failure from printing two
    // binary files.
    EXPECT_TRUE(readBytes(folder / "again.png") == readBytes(folder / "g.png"));

    // The first case names no format and so would give a JPEG, the default; the second asks for
    // one by its extension. The third has a format that could hold 16 bits, so only the depth
    // itself is wrong.
    for (const auto& [arguments, message] :
         {std::pair{std::vector<std::string>{"--depth", "16", "c.png"}, "for --depth 16 choose -f png or -f tiff"},
          std::pair{std::vector<std::string>{"--depth", "16", "-o", "x.jpg", "c.png"}, "JPEG holds 8 bits"},
          std::pair{std::vector<std::string>{"--depth", "12", "-f", "png", "c.png"}, "--depth takes 8 or 16"}}) {
        const Outcome run = convert(arguments, folder.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, message)) << run.err;
    }
}

}  // namespace
}  // namespace grel::testing
