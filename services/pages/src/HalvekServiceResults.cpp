/*
 * Turns the outcomes of online-service requests into sheets, indicator changes and follow-up
 * requests. The result callbacks copy what they need and move to the UI thread, where self is
 * tested before any work is done. A restore is a chain of steps: importConfigFromCloud asks for
 * the list, showBackupList offers it, confirmRestore asks once more and requests the file, and
 * applyRestoredFile hands the content to the host. Apart from that chain, the station record is
 * shared under stationMutex, so the machine name can be read from other threads.
 */
#include "servicepages/HalvekServiceResults.h"

#include "ServiceText.h"
#include "engine/Preferences.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "servicepages/HalvekClientOperations.h"
#include "servicepages/HalvekPage.h"
#include "servicepages/HalvekPageHost.h"

#include <QComboBox>

namespace sorvel {

using ServiceText::localized;
using ServiceText::withArgument;

namespace {

// Position in the button list, counted from zero: "Cancel" is 0 and "Restore" is 1. The list
// dialog and the confirmation both compare against it, so their titles must stay in this order.
constexpr int kRestoreButton = 1;   // "Cancel" then "Restore"
constexpr QSize kBackupListSize(300, 26);

} // namespace

// self is set here because the lambdas sent to the UI thread carry a copy of it instead of the
// bare this, and test that copy before they touch a member.
HalvekServiceResults::HalvekServiceResults(HalvekPage& page, HalvekPageHost& host, HalvekClientOperations& clients,
                                           QObject* parent)
    : QObject(parent), page(page), host(host), clients(clients), self(this)
{
}

HalvekServiceResults::~HalvekServiceResults() = default;

// Replaces the record that halvekGetOurMachineName reads. Passing null is allowed and makes the
// name empty again.
void HalvekServiceResults::setStationRecord(std::shared_ptr<const Preferences> record)
{
    // The mutex guards the pointer, not the record behind it. A reader that copied the old pointer
    // before this assignment keeps the old record alive until it is done.
    std::lock_guard lock(stationMutex);
    stationRecord = std::move(record);
}

std::string HalvekServiceResults::halvekGetOurMachineName()
{
    // Only the pointer is copied under the lock. ourName() then runs with the mutex free, so a
    // slow accessor cannot hold up setStationRecord, and the local copy keeps the record alive
    // during the call.
    std::shared_ptr<const Preferences> record;
    {
        std::lock_guard lock(stationMutex);
        record = stationRecord;
    }
    // The record's accessors are safe from any thread.
    return record ? record->ourName() : std::string();
}

// ---- Restore from the online backup ------------------------------------------

void HalvekServiceResults::importConfigFromCloud()
{
    // First step of the restore. Nothing is shown yet: the dialog appears when the list arrives
    // through the result callback below.
    clients.retrieveBackupList();
}

void HalvekServiceResults::halvekBackupListResult_withArray_withErrorString(
    bool success, const std::optional<std::vector<ZRMHalvekFileInfo>>& array, const std::string& errorString)
{
    // The array and the error text are captured by value, since the caller's references may have
    // ended by the time the lambda runs.
    DEL_RUN_ON_UI_THREAD([self = self, success, array, errorString] {
        if (self)
            self->showBackupList(success, array, errorString);
    });
}

// Ends in one of three sheets: an error with the reported text, a notice that there are no
// backups, or the list to choose from. Only the last one leads on to confirmRestore.
void HalvekServiceResults::showBackupList(bool success, const std::optional<std::vector<ZRMHalvekFileInfo>>& array,
                                          const std::string& errorString)
{
    if (!success) {
        host.beginSheet(
            Alert::localized(Alert::Style::Critical, "Error Retrieving Halvek Configuration Backup File List",
                             withArgument(localized("Check your network settings and internet connectivity and "
                                                    "try again.\n\nError is '%@'"),
                                          QString::fromStdString(errorString)),
                             {"Ok"}),
            [](int) {});
        return;
    }
    // A successful request without an array counts the same as an empty one. Past this point there
    // is at least one entry, which the preselection of index 0 relies on.
    if (!array || array->empty()) {
        host.beginSheet(
            Alert::localized(Alert::Style::Informational, "No Halvek Configuration Backup Files Found",
                             localized("No configuration backup files have been found for your Halvek subscription"),
                             {"Ok"}),
            [](int) {});
        return;
    }

    // Created without a parent and handed to the alert as its accessory view. The completion below
    // watches it through a QPointer, which turns null if the combo box is destroyed first.
    auto* list = new QComboBox;
    list->setObjectName("halvekBackupListCombo");
    list->setEditable(false);
    list->setFixedSize(kBackupListSize);
    for (const ZRMHalvekFileInfo& entry : *array)
        list->addItem(QString::fromStdString(entry.fileDateString));
    list->setCurrentIndex(0);

    Alert alert = Alert::localized(
        Alert::Style::Informational, "Available Configurations to Restore from Halvek",
        localized("Please select from the following backup configurations found in Halvek, then press 'Restore'"),
        {"Cancel", "Restore"});
    alert.accessoryView = list;
    alert.defaultButton = kRestoreButton;   // a confirmation still follows
    // The entries are copied into the handler because the array parameter is gone once this method
    // returns, while the sheet may still be open.
    host.beginSheet(alert, [this, entries = *array, chosen = QPointer<QComboBox>(list)](int button) {
        if (button != kRestoreButton || !chosen)
            return;
        // Entries are found by what was shown: twins resolve to the first.
        const std::string shown = chosen->currentText().toStdString();
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const ZRMHalvekFileInfo& e) { return e.fileDateString == shown; });
        if (entry != entries.end())
            confirmRestore(*entry);
    });
}

