// libvips before Qt: GLib uses "signals" as a name.
#include <vips/vips8>

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "HardeningSupport.h"

namespace grel::hardening {
namespace {

// The bytes of the file that a failed export must leave alone.
const std::string existingBytes = "an earlier export, to be kept if the new one fails\n";

// A disk with room for 32 KiB more: the 640 x 480 photo needs several times that.
constexpr long fullDiskLimit = 32 * 1024;

// Each test starts with a folder that holds one earlier export and a model already showing
// good.jpg. A test then tries to export and compares the folder's listing and bytes with that
// known start, so a lost, changed or left-over file shows up.
class ExportFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::writeText(out / "existing.jpg", existingBytes);
        model = std::make_unique<GrelModel>();
        ASSERT_TRUE(loadAndWaitForPreview(*model, corpus() / "good.jpg"));
    }
    void TearDown() override
    {
        // The model goes first and the work it started is waited for afterwards, so that none of
        // it runs on into the next test. The output folder is a member and outlives both steps.
        model.reset();
        drainBackgroundWork();
    }

    // Exports the shown photo to `destination` through the save panel and returns the
    // message that the window would show.
    std::optional<QString> exportTo(const fs::path& destination)
    {
        // Cleared so that the returned message belongs to this export; one left by an earlier pass
        // of a loop would otherwise pass for a new failure.
        model->setErrorMessage(std::nullopt);
        model->setSavePanelFactory(confirmingPanels(destination));
        model->startExport();
        // The export must count as running as soon as startExport() returns. If it did not, the
        // wait below would end at once and the message would be read too early.
        EXPECT_TRUE(model->isExporting());
        EXPECT_TRUE(waitForExportToEnd(*model));
        return model->errorMessage();
    }

    // Nothing half-written anywhere and the earlier file as it was.
    void expectFolderUntouched()
    {
        // The whole listing is compared, so a partial file under another name fails the test just
        // as a missing one does.
        EXPECT_EQ(out.names(), std::vector<std::string>{"existing.jpg"});
        EXPECT_EQ(testing::readBytes(out / "existing.jpg"), existingBytes);
    }

    testing::TemporaryFolder out;
    std::unique_ptr<GrelModel> model;
};

struct UnwritableDestination {
    const char* what;
    const char* path;     // under the output folder
    const char* message;  // the writer's description, up to the folder's name
};

const UnwritableDestination unwritableDestinations[] = {
    {"a folder that does not exist", "no such folder/photo.jpg", "The folder \u201C"},
    // Where root ignores a folder's permission bits, a file standing where the folder
    // should be still stops every writer.
    {"a folder that is a file", "existing.jpg/photo.jpg", "The folder \u201C"},
};

TEST_F(ExportFailureTest, AnUnwritableDestinationShowsWhyAndWritesNothing)
{
    for (const UnwritableDestination& destination : unwritableDestinations) {
        SCOPED_TRACE(destination.what);
        // For the second case this is existing.jpg/photo.jpg, whose parent is the file
        // existing.jpg; the message has to name that full parent path.
        const fs::path file = out / destination.path;
        const std::optional<QString> message = exportTo(file);
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->startsWith(QString::fromUtf8(destination.message))) << message->toStdString();
        EXPECT_TRUE(message->contains(QString::fromStdString(file.parent_path().string()))) << message->toStdString();
        EXPECT_FALSE(model->isExporting());
        expectFolderUntouched();
    }
}

TEST_F(ExportFailureTest, AReadOnlyFolderShowsWhyAndWritesNothing)
{
    if (permissionsAreIgnored())
        return expectPassesAsUnprivilegedUser("ExportFailureTest.AReadOnlyFolderShowsWhyAndWritesNothing");
    // Read and execute without write: the folder can still be entered and listed, but no entry can
    // be created in it.
    fs::permissions(out.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::optional<QString> message = exportTo(out / "photo.jpg");
    // Restored before the first assertion, because a failing ASSERT leaves the test at once and
    // the folder would stay read-only.
    fs::permissions(out.path(), fs::perms::owner_all);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->startsWith(QStringLiteral("You don't have permission to save \u201Cphoto.jpg\u201D")))
        << message->toStdString();
    expectFolderUntouched();

    // The converter meets the same folder. The lambda gives the permissions back as soon as the
    // run has ended, before its outcome is looked at.
    const ProcessOutcome run = [&] {
        fs::permissions(out.path(), fs::perms::owner_read | fs::perms::owner_exec);
        ProcessOutcome outcome = runConverter({"-o", (out / "photo.jpg").string(), (corpus() / "good.jpg").string()});
        fs::permissions(out.path(), fs::perms::owner_all);
        return outcome;
    }();
    // A converter killed at the deadline or ended by a signal keeps exit code -1, so this catches
    // those endings too.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.errorOutput.find("permission"), std::string::npos) << run.errorOutput;
    expectFolderUntouched();
}

