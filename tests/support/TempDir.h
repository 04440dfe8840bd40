#pragma once

// A fresh temporary directory, removed with everything in it when destroyed.

#include <filesystem>
#include <string>

namespace sorvel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

} // namespace sorvel::test
