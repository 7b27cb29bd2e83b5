#include "render/Vips.h"

#include <atomic>
#include <mutex>

#include <vips/vips8>

namespace grel {

namespace {

std::atomic<bool> libraryWarningsShown{false};

void filterLibraryMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    const bool serious = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0;
    if (serious || libraryWarningsShown.load(std::memory_order_relaxed))
        g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

void ensureVipsStarted()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Installed before start-up so that even start-up chatter is filtered.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          filterLibraryMessage, nullptr);
        if (VIPS_INIT("grelworks") != 0)
            vips_error_exit("could not start libvips");
        // libvips caches loads by file name alone: a photo replaced on disk (for example
        // by exporting onto it) would come back as the old picture. Every load must read
        // the file as it is now.
        vips_cache_set_max(0);
    });
}

void setLibraryWarningsShown(bool shown)
{
    libraryWarningsShown.store(shown, std::memory_order_relaxed);
}

}  // namespace grel
