// grelworks-convert: the Grelworks conversion for a batch of files, from a terminal.
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include "cli/Conversion.h"
#include "record/Version.h"
#include "render/ColourProfiles.h"
#include "render/Export.h"
#include "render/Vips.h"

namespace {

using namespace grel::convert;

constexpr const char* programName = "grelworks-convert";

// Redraws one status line on a terminal; messages for single files go above it.
class ProgressBar {
public:
    // Shows an empty bar before the first report arrives. The total must not be zero, because
    // draw() divides by it; main() builds a bar only for two or more tasks.
    explicit ProgressBar(std::size_t total) { draw(0, total, ""); }

    void show(const ConversionReport& r)
    {
        // The carriage return and erase code wipe the bar, so the message takes over its line and
        // draw() puts the bar back on the line below.
        for (const auto& line : {r.result.message, r.result.warning})
            if (line)
                std::fprintf(stderr, "\r\033[K%s: %s\n", programName, line->c_str());
        draw(r.finished, r.total, r.task.input.filename().string());
        // Leaves the finished bar standing, so that the closing summary starts on a line of its
        // own.
        if (r.finished == r.total)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    static void draw(std::size_t finished, std::size_t total, const std::string& last)
    {
        constexpr std::size_t width = 30;
        // Multiplying first keeps the integer division from giving 0 until the end. It rounds
        // down: 1 of 7 gives 30 / 7 = 4 marks, and all 30 appear only when finished equals total.
        const std::size_t done = width * finished / total;
        std::string bar(done, '#');
        bar.append(width - done, '.');
        std::fprintf(stderr, "\r\033[K[%s] %zu/%zu %s", bar.c_str(), finished, total, last.c_str());
        std::fflush(stderr);
    }
};

// The same "-" stands for either stream, so the caller has to say which side the path is on.
std::string plainName(const std::filesystem::path& path, bool asOutput)
{
    if (path == standardStream)
        return asOutput ? "standard output" : "standard input";
    return path.string();
}

void reportLine(const ConversionReport& r, bool quiet)
{
    // Warnings are shown even to a quiet run: its output is not what it seems.
    if (r.result.warning)
        std::fprintf(stderr, "%s: %s\n", programName, r.result.warning->c_str());
    // A failed result must carry a message, since it is read here without a check. Failures come
    // before the quiet test so that a quiet run still prints them.
    if (r.result.outcome == ConversionResult::Outcome::failed)
        std::fprintf(stderr, "%s: %s\n", programName, r.result.message->c_str());
    else if (quiet)
        return;
    else if (r.result.message)
        std::fprintf(stderr, "%s: %s\n", programName, r.result.message->c_str());
    else
        std::fprintf(stderr, "%s -> %s\n", plainName(r.task.input, false).c_str(),
                     plainName(r.task.output, true).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // Only the character set: it decides the quotes of the messages. Numbers stay in
    // the C form, which is what --set reads and --list writes.
    std::setlocale(LC_CTYPE, "");
    ConvertOptions options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", programName, e.what());
        // Status 2 marks a command line that was refused; 1 is kept for runs in which something
        // failed.
        return 2;
    }
    switch (options.action) {
    case ConvertOptions::Action::help:
        std::fputs(helpText().c_str(), stdout);
        return 0;
    case ConvertOptions::Action::version:
        std::fputs(grel::versionText(programName).c_str(), stdout);
        return 0;
    case ConvertOptions::Action::list:
        std::fputs(listText().c_str(), stdout);
        return 0;
    case ConvertOptions::Action::convert:
        break;
    }
    for (const std::string& warning : options.warnings)
        std::fprintf(stderr, "%s: warning: %s\n", programName, warning.c_str());

    // An interrupted batch leaves no half-written files behind.
    grel::Renderer::removeUnfinishedExportsOnSignals();
    grel::ensureVipsStarted();
    grel::setLibraryWarningsShown(options.verbose);
    grel::Renderer::setConvertsProfilesToSRGB(options.convertProfiles);
    // Declared at this level so that the copy outlives convertAll(), whose tasks may read from its
    // path.
    std::optional<StandardInputCopy> standardInput;
    if (std::find(options.inputs.begin(), options.inputs.end(), standardStream) != options.inputs.end()) {
        try {
            standardInput.emplace();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", programName, e.what());
            // If standard input cannot be copied, the whole run stops here, before any other input
            // is converted.
            return 1;
        }
    }
    const std::vector<ConversionTask> tasks =
        planConversions(options, standardInput ? standardInput->path() : std::filesystem::path());
    // The bar redraws itself with terminal codes, which would clutter a log, so redirected errors
    // get plain lines instead.
    const bool showBar = tasks.size() > 1 && !options.quiet && ::isatty(STDERR_FILENO);
    std::optional<ProgressBar> bar;
    if (showBar)
        bar.emplace(tasks.size());
    const ConversionCounts counts = convertAll(tasks, options, [&](const ConversionReport& r) {
        if (bar)
            bar->show(r);
        else
            reportLine(r, options.quiet);
    });
    // One file converted without trouble needs no summary, as its own line has said it; a single
    // skipped or failed file still gets one.
    if (!options.quiet && (tasks.size() != 1 || counts.converted != 1))
        std::fprintf(stderr, "%s: %zu converted, %zu skipped, %zu failed.\n", programName, counts.converted,
                     counts.skipped, counts.failed);
    // Skipped files do not make the run a failure.
    return counts.failed == 0 ? 0 : 1;
}
