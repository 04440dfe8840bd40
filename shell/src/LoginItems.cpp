/*
 * Switches start at login on and off through a desktop entry in the user's autostart directory.
 * The file is the state: isLaunchAtStartup compares its Exec value with the program's path, and
 * toggleLaunchAtStartup removes or writes the file according to that answer. With an empty
 * directory or program path the query says false and the toggle does nothing.
 */
#include "shell/LoginItems.h"

#include "platform/SystemLog.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace sorvel {

namespace {

// Exec values are quoted when they hold blanks; inside quotes, backslash
// escapes `"`, `` ` ``, `$` and `\`.
std::string quoteExec(const std::string& path)
{
    if (path.find_first_of(" \t\"`$\\") == std::string::npos)
        return path;
    std::string quoted = "\"";
    for (const char c : path) {
        // The path /opt/a$b is written as "/opt/a\$b", quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Reverses quoteExec, so that the entry can be compared with the plain path. A value without
// quotes at both ends comes back as it is.
std::string unquoteExec(std::string_view value)
{
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::string(value);
    std::string plain;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        // The bound keeps the skip off the closing quote: a lone backslash just before it is taken
        // literally.
        if (value[i] == '\\' && i + 2 < value.size())
            ++i;
        plain += value[i];
    }
    return plain;
}

std::string homeDirectory()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir)
        return {};
    // pw_dir points into the local buffer; the returned string copies it before the buffer goes.
    return result->pw_dir;
}

} // namespace

XdgAutostartLoginItems::XdgAutostartLoginItems(std::string autostartDirectory, std::string executablePath)
    : directory(std::move(autostartDirectory)), executable(std::move(executablePath))
{
}

std::string XdgAutostartLoginItems::autostartDirectory()
{
    // The XDG base-directory rules, as for the settings file: $XDG_CONFIG_HOME
    // when it is an absolute path, else ~/.config.
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/')
        return std::string(configHome) + "/autostart";
    const char* homeVariable = std::getenv("HOME");
    // An empty HOME counts as unset, and the user database is asked instead.
    const std::string home = homeVariable && homeVariable[0] ? std::string(homeVariable) : homeDirectory();
    return home.empty() ? std::string() : home + "/.config/autostart";
}

XdgAutostartLoginItems XdgAutostartLoginItems::forCurrentUser()
{
    std::error_code error;
    // On failure the path is empty, which the guards in the two methods below catch.
    std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    return XdgAutostartLoginItems(autostartDirectory(), program);
}

std::string XdgAutostartLoginItems::entryPath() const
{
    return directory + "/sorvel.desktop";
}

bool XdgAutostartLoginItems::isLaunchAtStartup()
{
    if (directory.empty() || executable.empty())
        return false;
    std::ifstream file(entryPath());
    std::string line;
    while (file && std::getline(file, line)) {
        // The first Exec line decides. An entry that names another program counts as off, so
        // toggling replaces it rather than removing it.
        if (line.rfind("Exec=", 0) == 0)
            return unquoteExec(std::string_view(line).substr(5)) == executable;
    }
    return false;
}

void XdgAutostartLoginItems::toggleLaunchAtStartup()
{
    if (directory.empty() || executable.empty())
        return;
    std::error_code error;
    if (isLaunchAtStartup()) {
        std::filesystem::remove(entryPath(), error);
        if (error)
            platform::logFormat("Can't remove the login item: %s", error.message().c_str());
        return;
    }
    std::filesystem::create_directories(directory, error);
    std::ofstream file(entryPath(), std::ios::trunc);
    file << "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Sorvel\n"
            "Exec="
         << quoteExec(executable)
         << "\n"
            "X-GNOME-Autostart-enabled=true\n";
    // A file that could not be opened ends up here too, which covers a directory that could not be
    // created.
    if (!file)
        platform::logLine("Can't write the login item");
}

} // namespace sorvel
