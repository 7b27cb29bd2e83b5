// The manual pages and the shell completions against what the programs really accept:
// a new option without its documentation fails here, saying where to add it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "record/Presets.h"
#include "record/Version.h"
#include "tests/packaging/Commands.h"

namespace grel::testing {
namespace {

// The build must define both macros. Each path below starts from one of these folders, so the
// tests give the same result from whatever directory they are started in.
const fs::path sourceRoot = GREL_SOURCE_DIR;
const fs::path binaries = GREL_BINARY_DIR;

// A file that can't be opened gives an empty string, not an error, since nothing is copied from
// the stream. Callers that need the text have to check for that, as the manual page test does.
std::string readText(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A manual page's text with roff's escapes for dashes and fonts taken out.
std::string plainRoff(std::string text)
{
    // With both kinds of escape gone, `\fB\-\-film\fR` reads `--film`. The font escapes must go
    // because optionsIn wants a space, a bracket, a comma or the line's start before the dash, and
    // the B of `\fB` would hide the option.
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
}

// The options that a manual page describes under OPTIONS: those on the heading line
// that follows each .TP.
std::set<std::string> describedOptions(const std::string& page)
{
    std::set<std::string> described;
    // The page must have a ".SH OPTIONS" line: without one, find returns npos and substr throws.
    std::istringstream lines(page.substr(page.find(".SH OPTIONS")));
    bool heading = false;
    for (std::string line; std::getline(lines, line);) {
        // The text starts at the OPTIONS heading itself, so that one is let through and the next
        // section heading ends the search.
        if (line.starts_with(".SH") && !line.starts_with(".SH OPTIONS"))
            break;
        // At this point the flag still tells about the line before, so a heading is read on the
        // line after its .TP. Setting the flag first would look for options on the .TP line
        // itself.
        if (heading)
            described.merge(optionsIn(line));
        // Only a bare .TP counts. One written with an indent argument would not mark a heading.
        heading = line == ".TP";
    }
    return described;
}

struct Program {
    // Names both the executable and its page: "grelworks" stands for the program and for
    // grelworks.1.
    std::string name;
    // Options the help mentions that belong to another program (Qt's, for the app).
    std::set<std::string> notOurs;
};

std::string helpOf(const std::string& program)
{
    // Qt's offscreen platform lets the app start on a machine without a display. The status check
    // is an EXPECT because an ASSERT can't be used in a function that returns a value.
    const CommandOutcome help = runShell("QT_QPA_PLATFORM=offscreen " + shellQuoted(binaries / program) + " --help");
    EXPECT_EQ(help.status, 0) << help.err;
    return help.out;
}

// Compares in both directions, with different strictness: an option of the help may be mentioned
// anywhere in the page, but only those in headings under OPTIONS are held against the help.
TEST(ManualPages, DescribeEveryOptionOfTheHelpAndNoOther)
{
    for (const Program& program : {Program{"grelworks", {"-platform", "-style"}}, Program{"grelworks-convert", {}}}) {
        SCOPED_TRACE(program.name);
        const fs::path pageFile = sourceRoot / "packaging/man" / (program.name + ".1");
        const std::string page = plainRoff(readText(pageFile));
        // Stops here for a missing page, which readText returns as empty text: describedOptions
        // would throw on it.
        ASSERT_FALSE(page.empty()) << pageFile;
        std::set<std::string> inHelp = optionsIn(helpOf(program.name));
        // Shows that options were really found in the help. With an empty set the loop below would
        // pass without checking anything.
        ASSERT_TRUE(inHelp.contains("--help"));
        const std::set<std::string> inPage = optionsIn(page);
        for (const std::string& option : inHelp)
            EXPECT_TRUE(inPage.contains(option))
                << program.name << " --help lists " << option << ", but " << pageFile.filename().string()
                << " does not: describe it under OPTIONS in " << pageFile;
        // Taken out only after the first loop. The page must therefore mention -platform and
        // -style, yet giving them a heading of their own under OPTIONS fails the loop below.
        for (const std::string& option : program.notOurs)
            inHelp.erase(option);
        for (const std::string& option : describedOptions(page))
            EXPECT_TRUE(inHelp.contains(option))
                << pageFile << " describes " << option << ", which " << program.name << " --help does not list";
    }
}

TEST(ManualPages, FormatWithoutWarnings)
{
    for (const std::string page : {"grelworks.1", "grelworks-convert.1"}) {
        // -l formats the given file instead of looking up an installed page. The fixed width and
        // locale keep the result independent of the terminal and the user's language.
        const CommandOutcome shown =
            runShell("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l " + shellQuoted(sourceRoot / "packaging/man" / page));
        EXPECT_EQ(shown.status, 0) << page;
        // man reports its warnings on standard error and may still exit with 0, so this is the
        // check that catches them.
        EXPECT_EQ(shown.err, "") << page;
        EXPECT_NE(shown.out.find("SYNOPSIS"), std::string::npos) << page;
    }
}

// --help and --version answer on standard output and exit, without a display (a
// terminal over ssh); a wrong option is refused with the usage line.
TEST(CommandLines, HelpAndVersionNeedNoDisplayAndUnknownOptionsAreRefused)
{
    // Qt's xcb platform can't start without an X display. A program that set up its windows before
    // looking at its options would fail here instead of answering.
    const std::string noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb ";
    const fs::path app = binaries / "grelworks";
    for (const std::string option : {"--help", "-h"}) {
        const CommandOutcome help = runShell(noDisplay + shellQuoted(app) + " " + option);
        EXPECT_EQ(help.status, 0) << option << help.err;
        EXPECT_TRUE(help.out.starts_with("Usage: grelworks [OPTION]... [PHOTO]...\n")) << help.out;
        EXPECT_EQ(help.err, "");
    }
    for (const std::string option : {"--version", "-v"}) {
        const CommandOutcome version = runShell(noDisplay + shellQuoted(app) + " " + option);
        EXPECT_EQ(version.status, 0) << option << version.err;
        EXPECT_EQ(version.out, versionText("grelworks"));
    }
    // The loop above only shows that the program prints versionText. These two checks pin down the
    // text itself, with the program's name, the name in brackets and the version on the first
    // line.
    const std::string gnuFirstLine = "grelworks (Grelworks) " + std::string(versionNumber()) + "\n";
    EXPECT_TRUE(versionText("grelworks").starts_with(gnuFirstLine));
    EXPECT_NE(versionText("grelworks").find("\nLicense MIT"), std::string::npos);

    // An unknown long option, an unknown short one, and a known one given a value it doesn't take.
    // The photo's name after it must not turn the run into a normal start.
    for (const std::string wrong : {"--frobnicate", "-x", "--help=yes"}) {
        const CommandOutcome refused = runShell(noDisplay + shellQuoted(app) + " " + wrong + " photo.jpg");
        EXPECT_EQ(refused.status, 2) << wrong;
        // The usage line belongs on standard error here, whereas --help prints it on standard
        // output.
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("Usage: grelworks [OPTION]... [PHOTO]..."), std::string::npos) << refused.err;
    }

    const CommandOutcome convertVersion = runShell(shellQuoted(binaries / "grelworks-convert") + " --version");
    EXPECT_EQ(convertVersion.status, 0);
    EXPECT_EQ(convertVersion.out, versionText("grelworks-convert"));
}

// Built from sourceRoot, so it has to stay below it: globals of one file are initialised from top
// to bottom.
const fs::path completions = sourceRoot / "packaging/completions";

// What bash's completion offers for the words typed so far, as bash hands them over
// (the last one being completed), with the built converter found first on PATH.
std::vector<std::string> bashCompletes(const std::vector<std::string>& words)
{
    TemporaryFolder scratch;
    // The script plays bash's part: word 0 is the command, and COMP_CWORD is the index of the last
    // word. For {"--filter", ""} there are two arguments, so index 2 is the empty word being
    // completed. The candidates are then printed one to a line.
    writeText(scratch / "complete.bash",
              "source " + shellQuoted(completions / "grelworks-convert.bash") +
                  "\nCOMP_WORDS=(grelworks-convert \"$@\"); COMP_CWORD=$#\n_grelworks_convert\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    std::string command = "PATH=" + shellQuoted(binaries) + ":$PATH bash --norc " + shellQuoted(scratch / "complete.bash");
    // Single quotes carry backslashes and double quotes through unchanged, so the completion sees
    // a half-typed word as the user left it. A word with a single quote in it would end the
    // quoting early.
    for (const std::string& word : words)
        command += " " + shellQuoted(word);
    const CommandOutcome run = runShell(command);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> offered;
    std::istringstream lines(run.out);
    // With no candidates printf still prints one empty line, which must not count as an offer.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            offered.push_back(line);
    return offered;
}

// What fish's completion offers for a command line, without the descriptions.
std::vector<std::string> fishCompletes(const std::string& commandLine)
{
    TemporaryFolder scratch;
    // The command line stands in double quotes in the fish script, so it must hold no double quote
    // or dollar sign. A space at its end matters: it starts a new, empty word to complete.
    writeText(scratch / "complete.fish", "source " + shellQuoted(completions / "grelworks-convert.fish") +
                                             "\ncomplete -C \"" + commandLine + "\"\n");
    const CommandOutcome run =
        runShell("PATH=" + shellQuoted(binaries) + ":$PATH fish --no-config " + shellQuoted(scratch / "complete.fish"));
    EXPECT_EQ(run.err, "");
    std::vector<std::string> offered;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        offered.push_back(line.substr(0, line.find('\t')));
    return offered;
}

// Whether an interactive zsh, the converter's completion loaded the way compinit loads
// it from an fpath folder, turns `commandLine` and a Tab into `completed`. The screen is
// read until that shows or 20 seconds pass, so a loaded machine only makes it slower.
bool zshCompletes(const std::string& commandLine, const std::string& completed)
{
    TemporaryFolder scratch;
    // An outer zsh drives an inner one through a pseudo-terminal. The Tab is sent without a
    // newline, so the command line is completed but not run. Reading with -t doesn't wait for
    // output, and 80 rounds of a quarter second make up the 20 seconds. Exit status 0 means the
    // text was seen, 1 that time ran out.
    writeText(scratch / "complete.zsh", R"(setopt extendedglob
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='>'; PATH=$1:\$PATH; fpath=($2 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w -n z "$3"$'\t'
local screen= part
for i in {1..80}; do
  while zpty -r -t z part; do screen+=$part; done
  # zsh shows a removable suffix such as "=" in bold: the escapes out first.
  [[ ${screen//$'\e'\[[0-9\;\?]#[A-Za-z]/} == *"$4"* ]] && { zpty -d z; exit 0 }
  sleep 0.25
done
print -r -- "$screen"
zpty -d z
exit 1
)");
    // The arguments arrive as $1 to $4. What is typed shows on the screen too, so `completed` must
    // hold more than `commandLine` does, or it would match before any completion.
    const CommandOutcome run = runShell("zsh -f " + shellQuoted(scratch / "complete.zsh") + " " +
                                        shellQuoted(binaries) + " " + shellQuoted(completions) + " " +
                                        shellQuoted(commandLine) + " " + shellQuoted(completed));
    EXPECT_EQ(run.err, "");
    return run.status == 0;
}

TEST(Completions, ZshCompletesOptionsAndNamesInAnInteractiveShell)
{
    EXPECT_TRUE(zshCompletes("grelworks-convert --filter De", "--filter Deep\\ Red"));
    EXPECT_TRUE(zshCompletes("grelworks-convert --set grainS", "--set grainSize="));
    EXPECT_TRUE(zshCompletes("grelworks-convert --allow-o", "--allow-out-of-range"));
    EXPECT_TRUE(zshCompletes("grelworks-convert -f p", "-f png"));
}

// `name` picks the text out of an item. The result is sorted so that it can be compared with what
// a shell offers, whatever order either side keeps.
template <typename Range, typename Name>
std::vector<std::string> namesOf(const Range& range, Name name, const std::string& suffix = "")
{
    std::vector<std::string> names;
    for (const auto& item : range)
        names.push_back(std::string(name(item)) + suffix);
    std::sort(names.begin(), names.end());
    return names;
}

// Takes its argument by value, so a fresh result can be passed straight in and a caller's own list
// keeps its order.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Completions, OfferEveryOptionOfTheConverter)
{
    const std::set<std::string> inHelp = optionsIn(helpOf("grelworks-convert"));
    const std::vector<std::string> bash = bashCompletes({"-"});
    // Fish is asked twice, after one dash and after two, and an option counts as offered if either
    // answer has it.
    const std::vector<std::string> fish = sorted(fishCompletes("grelworks-convert -"));
    const std::vector<std::string> fishLong = sorted(fishCompletes("grelworks-convert --"));
    const std::string zsh = readText(completions / "_grelworks-convert");
    // The zsh function is read as text, not run. Its punctuation becomes spaces because optionsIn
    // accepts an option only after a space or the like: in `{-f,--format=}` the brace would
    // otherwise hide -f.
    const std::set<std::string> zshOptions = optionsIn(std::regex_replace(zsh, std::regex(R"([{}+='()*])"), " "));
    for (const std::string& option : inHelp) {
        EXPECT_NE(std::find(bash.begin(), bash.end(), option), bash.end())
            << "bash does not complete " << option << ": add it to packaging/completions/grelworks-convert.bash";
        const bool inFish = std::find(fish.begin(), fish.end(), option) != fish.end() ||
                            std::find(fishLong.begin(), fishLong.end(), option) != fishLong.end();
        EXPECT_TRUE(inFish) << "fish does not complete " << option
                            << ": add it to packaging/completions/grelworks-convert.fish";
        EXPECT_TRUE(zshOptions.contains(option))
            << "zsh does not complete " << option << ": add it to packaging/completions/_grelworks-convert";
    }
    // Only parses the file. The search through its text above would pass even if zsh couldn't load
    // it.
    const CommandOutcome zshSyntax = runShell("zsh -n " + shellQuoted(completions / "_grelworks-convert"));
    EXPECT_EQ(zshSyntax.status, 0) << zshSyntax.err;
}

TEST(Completions, OfferTheFilmFilterAndFieldNamesOfTheInstalledConverter)
{
    const auto films = namesOf(filmSimulations, [](const FilmSimulation& f) { return f.name; });
    const auto filters = namesOf(filterPresets, [](const FilterPreset& f) { return f.name; });
    const auto fields = namesOf(adjustmentFields, [](const AdjustmentField& f) { return f.name; }, "=");

    // Equality of sorted lists is strict both ways: a missing name, an extra one or one offered
    // twice fails.
    EXPECT_EQ(sorted(fishCompletes("grelworks-convert --film ")), films);
    EXPECT_EQ(sorted(fishCompletes("grelworks-convert --filter ")), filters);
    EXPECT_EQ(sorted(fishCompletes("grelworks-convert --set ")), fields);
    std::vector<std::string> escapedFilters = filters;
    for (std::string& name : escapedFilters)
        name = std::regex_replace(name, std::regex(" "), "\\ ");
    // Sorted anew because escaping can change the order: a space sorts before letters, but the
    // backslash that now precedes it sorts after the capitals.
    EXPECT_EQ(sorted(bashCompletes({"--filter", ""})), sorted(escapedFilters));
    EXPECT_EQ(sorted(bashCompletes({"--set", ""})), fields);
    // Names with spaces come back escaped for the command line, or as they are inside
    // a quote the user has opened.
    EXPECT_EQ(bashCompletes({"--film", "Kodak\\ Tri"}), std::vector<std::string>{"Kodak\\ Tri-X\\ 400"});
    EXPECT_EQ(bashCompletes({"--film", "\"Kodak Tri"}), std::vector<std::string>{"Kodak Tri-X 400"});
    // Not sorted, so the order of the formats is checked too. The parentheses keep the macro from
    // taking the commas in the braces as its own.
    EXPECT_EQ(fishCompletes("grelworks-convert -f "), (std::vector<std::string>{"jpeg", "png", "tiff"}));
}

}  // namespace
}  // namespace grel::testing
