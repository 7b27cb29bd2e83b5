// Exports one file with the default record (or, given a fourth argument "hdr", with
// HDR tone compression, whose wide blurs read the picture far ahead of the strips) and
// says how it went in its exit status: 0 written, 3 WriteError, 4 ExportError, 5
// anything else, 6 written from a source found damaged. The error's text, or the
// damage's, goes to standard output.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "render/Export.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 5;
    grel::Renderer::removeUnfinishedExportsOnSignals();
    grel::Adjustments adjustments;
    if (argc == 5 && std::string(argv[4]) == "hdr")
        adjustments.hdrAmount = 0.5;
    try {
        if (const std::optional<grel::Damage> damage = grel::Renderer::exportImage(
                argv[1], adjustments, argv[2], static_cast<grel::FileType>(std::atoi(argv[3])))) {
            std::printf("%s\n", grel::damageReason(*damage));
            return 6;
        }
    } catch (const grel::WriteError& e) {
        std::printf("%s\n", e.what());
        return 3;
    } catch (const grel::ExportError& e) {
        std::printf("%s\n", e.what());
        return 4;
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 5;
    } catch (...) {
        return 5;
    }
    return 0;
}
