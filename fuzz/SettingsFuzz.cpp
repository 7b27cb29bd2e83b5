// Bytes as a settings file: read, and a record it gives written and read back exactly.
#include <cstdlib>
#include <string_view>

#include "record/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const grel::SettingsReading reading =
        grel::parseSettings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reading.adjustments)
        return 0;
    const grel::SettingsReading again = grel::parseSettings(grel::formatSettings(*reading.adjustments));
    if (!again.adjustments || !(*again.adjustments == *reading.adjustments))
        std::abort();  // a record that does not survive its own file
    return 0;
}
