/*
 * Lets the user test whether a UDP port can be reached from outside the network.
 * doCheckPortForwarding asks for the port and checks its range, then startCheck disables the menu
 * item and sends the request. The result callback moves to the UI thread, where showResult enables
 * the item again and explains the outcome.
 */
#include "servicepages/PortForwardingCheck.h"

#include "ServiceText.h"
#include "engine/Preferences.h"
#include "platform/Dispatch.h"
#include "servicepages/HalvekClientOperations.h"
#include "servicepages/HalvekPageHost.h"

#include <QAction>
#include <QLineEdit>
#include <QRegularExpressionValidator>

namespace sorvel {

using ServiceText::localized;

namespace {

// Zero-based position in the button list, so the titles must stay in this order.
constexpr int kTestButton = 1;   // "Cancel" then "Test"
constexpr QSize kPortFieldSize(60, 26);
// The bit of a status that says the port is not reachable.
constexpr int32_t kNotForwardedBit = 2;

} // namespace

PortForwardingCheck::PortForwardingCheck(HalvekPageHost& host, HalvekClientOperations& clients, QObject* parent)
    : QObject(parent), host(host), clients(clients), self(this)
{
}

PortForwardingCheck::~PortForwardingCheck() = default;

void PortForwardingCheck::doCheckPortForwarding()
{
    host.showWindow();

    // A whole number of one to five digits, without grouping; the range is
    // checked when "Test" is pressed, so an out-of-range entry is explained.
    auto* field = new QLineEdit;
    field->setObjectName("portNumberLineEdit");
    field->setFixedSize(kPortFieldSize);
    field->setAlignment(Qt::AlignCenter);
    // The pattern also accepts an empty field, so the user can clear it before typing. The field
    // is the validator's parent and deletes it.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), field));
    // The configured port is only a suggestion: a router may map a different external port to it.
    field->setText(QString::number(host.userPreference().udpPort()));

    Alert alert = Alert::localized(
        Alert::Style::Warning, "Check Port Forwarding Status",
        localized("This test will verify that remote Sorvel systems outside of your network can connect to this "
                  "Sorvel successfully.\n\nThis will verify that your UDP port is forwarded properly in your network "
                  "firewall.\n\nNOTE: this test can take up to 60 seconds to complete.\n\nEnter the external port "
                  "to test below"),
        {"Cancel", "Test"});
    alert.accessoryView = field;
    // Enter in the port field runs the test.
    alert.defaultButton = kTestButton;
    host.beginSheet(alert, [this, entered = QPointer<QLineEdit>(field)](int button) {
        if (button != kTestButton)
            return;
        // An empty field is 0.
        const int32_t port = entered ? entered->text().toInt() : 0;
        // Five digits allow values up to 99999, so the upper bound needs this test as well. After
        // the warning the check is over and has to be started again.
        if (port < kLowestPort || port > kHighestPort) {
            host.beginSheet(Alert::localized(Alert::Style::Warning, "Invalid Port Number",
                                             localized("Port number must be between 1 and 65535"), {"OK"}),
                            [](int) {});
            return;
        }
        // Queued so that the check starts after this sheet's handler has returned. self is tested
        // because the object may be destroyed in between.
        platform::MainQueue::async([self = self, port] {
            if (self)
                self->startCheck(port);
        });
    });
}

void PortForwardingCheck::startCheck(int32_t port)
{
    // One check at a time: the item stays disabled until the result is shown.
    if (QAction* item = host.checkPortForwardingMenu())
        item->setEnabled(false);
    // Sent even when the host has no menu item to disable.
    clients.checkPortForwarding(port);
}

void PortForwardingCheck::checkPortForwardingResult_withStatus_withErrorString(bool result, int32_t status,
                                                                               const std::string& errorString)
{
    DEL_RUN_ON_UI_THREAD([self = self, result, status, errorString] {
        if (self)
            self->showResult(result, status, errorString);
    });
}

void PortForwardingCheck::showResult(bool result, int32_t status, const std::string& errorString)
{
    // Done before any return below, so a failed check also makes the item available again.
    if (QAction* item = host.checkPortForwardingMenu())
        item->setEnabled(true);
    // False means the check itself could not be completed. The status is then not evaluated, and
    // only the error text is shown.
    if (!result) {
        host.beginSheet(Alert::localized(Alert::Style::Critical, "Port Forwarding Verify Error",
                                         QString::fromStdString(errorString), {"OK"}),
                        [](int) {});
        return;
    }
    Alert::Style style = Alert::Style::Critical;
    QString text;
    // Zero is the only success. Otherwise a single bit decides: status 3 contains bit 2 and
    // reports a port that is not forwarded, while 1 or 4 does not and ends in the unknown case.
    // Both keep the critical style set above.
    if (status == 0) {
        style = Alert::Style::Informational;
        text = localized("Congratulations!\n\nYour UDP port is forwarded correctly!");
    } else if (status & kNotForwardedBit) {
        text = localized("The UDP port is NOT forwarded correctly\n\nPlease check firewall forwarding rules.");
    } else {
        text = localized("Unknown status response while checking port forwarding rules.");
    }
    host.beginSheet(Alert::localized(style, "Port Forwarding Test Results", text, {"OK"}), [](int) {});
}

} // namespace sorvel
