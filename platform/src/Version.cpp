/*
 * Hands out kSorvelShortVersion and kSorvelBuildVersion, each converted to a std::string per call.
 */
#include "platform/Version.h"

#include "BuildVersion.h"

namespace sorvel::platform {

std::string shortVersionString()
{
    return kSorvelShortVersion;
}

std::string bundleVersion()
{
    return kSorvelBuildVersion;
}

} // namespace sorvel::platform
