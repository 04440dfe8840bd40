#pragma once

// The program's version strings, fixed at build time: the short version
// ("1.0.0") and the build version (a number that grows with every build of
// the source history).

#include <string>

namespace sorvel::platform {

// As the bundle's "CFBundleShortVersionString".
std::string shortVersionString();
// As the bundle's "CFBundleVersion".
std::string bundleVersion();

} // namespace sorvel::platform
