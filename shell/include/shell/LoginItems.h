#pragma once

// Start at login: whether the user's login items hold this application, and
// adding or removing it. The login items, not the stored setting, are the
// truth.
//
// Called on: the main thread.

#include <string>

namespace sorvel {

class LoginItems {
public:
    virtual ~LoginItems() = default;
    // Whether this application is among the login items.
    virtual bool isLaunchAtStartup() = 0;
    // Removes this application's item when there is one, otherwise adds it.
    // Nothing happens when the list cannot be read or written.
    virtual void toggleLaunchAtStartup() = 0;
};

// Login items as an XDG autostart entry: `<autostart folder>/sorvel.desktop`
// whose Exec is this program's path. The entry counts as this application's
// only when its Exec names the same program.
class XdgAutostartLoginItems final : public LoginItems {
public:
    XdgAutostartLoginItems(std::string autostartDirectory, std::string executablePath);
    // The autostart folder and this process's program file.
    static XdgAutostartLoginItems forCurrentUser();
    // $XDG_CONFIG_HOME/autostart when that is an absolute path, else
    // ~/.config/autostart ($HOME, else the password database's home folder);
    // empty when there is no home folder.
    static std::string autostartDirectory();

    bool isLaunchAtStartup() override;
    void toggleLaunchAtStartup() override;

    std::string entryPath() const;

private:
    std::string directory;
    std::string executable;
};

} // namespace sorvel
