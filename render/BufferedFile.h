#pragma once

#include <cstdio>
#include <filesystem>
#include <vector>

namespace grel::detail {

// A file opened for reading through stdio with a large buffer of its own: the codec
// libraries read a few kilobytes at a time, and the buffer saves most of the system
// calls. Closed when it goes.
class BufferedFile {
public:
    explicit BufferedFile(const std::filesystem::path& file) : file_(std::fopen(file.c_str(), "rbe"))
    {
        if (file_) {
            buffer_.resize(std::size_t(1) << 16);
            std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
        }
    }
    ~BufferedFile()
    {
        if (file_)
            std::fclose(file_);
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Nothing when the file could not be opened.
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_;
    std::vector<char> buffer_;  // freed after the file closes
};

}  // namespace grel::detail
