/*
 * mkdtemp picks an unused name and makes the directory in one step, so tests running in parallel
 * each get their own.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>

namespace sorvel::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    root = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is reported there instead of thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

} // namespace sorvel::test
