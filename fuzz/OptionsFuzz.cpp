// Bytes as a converter command line (words separated by NUL bytes): parsed, and the
// outputs planned, as grelworks-convert does before it converts anything. Planning
// looks at the named files and walks folders (-r), so it runs in a folder of its own
// and only for command lines that stay inside it.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/Conversion.h"
#include "cli/ConvertOptions.h"

namespace {

namespace fs = std::filesystem;

bool staysInside(const fs::path& path)
{
    if (path.is_absolute())
        return false;
    for (const fs::path& part : path)
        if (part == "..")
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const fs::path& folder = grel::fuzz::scratchFolder();
    fs::create_directories(folder / "photos" / "holiday");
    std::ofstream(folder / "photos" / "a.jpg") << "a";
    std::ofstream(folder / "photos" / "holiday" / "b.png") << "b";
    std::ofstream(folder / "c.tif") << "c";
    return ::chdir(folder.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    grel::fuzz::endBeforeThreadIdsComeRound();
    using namespace grel::convert;
    std::vector<std::string> words{"grelworks-convert"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    if (!word.empty())
        words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
        const ConvertOptions options = parseOptions(int(words.size()), argv.data());
        if (options.action != ConvertOptions::Action::convert)
            return 0;
        for (const fs::path& input : options.inputs)
            if (!staysInside(input))
                return 0;
        if (options.output && !staysInside(*options.output))
            return 0;
        planConversions(options);
    } catch (const UsageError&) {
    }
    return 0;
}
