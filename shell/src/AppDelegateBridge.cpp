// AppDelegate: the engine's reports (log pane, alerts, monitoring status,
// forwarding to the tables) and the tables' notifications (to the engine).

#include "shell/AppDelegate.h"

#include "platform/Localization.h"
#include "shell/AlertPresenter.h"
#include "shell/EngineControl.h"
#include "shell/GeneralView.h"
#include "shell/HalvekServices.h"
#include "shell/KeyboardHandlerWindow.h"
#include "shell/LogPane.h"
#include "shell/NamedImages.h"
#include "shell/OutgoingTableControl.h"
#include "shell/RemoteTableControl.h"
#include "shell/ShellText.h"

#include <QAction>
#include <QMetaObject>

#include <chrono>

namespace sorvel {

using ShellText::fromStd;
using ShellText::localized;

const QStringList& AppDelegate::logMessages() const
{
    return ui.logTextView->logMessages();
}

// Adds a time-stamped line to the log view. It touches widgets, so it must run on the GUI thread;
// audioWorkingFine and audioMessage_withContent queue their calls to it.
void AppDelegate::audioLog(const std::string& line)
{
    ui.logTextView->appendLine(LogPane::formatLine(line, std::chrono::system_clock::now()));
    // New lines mark the Log button, except while the log itself is shown.
    if (initCompleted && viewTag != MainInterface::Log) {
        ui.logButton->setIcon(NamedImages::imageNamed("logRed"));
        ui.logButton->setProperty("imageName", QStringLiteral("logRed"));
    }
}

// Records status 0 for the monitor. Only the atomic values are changed directly; the log line is
// queued to this object's thread.
void AppDelegate::audioWorkingFine()
{
    // exchange returns the previous status, so the stamp is reset only on a real change. Going
    // from 1 to 0 sets lastMonitor to 0 and the next housekeeping tick reports at once; a repeated
    // 0 leaves the normal interval in force.
    if (statusForMonitor.exchange(0) != 0)
        lastMonitor = 0;
    const std::string line = platform::localized("Audio device(s) initialized and working properly");
    QMetaObject::invokeMethod(this, [this, line] { audioLog(line); }, Qt::QueuedConnection);
}

// Counterpart of audioWorkingFine: records status 1 and logs the content. The title is not used.
void AppDelegate::audioMessage_withContent(const std::string&, const std::string& content)
{
    if (statusForMonitor.exchange(1) != 1)
        lastMonitor = 0;
    QMetaObject::invokeMethod(this, [this, content] { audioLog(content); }, Qt::QueuedConnection);
}

// Logs the content and shows it in an alert. Confirming the alert makes the engine take up the
// audio configuration again.
void AppDelegate::genericErrorMessage_withContent(const std::string& title, const std::string& content)
{
    audioLog(content);
    Alert alert;
    alert.style = Alert::Style::Warning;
    alert.messageText = fromStd(title);
    alert.informativeText = fromStd(content);
    alert.buttons = {localized("OK")};
    showAlertSheet(alert, [this](int button) {
        // Index 0 is the OK button; a sheet ended in another way does not touch the engine. The
        // engine is tested here, not when the alert opens, because it may have gone by the time
        // the user answers.
        if (button == 0 && engine)
            engine->audioConfigHasChanged();
    });
}

// This and the following reports are handed on unchanged to the table that displays them. Without
// that table the report is dropped; nothing is kept for later.
void AppDelegate::audioChannelActivity_withChannelMask_withMismatch(const std::string& sourceGuid,
                                                                    uint64_t channelMask, bool mismatch)
{
    if (dependencies.incomingTable)
        dependencies.incomingTable->audioChannelActivity_withChannelMask_withMismatch(sourceGuid, channelMask,
                                                                                      mismatch);
}

void AppDelegate::audioBufferInEffect_withMilliseconds(const std::string& sourceGuid, double milliseconds)
{
    if (dependencies.incomingTable)
        dependencies.incomingTable->audioBufferInEffect_withMilliseconds(sourceGuid, milliseconds);
}

void AppDelegate::remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                                  int32_t status, double latencyMilliseconds)
{
    if (dependencies.remoteTable)
        dependencies.remoteTable->remoteStatus_withEnabled_withStatus_withLatency(remoteStream, enabled, status,
                                                                                  latencyMilliseconds);
}

