// The converter's command-line parser, called in this process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/Conversion.h"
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

// A batch is planned (each file found below a folder looked at, for camera RAW files
// among them) before anything in this process has started libvips.
TEST(ConvertOptions, ARecursiveBatchIsPlannedFirstThing)
{
    std::string folder = (std::filesystem::temp_directory_path() / "grel-options-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(folder.data()));
    std::ofstream(std::filesystem::path(folder) / "photo.dng") << "not really a photo";
    CommandLine batch({"grelworks-convert", "-r", folder});
    const std::vector<ConversionTask> tasks = planConversions(batch.parse());
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace grel::convert
