/*
 * Answers a user's request for updates with a notice that the system's package manager handles
 * them, together with the current version. No lookup or download is started here.
 */
#include "shell/PackageManagerUpdater.h"

#include "platform/Version.h"
#include "shell/AlertPresenter.h"
#include "shell/ShellText.h"

namespace sorvel {

PackageManagerUpdater::PackageManagerUpdater(AlertPresenter& alerts, QWidget* window) : alerts(alerts), window(window)
{
}

void PackageManagerUpdater::checkForUpdatesByUser()
{
    Alert alert;
    using namespace ShellText;
    alert.style = Alert::Style::Informational;
    alert.messageText = localized("Check for Software Updates...");
    alert.informativeText = localized("Sorvel is updated by the system's package manager.") + "\n\n"
                            + format(localized("Version %@ (%@)"),
                                     {fromStd(platform::shortVersionString()), fromStd(platform::bundleVersion())});
    alert.buttons = {localized("OK")};
    // The sheet has a single button, so there is no choice to act on and the handler is empty.
    alerts.beginSheet(window, alert, [](int) {});
}

} // namespace sorvel
