// What the app holds in memory with the 6000 x 3750 photo open, the way a window uses
// the engine: the preview source, the full-resolution source, a region at 1:1 and a
// pan, then exports one after another on a job thread (PNG, TIFF, JPEG with HDR),
// through the engine binding the window's export job calls.
// Prints the resident memory after each stage, in MB:
//
//     grelworks-memory-bench [EXPORTS]    (rounds of the three exports, default 3)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "BenchPhotos.h"
#include "model/GrelEngine.h"
#include "render/Export.h"
#include "render/Loading.h"
#include "render/Renderer.h"

namespace {

namespace fs = std::filesystem;
using namespace grel;

// Resident memory of this process in MB.
double residentMB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A region of the full-resolution source at 1:1, rendered as the editing model does.
void renderRegion(const Image& full, const Adjustments& a, double x, double y)
{
    const Rect rect{x, y, 3302, 2662};
    auto bitmap = Renderer::renderBitmap(Renderer::applyAdjustments(full, a).cropped(rect).translated(-x, -y));
    if (bitmap)
        Renderer::makeImage(std::move(*bitmap));
}

}  // namespace

int main(int argc, char** argv)
{
    // As the app starts.
    Renderer::keepLargeBlocksReturnable();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path photo = largePhoto();
    const fs::path folder = fs::temp_directory_path() / ("grelworks-memory-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::printf("started: %.0f MB\n", residentMB());

    const std::optional<Image> preview = Renderer::loadThumbnail(photo, Renderer::previewMaxPixelSize);
    const std::optional<Image> full = Renderer::loadFullSource(photo);
    if (!preview || !full) {
        std::fprintf(stderr, "cannot open %s\n", photo.c_str());
        return 1;
    }
    const Adjustments look = fullChain();
    Renderer::renderPreview(*preview, look);
    std::printf("photo open, preview rendered: %.0f MB\n", residentMB());
    renderRegion(*full, look, 1349, 544);
    renderRegion(*full, look, 2698, 0);
    const double beforeExports = residentMB();
    std::printf("after 1:1 and a pan: %.0f MB\n", beforeExports);

    Adjustments hdr = look;
    hdr.hdrAmount = 1;
    struct Job {
        const char* name;
        FileType type;
        const Adjustments* adjustments;
    };
    const Job jobs[] = {{"png", FileType::png, &look}, {"tif", FileType::tiff, &look}, {"jpg", FileType::jpeg, &hdr}};
    const GrelEngine engine = GrelEngine::standard();
    double worst = beforeExports;
    for (int round = 0; round < rounds; ++round)
        for (const Job& job : jobs) {
            // Each export on a job thread of its own, as the window's background jobs run.
            std::thread([&] {
                engine.exportImage(photo, *job.adjustments, folder / (std::string("out.") + job.name), job.type,
                                   ExportOptions{});
                }).join();
            const double now = residentMB();
            worst = std::max(worst, now);
            std::printf("after export %d (%s): %.0f MB\n", round * 3 + int(&job - jobs) + 1, job.name, now);
        }
    const double after = residentMB();
    std::printf("before exports %.0f MB, after %.0f MB: %+.0f MB (highest between exports %.0f MB)\n", beforeExports,
                after, after - beforeExports, worst);
    fs::remove_all(folder);
    return 0;
}
