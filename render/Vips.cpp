#include "render/Vips.h"

#include <mutex>

#include <vips/vips8>

namespace grel {

void ensureVipsStarted()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("grelworks") != 0)
            vips_error_exit("could not start libvips");
    });
}

}  // namespace grel
