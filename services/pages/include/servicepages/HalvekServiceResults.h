#pragma once

// HalvekServiceResults: the answers of the monitoring client and the online
// backup client, turned into indicator images, sheets on the main window, the
// retry of a failed upload and the end of a quit that waited for an upload;
// and the restore of a configuration from the online backup (list, choose,
// confirm, fetch, apply).
//
// Thread safety: a QObject of the main thread. The clients call the protocol
// operations on their own queues; each moves its work to the main thread
// (DEL_RUN_ON_UI_THREAD) before it reads the settings or touches anything,
// and work that arrives after the object is gone is dropped.
// halvekGetOurMachineName() answers on the calling queue from the settings
// record last handed to setStationRecord().
//
// Ownership: the page, host and clients are borrowed; the clients calling in
// must be destroyed before this object.

#include "services/HalvekBackupProtocol.h"
#include "services/HalvekMonitorProtocol.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>

namespace sorvel {

class HalvekClientOperations;
class HalvekPage;
class HalvekPageHost;
class Preferences;

class HalvekServiceResults : public QObject, public HalvekMonitorProtocol, public HalvekBackupProtocol {
    Q_OBJECT

public:
    HalvekServiceResults(HalvekPage& page, HalvekPageHost& host, HalvekClientOperations& clients,
                         QObject* parent = nullptr);
    ~HalvekServiceResults() override;

    // "Restore configuration from Halvek": asks for the list of backups.
    void importConfigFromCloud();

    // The record whose station name goes to the monitoring service; handed
    // over whenever the application's record is replaced. Main thread.
    void setStationRecord(std::shared_ptr<const Preferences> record);

    // ---- HalvekBackupProtocol (backup client's queue) -------------------
    void halvekBackupResult_withStatus_withErrorString(bool success, int32_t status,
                                                       const std::string& errorString) override;
    void halvekBackupListResult_withArray_withErrorString(bool success,
                                                          const std::optional<std::vector<ZRMHalvekFileInfo>>& array,
                                                          const std::string& errorString) override;
    void
    halvekRestoreFileResult_withDictionary_withErrorString(bool success,
                                                           const std::optional<ConfigurationDictionary>& dictionary,
                                                           const std::string& errorString) override;

    // ---- HalvekMonitorProtocol (monitoring client's queue) --------------
    void halvekMonitorStatus_withStatus_withErrorString(bool success, int32_t status,
                                                        const std::string& errorString) override;
    void halvekMonitorTestResult_withStatus_withErrorString(bool success, int32_t status,
                                                            const std::string& errorString) override;
    // The station name of the settings record, "" when it has none.
    std::string halvekGetOurMachineName() override;

private:
    void showBackupList(bool success, const std::optional<std::vector<ZRMHalvekFileInfo>>& array,
                        const std::string& errorString);
    void confirmRestore(const ZRMHalvekFileInfo& entry);
    void applyRestoredFile(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                           const std::string& errorString);
    void backupFinished(bool success, int32_t status, const std::string& errorString);

    HalvekPage& page;
    HalvekPageHost& host;
    HalvekClientOperations& clients;
    // Copied by the hops to the main thread (made here, on the main thread).
    const QPointer<HalvekServiceResults> self;

    std::mutex stationMutex;
    std::shared_ptr<const Preferences> stationRecord;
};

} // namespace sorvel
