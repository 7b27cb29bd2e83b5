// Bytes as a converter command line (words separated by NUL bytes): parsed, and the
// outputs planned, as grelworks-convert does before it converts anything.
#include <string>
#include <vector>

#include "cli/Conversion.h"
#include "cli/ConvertOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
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
        if (options.action == ConvertOptions::Action::convert)
            planConversions(options);
    } catch (const UsageError&) {
    }
    return 0;
}
