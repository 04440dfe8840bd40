/*
 * Builds the status menu from a fixed table and finds its entries again by command. build names
 * each action after its command, and action looks up that same name, so the lookup does not depend
 * on the language of the visible title. An entry's command must therefore be unique in the table.
 */
#include "shell/StatusMenu.h"

#include "shell/ShellText.h"

#include <memory>

namespace sorvel {

namespace {

struct Item {
    const char* title;    // empty: a separator
    const char* command;
};

constexpr Item kItems[] = {
    {"About Sorvel", "about"},
    {"Settings...", "showWindow"},
    {"", ""},
    {"Documentation", "showManual"},
    {"", ""},
    {"Save configuration", "exportConfig"},
    {"Restore configuration from file", "importConfig"},
    {"Restore configuration from Halvek", "importConfigFromCloud"},
    {"", ""},
    {"Check for Software Updates...", "checkUpdates"},
    {"", ""},
    {"Check Port Forwarding/External Client Access...", "doCheckPortForwarding"},
    {"", ""},
    {"Quit Sorvel", "killOurself"},
};

} // namespace

std::unique_ptr<QMenu> StatusMenu::build()
{
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("statusMenu");
    for (const Item& item : kItems) {
        if (!*item.title) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(ShellText::localized(item.title));
        action->setObjectName(QString::fromLatin1(item.command) + QStringLiteral("Action"));
        action->setShortcut({});
    }
    return menu;
}

// For "about" this looks for "aboutAction"; a command without an entry gives null. The menu keeps
// ownership of the action.
QAction* StatusMenu::action(const QMenu& menu, const char* command)
{
    return menu.findChild<QAction*>(QString::fromLatin1(command) + QStringLiteral("Action"));
}

} // namespace sorvel