// Second question before anything is changed. The user sees the date of the backup, but the
// request that follows identifies it by its file name.
void HalvekServiceResults::confirmRestore(const ZRMHalvekFileInfo& entry)
{
    const Alert alert = Alert::localized(
        Alert::Style::Informational, "About to Restore Previous Configuration From Halvek",
        withArgument(localized("You are about to restore the automatic backup configuration dated '%@' from "
                               "Halvek.\n\nThis operation cannot be undone.\n\nPress 'Restore' to proceed"),
                     QString::fromStdString(entry.fileDateString)),
        {"Cancel", "Restore"});
    // The file name is copied rather than the entry referenced: entry lives in the list handler's
    // own copy, which may be destroyed before the user answers here.
    host.beginSheet(alert, [this, fileName = entry.fileName](int button) {
        if (button != kRestoreButton)
            return;
        // This only requests the file. Its content comes back through the restore callback, and
        // applyRestoredFile does the actual work.
        clients.restoreBackupFile(fileName);
        // The name comes from the server: escaped, it cannot fake a log line.
        platform::logFormat("Restoring file named '%s'", platform::escapedForLog(fileName).c_str());
    });
}

void HalvekServiceResults::halvekRestoreFileResult_withDictionary_withErrorString(
    bool success, const std::optional<ConfigurationDictionary>& dictionary, const std::string& errorString)
{
    DEL_RUN_ON_UI_THREAD([self = self, success, dictionary, errorString] {
        if (self)
            self->applyRestoredFile(success, dictionary, errorString);
    });
}

