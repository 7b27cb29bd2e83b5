// Exports one file with the default record and says how it went in its exit status:
// 0 written, 3 WriteError, 4 ExportError, 5 anything else. The error's text goes to
// standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "render/Export.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 5;
    try {
        grel::Renderer::exportImage(argv[1], grel::Adjustments{}, argv[2],
                                    static_cast<grel::FileType>(std::atoi(argv[3])));
    } catch (const grel::WriteError& e) {
        std::printf("%s\n", e.what());
        return 3;
    } catch (const grel::ExportError& e) {
        std::printf("%s\n", e.what());
        return 4;
    } catch (...) {
        return 5;
    }
    return 0;
}
