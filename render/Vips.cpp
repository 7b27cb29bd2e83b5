#include "render/Vips.h"

#include <atomic>
#include <filesystem>
#include <libintl.h>
#include <mutex>
#include <string>

#include <gmodule.h>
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

// libvips loads every module in LIBDIR/vips-modules-MAJOR.MINOR at start-up, LIBDIR
// found from its installation prefix, which the environment's VIPSHOME names when set.
// Started with VIPSHOME naming a prefix that holds no modules, it loads none; the
// messages' translations are then bound to the real prefix again.
constexpr const char* prefixWithoutModules = "/nonexistent/grelworks-loads-libvips-modules-when-needed";

// "MAJOR.MINOR" of the libvips running, as its folders and messages are named.
std::string vipsSeries()
{
    return std::to_string(vips_version(0)) + "." + std::to_string(vips_version(1));
}

std::string moduleFolder()
{
    return std::string(GREL_VIPS_LIBDIR) + "/vips-modules-" + vipsSeries();
}

std::once_flag optionalLoadersOnce;
std::atomic<bool> optionalLoadersLoaded{false};

// Every module of the folder, as libvips loads them: each registers its loaders when opened.
void loadModules()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(moduleFolder(), error)) {
        if (entry.path().extension() != "." G_MODULE_SUFFIX)
            continue;
        if (GModule* module = g_module_open(entry.path().c_str(), G_MODULE_BIND_LAZY))
            g_module_make_resident(module);
        else
            g_warning("could not load %s: %s", entry.path().c_str(), g_module_error());
    }
    optionalLoadersLoaded.store(true);
}

}  // namespace

void ensureVipsStarted()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Installed before start-up so that even start-up chatter is filtered.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          filterLibraryMessage, nullptr);
        // A VIPSHOME set by whoever started us names a libvips of its own: left as it is,
        // and its modules loaded at start-up.
        const bool modulesWhenNeeded = g_getenv("VIPSHOME") == nullptr;
        if (modulesWhenNeeded)
            g_setenv("VIPSHOME", prefixWithoutModules, true);
        if (VIPS_INIT("grelworks") != 0)
            vips_error_exit("could not start libvips");
        if (modulesWhenNeeded) {
            g_unsetenv("VIPSHOME");
            bindtextdomain(("vips" + vipsSeries()).c_str(), GREL_VIPS_PREFIX "/share/locale");
        } else {
            optionalLoadersLoaded.store(true);
        }
        // libvips caches loads by file name alone: a photo replaced on disk (for example
        // by exporting onto it) would come back as the old picture. Every load must read
        // the file as it is now.
        vips_cache_set_max(0);
    });
}

void loadOptionalVipsLoaders()
{
    ensureVipsStarted();
    if (!optionalLoadersLoaded.load())
        std::call_once(optionalLoadersOnce, loadModules);
}

const char* vipsLoaderFor(const char* file)
{
    ensureVipsStarted();
    const char* loader = vips_foreign_find_load(file);
    if (!loader && !optionalLoadersLoaded.load()) {
        vips_error_clear();
        loadOptionalVipsLoaders();
        loader = vips_foreign_find_load(file);
    }
    if (!loader)
        vips_error_clear();
    return loader;
}

void setLibraryWarningsShown(bool shown)
{
    libraryWarningsShown.store(shown, std::memory_order_relaxed);
}

bool saysOutOfMemory(std::string_view libraryText)
{
    return libraryText.find("vips_tracked: ") != std::string_view::npos ||
           libraryText.find("Insufficient memory") != std::string_view::npos ||
           libraryText.find("No space for output buffer") != std::string_view::npos ||
           libraryText.find("Out of memory") != std::string_view::npos ||
           libraryText.find("Error creating thread") != std::string_view::npos;
}

}  // namespace grel
