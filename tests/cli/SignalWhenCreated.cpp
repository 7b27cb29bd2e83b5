// Preloaded into the converter by its tests: the process is sent SIGTERM the moment a
// temporary file (a name ending in ".tmp", created exclusively) exists, before the
// caller of open() gets its descriptor back. An end can come at any instant; this one
// comes at the worst for the file just made.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

int openThenSignal(const char* path, int flags, mode_t mode)
{
    using Open = int (*)(const char*, int, ...);
    const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    const int fd = real(path, flags, mode);
    const std::size_t length = std::strlen(path);
    if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL) && length > 4 && std::strcmp(path + length - 4, ".tmp") == 0)
        ::kill(::getpid(), SIGTERM);
    return fd;
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openThenSignal(path, flags, mode);
}

// The same call under its large-file name (one and the same on 64-bit systems).
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
