/*
 * Wraps text in quotes picked by the locale's character set, looked up once, so setlocale() must
 * run before the first call.
 */
#include "cli/Quoting.h"

#include <langinfo.h>

#include <cstring>

namespace grel::convert {

std::string inQuotes(std::string_view text)
{
    static const bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    if (utf8)
        return "\u201C" + std::string(text) + "\u201D";
    return "'" + std::string(text) + "'";
}

}  // namespace grel::convert
