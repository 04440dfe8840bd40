#include "shell/ConfigurationFile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sorvel::ConfigurationFile {

platform::Bytes archive(const ConfigurationDictionary& dictionary)
{
    return platform::archiveDataDictionary(dictionary);
}

std::optional<ConfigurationDictionary> unarchive(const platform::Bytes& archive)
{
    try {
        if (platform::archiveRootKind(archive) != platform::ArchiveRootKind::DataDictionary)
            return std::nullopt;
        return platform::unarchiveDataDictionary(archive);
    } catch (const platform::ArchiveError&) {
        return std::nullopt;
    }
}

bool write(const ConfigurationDictionary& dictionary, const std::string& path)
{
    const platform::Bytes bytes = archive(dictionary);
    const std::string temporaryPath = path + ".saving";
    {
        std::ofstream file(temporaryPath, std::ios::binary | std::ios::trunc);
        if (!file)
            return false;
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file.flush();
        if (!file) {
            file.close();
            std::remove(temporaryPath.c_str());
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporaryPath, path, error);
    if (error) {
        std::remove(temporaryPath.c_str());
        return false;
    }
    return true;
}

std::optional<ConfigurationDictionary> read(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    const platform::Bytes bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        return std::nullopt;
    return unarchive(bytes);
}

std::optional<platform::Bytes> entry(const ConfigurationDictionary& dictionary, const std::string& key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        return std::nullopt;
    return found->second;
}

} // namespace sorvel::ConfigurationFile
