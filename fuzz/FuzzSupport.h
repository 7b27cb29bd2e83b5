#pragma once

// What the fuzz targets share: a folder of their own for the files they make.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace grel::fuzz {

// A folder for this process's files, removed at exit.
inline const std::filesystem::path& scratchFolder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "grel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// `size` bytes at `data`, as the file `name` in the scratch folder.
inline std::filesystem::path writtenFile(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path file = scratchFolder() / name;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
    if (size > 0)
        std::fwrite(data, 1, size, out);
    std::fclose(out);
    return file;
}

}  // namespace grel::fuzz
