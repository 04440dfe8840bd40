/*
 * Builds an alert value for callers to present: the buttons keep the list's order, and with it
 * their numbers, while accessoryView stays null and defaultButton 0.
 */
#include "servicepages/Alert.h"

#include "ServiceText.h"

namespace sorvel {

Alert Alert::localized(Style style, const char* messageText, const QString& informativeText,
                       std::initializer_list<const char*> buttons)
{
    Alert alert;
    alert.style = style;
    alert.messageText = ServiceText::localized(messageText);
    alert.informativeText = informativeText;
    for (const char* button : buttons)
        alert.buttons.append(ServiceText::localized(button));
    return alert;
}

} // namespace sorvel
