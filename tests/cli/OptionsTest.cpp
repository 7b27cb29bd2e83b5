// The converter's command-line parser, called in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/ConvertOptions.h"

namespace grel::convert {
namespace {

// Words as main() gets them, kept alive as long as the test.
struct CommandLine {
    explicit CommandLine(std::vector<std::string> words) : words_(std::move(words))
    {
        for (std::string& word : words_)
            argv_.push_back(word.data());
        argv_.push_back(nullptr);
    }
    ConvertOptions parse() { return parseOptions(int(words_.size()), argv_.data()); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// A front end or a test may parse several command lines in one process: one that
// stopped in the middle of a cluster of short options leaves nothing to the next.
TEST(ConvertOptions, EveryParseStartsAfresh)
{
    CommandLine stopped({"grelworks-convert", "-Zo"});
    EXPECT_THROW(stopped.parse(), UsageError);
    CommandLine plain({"grelworks-convert", "photo.jpg"});
    const ConvertOptions options = plain.parse();
    EXPECT_EQ(options.inputs, std::vector<std::filesystem::path>{"photo.jpg"});
    EXPECT_FALSE(options.output);
}

}  // namespace
}  // namespace grel::convert