void AppDelegate::remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                            LinkProblem problem)
{
    if (dependencies.remoteTable)
        dependencies.remoteTable->remoteLinkProblem_withEnabled_withProblem(remoteStream, enabled, problem);
}

// Socket trouble concerns the station as a whole, not one stream, so it goes to the general view
// instead of a table.
void AppDelegate::udpSocketState_withPort_withProblem(int32_t port, const std::string& problem)
{
    ui.generalView->showSocketProblem(port, QString::fromStdString(problem));
}

void AppDelegate::remoteLabels_withData(const std::string& remoteStream, const std::vector<uint8_t>& labelJson)
{
    if (dependencies.incomingTable)
        dependencies.incomingTable->remoteLabels_withData(remoteStream, labelJson);
}

void AppDelegate::updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
    const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
    int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds)
{
    if (dependencies.remoteTable)
        dependencies.remoteTable
            ->updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
                remoteStream, enabled, transmitBytes, receiveBytes, incomingPackets, incomingLost,
                incomingJitterSeconds);
}

// Only marks the backup as pending. The upload is made later by quornbawdb, or by killOurself if
// the user quits first.
void AppDelegate::setDirtyFlagForHalvek()
{
    backupNeeded = true;
    if (halvekServices)
        halvekServices->showBackupPending(true);
}

// A source means that just its matrix changed; null means that the incoming configuration as a
// whole did, and the engine is told to take up all of it.
void AppDelegate::incomingConfigHasChanged(const std::shared_ptr<IncomingSource>& source)
{
    // Restarts the quiet period before the upload. This and the pending mark come before the
    // engine test, so changes are backed up even when no engine is running.
    lastSave = now();
    setDirtyFlagForHalvek();
    if (!engine)
        return;
    if (source)
        engine->sourceMatrixChanged(source);
    else
        engine->incomingConfigHasChanged();
}

// Works like incomingConfigHasChanged: with a destination only its mask is updated in the engine,
// with null the whole outgoing configuration is.
void AppDelegate::outgoingConfigHasChanged(const std::shared_ptr<OutgoingDestination>& destination)
{
    lastSave = now();
    setDirtyFlagForHalvek();
    if (!engine)
        return;
    if (destination)
        engine->destinationMaskChanged(destination);
    else
        engine->outgoingConfigHasChanged();
}

// The remote passed in is ignored, as the complete list is loaded again. The tables are refreshed
// before the engine is told, so sources and destinations already refer to the new list.
void AppDelegate::remotesHaveChanged(const std::shared_ptr<Remote>&)
{
    lastSave = now();
    setDirtyFlagForHalvek();
    // The tables and the engine get the stored list, not the table's objects.
    reloadRemotesIntoTables();
    if (engine)
        engine->remotesHaveChanged();
}

// Reads the stored remotes and gives both tables the same result. Also used after a restore, once
// the imported remotes are in place.
void AppDelegate::reloadRemotesIntoTables()
{
    loadRemotes();
    if (dependencies.incomingTable) {
        // The flag goes first, so the table can tell a list that could not be read from one that
        // is merely empty when the update arrives.
        dependencies.incomingTable->setRemoteListReadable(remoteListReadable);
        dependencies.incomingTable->updateRemoteList(remoteList);
    }
    if (dependencies.outgoingTable) {
        dependencies.outgoingTable->setRemoteListReadable(remoteListReadable);
        dependencies.outgoingTable->updateRemoteList(remoteList);
    }
}

void AppDelegate::labelsHaveChanged()
{
    setDirtyFlagForHalvek();
    if (engine)
        engine->labelsHaveChanged();
}

// The optional is passed on as it is, so an empty one reaches the engine too.
void AppDelegate::incomingGuidSelected(const std::optional<std::string>& guid)
{
    if (engine)
        engine->setIncomingGuidSelected(guid);
}

// Without an engine or a source the array is left untouched, so the caller must initialise it and
// must provide room for what the engine writes.
void AppDelegate::getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>& source, float* peaks)
{
    if (engine && source)
        engine->getMaxSignalsForSource_withFloatArray(source, peaks);
}

} // namespace sorvel
