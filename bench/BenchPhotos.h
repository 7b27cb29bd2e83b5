// The benchmark photos and the record that makes every step of the chain act, shared by
// the engine's benchmark and the window's drag benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "record/Adjustments.h"
#include "record/Presets.h"

namespace grel {

// The folder with the benchmark photos: GREL_BENCH_PHOTOS when set, else the build
// folder's, made by bench/photos on first use.
inline std::filesystem::path photoFolder()
{
    namespace fs = std::filesystem;
    static const fs::path folder = [] {
        if (const char* given = std::getenv("GREL_BENCH_PHOTOS"))
            return fs::path(given);
        const fs::path built = GREL_BENCH_PHOTOS_FOLDER;
        if (!fs::exists(built / "path-6000x3750.jpg") || !fs::exists(built / "path-1600x1000.jpg")) {
            const std::string command =
                std::string("'") + GREL_BENCH_PHOTOS_SCRIPT + "' '" + built.string() + "' >/dev/null";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not make the benchmark photos with %s\n", GREL_BENCH_PHOTOS_SCRIPT);
                std::exit(1);
            }
        }
        return built;
    }();
    return folder;
}

inline const std::filesystem::path& largePhoto()
{
    static const std::filesystem::path p = photoFolder() / "path-6000x3750.jpg";
    return p;
}

inline const std::filesystem::path& previewPhoto()
{
    static const std::filesystem::path p = photoFolder() / "path-1600x1000.jpg";
    return p;
}

#ifdef GREL_BENCH_MAKE_HEIC
// The large photo as a phone stores it: 6000 x 4000 in a grid of 512-pixel HEVC tiles,
// made from the "Path" photo by grelworks-make-heic on first use.
inline const std::filesystem::path& heicPhoto()
{
    static const std::filesystem::path p = [] {
        const std::filesystem::path file = photoFolder() / "path-6000x4000.heic";
        if (!std::filesystem::exists(file)) {
            const std::filesystem::path made = file.string() + ".tmp";
            const std::string command = std::string("'") + GREL_BENCH_MAKE_HEIC +
                                        "' /usr/share/wallpapers/Path/contents/images/2560x1600.jpg '" + made.string() +
                                        "' 6000 4000";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not make the HEIC benchmark photo with %s\n", GREL_BENCH_MAKE_HEIC);
                std::exit(1);
            }
            std::filesystem::rename(made, file);
        }
        return file;
    }();
    return p;
}
#endif

// Film "Kodak Tri-X 400" with hdrAmount 0.5, vignette 0.4 and fade 0.1: every step acts.
inline Adjustments fullChain()
{
    Adjustments a;
    a.hdrAmount = 0.5;
    a.vignette = 0.4;
    a = mergedFilmLook(a, *findFilmSimulation("Kodak Tri-X 400"));
    a.fade = 0.1;
    return a;
}

}  // namespace grel
