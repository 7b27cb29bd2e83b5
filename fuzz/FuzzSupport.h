#pragma once

// What the fuzz targets share: a folder of their own for the files they make, and the
// end of a run before LeakSanitizer can lose sight of the run's threads.

#include <stdlib.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define GREL_FUZZ_LEAK_CHECKED 1
#endif
#endif

#include <chrono>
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

// The number in a one-number file of /proc, or -1.
inline long numberIn(const char* file)
{
    long number = -1;
    if (std::FILE* in = std::fopen(file, "r")) {
        if (std::fscanf(in, "%ld", &number) != 1)
            number = -1;
        std::fclose(in);
    }
    return number;
}

// Ends this process, after a leak check of its own, before the kernel's thread ids can come
// round to the first ones it had; scripts/fuzz then goes on in a new process on the same
// corpus. Clang 16's AddressSanitizer never learns that a joinable thread was joined: the
// thread stays in its registry as finished, under its kernel id, until the process ends.
// LeakSanitizer looks up each thread by that id and takes the first entry that has it, so a
// new thread given the id of an earlier one of the process (pid_max can be the kernel's
// default of 32768, one counter for every process of the namespace, which a busy machine
// goes round in a couple of minutes) is taken for the finished one, and its stack and
// thread-locals go unscanned:
// what only they hold, such as the engine's per-thread scratch and libc's list of a
// thread's thread_local destructors, is reported as leaked. Halfway round leaves more ids
// than a run takes before this is called again.
inline void endBeforeThreadIdsComeRound()
{
    using Clock = std::chrono::steady_clock;
    static const long idLimit = numberIn("/proc/sys/kernel/pid_max");
    static long lastId = ::getpid();  // the process's first id
    static long idsGone = 0;
    static long runs = 0;
    static const Clock::time_point began = Clock::now();
    static Clock::time_point looked = began;
    ++runs;
    const Clock::time_point now = Clock::now();
    if (idLimit <= 0 || now - looked < std::chrono::milliseconds(50))
        return;
    looked = now;
    const long id = numberIn("/proc/sys/kernel/ns_last_pid");
    if (id < 0)
        return;
    idsGone += (id - lastId + idLimit) % idLimit;
    lastId = id;
    if (idsGone < idLimit / 2)
        return;
#ifdef GREL_FUZZ_LEAK_CHECKED
    __lsan_do_leak_check();  // reports and ends the process with an error if anything leaked
#endif
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder(), ignored);
    // The last line of the process: scripts/fuzz looks for it there.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - began).count();
    std::fflush(nullptr);
    std::fprintf(stderr, "INFO: thread ids halfway round: ending this run after %ld runs in %lld second(s)\n",
                 runs - 1, static_cast<long long>(seconds));
    std::_Exit(0);  // not exit(): libFuzzer takes that for a crash of the target
}

}  // namespace grel::fuzz
