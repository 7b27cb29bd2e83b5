#pragma once

#include <string>
#include <string_view>

namespace grel {

// The release, as the project declares it ("0.1.0").
std::string_view versionNumber();

// What `--version` prints, in the GNU form: the program, the release, the copyright
// and the licence, each on its own line.
std::string versionText(std::string_view program);

}  // namespace grel
