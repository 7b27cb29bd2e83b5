#pragma once

// Runs shell commands for the packaging tests: the built programs, the shells, cpack,
// dpkg-deb and lintian, as a user's terminal would.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>

#include "tests/files/Fixtures.h"

namespace grel::testing {

struct CommandOutcome {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// `command` is a shell command line; every path in it comes from the tests.
inline CommandOutcome runShell(const std::string& command)
{
    TemporaryFolder scratch;
    const fs::path errFile = scratch / "err";
    CommandOutcome outcome;
    FILE* pipe = ::popen((command + " 2>'" + errFile.string() + "' </dev/null").c_str(), "r");
    if (!pipe)
        return outcome;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        outcome.out.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = readBytes(errFile);
    return outcome;
}

inline std::string shellQuoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// The options a text names: -x and --long-name, each standing alone, not inside a word
// such as NAME-grel.jpg.
inline std::set<std::string> optionsIn(const std::string& text)
{
    static const std::regex option(R"((^|[\s,\[(|])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[2].str());
    return found;
}

}  // namespace grel::testing
