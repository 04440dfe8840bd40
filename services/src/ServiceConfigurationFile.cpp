/*
 * Reads a small "key = value" text file into a map and hands out its values by key. read parses
 * the file once and keeps no handle on it; standard holds one shared instance for the whole
 * process, read from standardPath on first use. Problems do not throw here: an unreadable or
 * overlong file leaves the map empty, and an unusable line is logged and passed over.
 */
#include "services/ServiceConfigurationFile.h"

#include "platform/SystemLog.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef SORVEL_SERVICES_CONFIG_FILE
#define SORVEL_SERVICES_CONFIG_FILE "/etc/sorvel/services.conf"
#endif

namespace sorvel {

namespace {

// The result is a view into the caller's text, so it is valid only as long as that text. Trimming
// '\r' lets files with CRLF line ends work.
std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool isKnownKey(std::string_view key)
{
    for (const char* known : { ServiceConfigurationFile::kServiceBaseURL, ServiceConfigurationFile::kSigningKey,
                               ServiceConfigurationFile::kMonitorHostPattern, ServiceConfigurationFile::kMonitorPort,
                               ServiceConfigurationFile::kCaCertificates })
        if (key == known)
            return true;
    return false;
}

} // namespace

ServiceConfigurationFile ServiceConfigurationFile::read(const std::string& path)
{
    ServiceConfigurationFile file;
    // The path is kept even if reading fails, so that messages can still name the file to edit.
    file.filePath = path;
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return file;
    std::string text;
    // One byte more than the limit is requested: getting it proves the file too long without
    // reading the rest.
    text.resize(kMaxFileBytes + 1);
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(stream.gcount()));
    if (text.size() > kMaxFileBytes) {
        platform::logFormat("The services settings file %s is longer than %zu bytes; it is not used", path.c_str(),
                            kMaxFileBytes);
        return file;
    }
    size_t lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#')
            continue;
        const size_t equals = line.find('=');
        const std::string_view key = equals == std::string_view::npos ? line : trimmed(line.substr(0, equals));
        if (equals == std::string_view::npos || !isKnownKey(key)) {
            // The line itself is not quoted: it may hold a secret.
            platform::logFormat("The services settings file %s: line %zu is not a known \"key = value\"; ignored",
                                path.c_str(), lineNumber);
            continue;
        }
        // Only the first '=' splits the line, so a value may contain more of them. A key given
        // twice keeps its last value.
        file.values[std::string(key)] = std::string(trimmed(line.substr(equals + 1)));
    }
    return file;
}

const ServiceConfigurationFile& ServiceConfigurationFile::standard()
{
    // The file is read at the first call only; later edits to it, or to the environment variable,
    // do not change this instance.
    static const ServiceConfigurationFile file = read(standardPath());
    return file;
}

std::string ServiceConfigurationFile::standardPath()
{
    const char* chosen = std::getenv(kPathEnvironmentVariable);
    return chosen && *chosen ? chosen : SORVEL_SERVICES_CONFIG_FILE;
}

// A missing key and a key with an empty value look the same to the caller.
std::string ServiceConfigurationFile::value(std::string_view key) const
{
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

} // namespace sorvel
