/*
 * Adapts the tables' alert sheets to the shell's presenter, showing each in the warning style and
 * passing texts, buttons and completion on.
 */
#include "shell/TableAlertSheets.h"

#include "shell/AlertPresenter.h"

namespace sorvel {

void TableAlertSheets::beginSheet(QWidget* window, const AlertSheet& alert, std::function<void(int button)> completion)
{
    alerts.beginSheet(window, Alert {Alert::Style::Warning, alert.messageText, alert.informativeText, alert.buttons},
                      std::move(completion));
}

} // namespace sorvel