// The file-size limit applies to the whole test process while it is lowered; nothing
// else writes files meanwhile.
class FullDisk {
public:
    explicit FullDisk(long bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // SIGXFSZ ends a process by default. Ignored, it lets the write beyond the limit fail with
        // EFBIG, which the exporter can report. It has to be ignored before the limit drops.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays as it was, since a process without
        // privileges could not raise it again afterwards.
        const rlimit limit{rlim_t(bytes), saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in reverse order: the limit is lifted while the signal is still ignored, so no write
    // in between can end the test process.
    ~FullDisk()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(ExportFailureTest, AFullDiskKeepsTheExistingFileAndShowsWhy)
{
    // Declared outside the block so that the limit is gone again before the checks run. exportTo()
    // waits for the export to end, which keeps the background write inside the block.
    std::optional<QString> message;
    {
        FullDisk disk(fullDiskLimit);
        message = exportTo(out / "existing.jpg");
    }
    ASSERT_TRUE(message);
    // The limit raises EFBIG, not the error of a disk without space, hence a text about size.
    EXPECT_EQ(*message, QString::fromStdString("The file \u201C" + (out / "existing.jpg").string() +
                                               "\u201D couldn't be written: it would be too large."));
    expectFolderUntouched();
}

TEST_F(ExportFailureTest, ExportingOverAnExistingFileOrTheSourceItselfWritesTheConvertedPicture)
{
    // The source is a copy in the output folder, so that exporting over it leaves the shared
    // corpus as it is for other tests.
    fs::copy_file(corpus() / "good.jpg", out / "photo.jpg");
    ASSERT_TRUE(loadAndWaitForPreview(*model, out / "photo.jpg"));
    // The reference goes to a new name first, and the source is overwritten last, so that the
    // earlier exports still read the untouched photo.
    EXPECT_FALSE(exportTo(out / "reference.jpg"));
    EXPECT_FALSE(exportTo(out / "existing.jpg"));
    EXPECT_FALSE(exportTo(out / "photo.jpg"));
    EXPECT_EQ(out.names(), (std::vector<std::string>{"existing.jpg", "photo.jpg", "reference.jpg"}));
    const vips::VImage reference = testing::decoded(out / "reference.jpg");
    for (const char* name : {"existing.jpg", "photo.jpg"}) {
        SCOPED_TRACE(name);
        // The decoded pictures are compared, not the files' bytes. Equality shows that the old
        // text was replaced and that writing over the source did not spoil what was read from it.
        EXPECT_EQ(testing::bytesOf(testing::decoded(out / name)), testing::bytesOf(reference));
    }
}

struct ConverterFailure {
    const char* what;
    std::vector<std::string> arguments;  // "OUT/" stands for the output folder, "IN" for the photo
    std::string message;                 // a part of the report
    // Empty for no limit. The skipped case passes {} here only to reach the exit code that
    // follows.
    std::optional<long> fileSizeLimit = std::nullopt;
    int exitCode = 1;  // 0 where the file is skipped rather than failed
};

TEST_F(ExportFailureTest, TheConverterReportsEveryFailedWriteAndKeepsEveryFile)
{
    fs::copy_file(corpus() / "good.jpg", out / "photo.jpg");
    // Kept to prove after each run that the input is unchanged, above all where the destination is
    // the input itself.
    const std::string photoBytes = testing::readBytes(out / "photo.jpg");
    const std::vector<ConverterFailure> failures = {
        {"a folder that does not exist", {"-o", "OUT/no such folder/x.jpg", "IN"}, "doesn't exist"},
        {"a folder that is a file", {"-o", "OUT/existing.jpg/x.jpg", "IN"}, "part of its path is a file"},
        {"the destination is the source", {"--overwrite", "-o", "IN", "IN"}, "is an input file"},
        {"an existing destination, skipped", {"-o", "OUT/existing.jpg", "IN"}, "already exists; skipped", {}, 0},
        {"a full disk", {"--overwrite", "-o", "OUT/existing.jpg", "IN"}, "it would be too large", fullDiskLimit},
    };
    for (const ConverterFailure& failure : failures) {
        SCOPED_TRACE(failure.what);
        std::vector<std::string> arguments;
        // "OUT/existing.jpg/x.jpg" loses its first four characters and becomes existing.jpg/x.jpg
        // under the output folder; options such as "-o" pass through unchanged.
        for (const std::string& argument : failure.arguments) {
            if (argument == "IN")
                arguments.push_back((out / "photo.jpg").string());
            else if (argument.starts_with("OUT/"))
                arguments.push_back((out / argument.substr(4)).string());
            else
                arguments.push_back(argument);
        }
        RunOptions options;
        // The limit applies to the converter's process alone, so FullDisk is not needed here. A
        // converter that let the signal end it would report exit code -1 instead of the expected
        // 1.
        options.fileSizeLimit = failure.fileSizeLimit;
        const ProcessOutcome run = runConverter(arguments, options);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, failure.exitCode) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find(failure.message), std::string::npos) << run.errorOutput;
        // Checked after every case, as all of them share one folder and a leftover would change
        // the start of the next.
        EXPECT_EQ(out.names(), (std::vector<std::string>{"existing.jpg", "photo.jpg"}));
        EXPECT_EQ(testing::readBytes(out / "existing.jpg"), existingBytes);
        EXPECT_EQ(testing::readBytes(out / "photo.jpg"), photoBytes);
    }
}

}  // namespace
}  // namespace grel::hardening