void HalvekServiceResults::applyRestoredFile(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                                             const std::string& errorString)
{
    // Success without a dictionary is handled as a failure too, so the dereference of the optional
    // further down always has a value.
    if (!success || !dictionary) {
        // The user asked for this restore and waits for it: say that it failed.
        platform::logFormat("Can't restore the Halvek backup, error is %s",
                            platform::escapedForLog(errorString).c_str());
        host.beginSheet(Alert::localized(Alert::Style::Critical, "Error Restoring Halvek Configuration Backup",
                                         withArgument(localized("The selected configuration backup could not be "
                                                                "restored.\n\nError is '%@'"),
                                                      QString::fromStdString(errorString)),
                                         {"Ok"}),
                        [](int) {});
        return;
    }
    // The station keeps its own devices and interface.
    const Preferences& current = host.userPreference();
    // The three names are copied into strings before the restore starts, so the host receives the
    // values from before the restore even if the preferences change during the call. The false
    // passed along with them is the argument for restoring the hardware configuration.
    const std::string input = current.audioInputDevice();
    const std::string output = current.audioOutputDevice();
    const std::string network = current.interface();
    // A refused dictionary has shown its own alert: that failure is all the
    // user is told.
    if (!host.restoreConfigurationDictionaryFromArchive_restoreHardwareConfig_currentAudioInputDevice_currentAudioOutputDevice_currentNetworkDevice(
            *dictionary, false, input, output, network))
        return;
    host.beginSheet(
        Alert::localized(Alert::Style::Informational, "Configuration Restore from Halvek Complete", QString(), {"OK"}),
        [](int) {});
}

// ---- Upload results -----------------------------------------------------------

void HalvekServiceResults::halvekBackupResult_withStatus_withErrorString(bool success, int32_t status,
                                                                         const std::string& errorString)
{
    DEL_RUN_ON_UI_THREAD([self = self, success, status, errorString] {
        if (self)
            self->backupFinished(success, status, errorString);
    });
}

// Updates the indicator and the pending flag, then completes a quit that was put off. The flag is
// set before the shutdown, so a failed last upload is already marked as pending when the program
// ends.
void HalvekServiceResults::backupFinished(bool success, int32_t status, const std::string& errorString)
{
    // A result can arrive after online backup was switched off. It then changes neither indicator
    // nor flag and is not logged, but the quit check below lies outside this block and still runs.
    if (host.userPreference().enableOnlineBackup()) {
        if (success) {
            page.showBackupIndicator(QStringLiteral("statusConnected"));
        } else {
            // Kept pending: the housekeeping tick uploads again.
            host.setHalvekBackupNeeded(true);
            page.showBackupIndicator(QStringLiteral("statusError"));
        }
        platform::logFormat("Got a halvek backup result, success is %s, status is %d, error is %s",
                            success ? "YES" : "NO", status, platform::escapedForLog(errorString).c_str());
    }
    // A quit that waited for this upload ends now, whatever the result.
    if (host.quitAfterHalvekBackup())
        host.shutdownAndTerminate();
}

// ---- Monitoring results ---------------------------------------------------------

void HalvekServiceResults::halvekMonitorStatus_withStatus_withErrorString(bool success, int32_t, const std::string&)
{
    // Status code and error text are ignored here; the indicator only needs to know whether the
    // request succeeded.
    DEL_RUN_ON_UI_THREAD([self = self, success] {
        if (!self)
            return;
        // The switch is tested before the result: with monitoring off, even a success gives
        // "statusNone". The preference is read when the lambda runs, so a change made while the
        // result was under way counts.
        const char* image = !self->host.userPreference().enableMonitoring() ? "statusNone"
            : success                                                       ? "statusConnected"
                                                                            : "statusError";
        self->page.showMonitoringIndicator(QString::fromLatin1(image));
    });
}

void HalvekServiceResults::halvekMonitorTestResult_withStatus_withErrorString(bool success, int32_t,
                                                                              const std::string& errorString)
{
    DEL_RUN_ON_UI_THREAD([self = self, success, errorString] {
        if (!self)
            return;
        // Exactly one sheet follows each test result. A failure shows the reported error text as
        // it came, while the success text is localized.
        const Alert alert = success
            ? Alert::localized(Alert::Style::Informational, "Halvek Email/SMS Test Successful",
                               localized("Check your corresponding email inboxes and cellular phones to insure "
                                         "receipt of messages."),
                               {"Ok"})
            : Alert::localized(Alert::Style::Critical, "Halvek Email/SMS Test FAILED",
                               QString::fromStdString(errorString), {"Ok"});
        self->host.beginSheet(alert, [](int) {});
    });
}

} // namespace sorvel
