#pragma once

#include <string>
#include <string_view>

namespace grel::convert {

// A name or a value as the converter's messages show it: in curly quotes where the
// terminal's locale is UTF-8, in plain ones ('photo.jpg') where it is not, so that a C
// or Latin-1 terminal shows no mojibake. Reads the locale that main() takes from the
// environment (LC_ALL, LC_CTYPE, LANG).
std::string inQuotes(std::string_view text);

}  // namespace grel::convert
