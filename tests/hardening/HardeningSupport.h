#pragma once

// What the hardening tests share: the corpus of bad files, a converter run watched
// from outside, and a model on the real engine.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Before Fixtures.h, whose grel::testing would hide GoogleTest's ::testing there.
#include "ModelTestSupport.h"
#include "Fixtures.h"
#include "model/GrelModel.h"

namespace grel::hardening {

namespace fs = std::filesystem;

// The files written by make-bad-corpus.sh, in a folder of their own that every user
// may enter (so that a process without root's privileges can try them too).
class Corpus {
public:
    Corpus();
    fs::path operator/(const std::string& name) const { return folder_ / name; }
    const fs::path& path() const { return folder_.path(); }
    // Whether the script could write a HEIF file with this libvips.
    bool hasHeic() const;

private:
    testing::TemporaryFolder folder_;
};

// The corpus of the current test binary, made on first use.
const Corpus& corpus();

// True when permission bits do not stop this process from reading a file (root).
bool permissionsAreIgnored();

struct ProcessOutcome {
    bool finished = false;     // false: still running at the deadline, and killed
    int exitCode = -1;         // -1 when it ended by a signal
    int signal = 0;
    std::string errorOutput;   // its standard error (and output)
    long peakMemoryKiB = 0;    // its largest resident set
};

struct RunOptions {
    int timeoutSeconds = 60;
    std::optional<unsigned> asUser;  // a user id (with its group) to run as
    // The largest file the program may write, in bytes: a disk that fills up, or a
    // shell's `ulimit -f`. The signal that a write beyond it raises is left as a shell
    // leaves it, to end the program: the program must ignore it, so that the write
    // fails with EFBIG instead.
    std::optional<long> fileSizeLimit;
    // NAME=VALUE entries added to the program's environment.
    std::vector<std::string> environment;
};

// The converter and the corpus script the tests use: the build's own, or the copies
// named by GREL_TEST_CONVERT and GREL_TEST_CORPUS_SCRIPT (see
// expectPassesAsUnprivilegedUser).
fs::path converterProgram();
fs::path corpusScript();

// Runs `program` with `arguments` and waits for it to end (killing it at the deadline).
ProcessOutcome runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                          const RunOptions& options = {});

ProcessOutcome runConverter(const std::vector<std::string>& arguments, const RunOptions& options = {});

// The user id of "nobody", for running something without root's privileges.
std::optional<unsigned> unprivilegedUser();

// For a test that needs permission bits to count, while the tests run as root: runs the
// test `testName` of this same binary again as the user "nobody" (with a corpus of its
// own) and expects it to pass; skips when there is no such user.
void expectPassesAsUnprivilegedUser(const std::string& testName);

// The model's load-failure text for a file name.
QString loadFailure(const std::string& fileName);

// Loads `file` into the model and waits for its first preview; false when the load
// failed or nothing was published in time.
bool loadAndWaitForPreview(GrelModel& model, const fs::path& file);

// A save panel that confirms `destination` with the format at `formatIndex`.
SavePanelFactory confirmingPanels(fs::path destination, int formatIndex = 0);

// Waits until the model's export has ended.
bool waitForExportToEnd(GrelModel& model);

// Lets every background computation end and delivers their results.
void drainBackgroundWork();

}  // namespace grel::hardening
