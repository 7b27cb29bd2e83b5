/*
 * Both functions take the release from the GREL_VERSION macro, so they agree; versionNumber
 * returns a view, which needs text that outlives the call, as a string literal does.
 */
#include "record/Version.h"

namespace grel {

std::string_view versionNumber()
{
    return GREL_VERSION;
}

std::string versionText(std::string_view program)
{
    return std::string(program) + " (Grelworks) " + GREL_VERSION +
           "\n"
           "Copyright (C) 2026 The Grelworks developers\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace grel
