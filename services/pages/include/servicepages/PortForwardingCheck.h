#pragma once

// PortForwardingCheck: the status menu's "Check Port Forwarding/External
// Client Access..." sheet and the alert with its answer. The sheet asks for
// the external port to test (preset to the station's UDP port); a valid port
// disables the menu item and starts one check, whose result enables the item
// again and shows the verdict or the failure.
//
// Thread safety: a QObject of the main thread. The port check calls
// checkPortForwardingResult on its answer queue; the handling moves to
// the main thread (DEL_RUN_ON_UI_THREAD) and is dropped when this object is
// gone by then.
//
// Ownership: host and clients are borrowed; the client calling in must be
// destroyed before this object.

#include "services/PortForwardingProtocol.h"

#include <QObject>
#include <QPointer>

namespace sorvel {

class HalvekClientOperations;
class HalvekPageHost;

class PortForwardingCheck : public QObject, public PortForwardingProtocol {
    Q_OBJECT

public:
    static constexpr int32_t kLowestPort = 1;
    static constexpr int32_t kHighestPort = 65535;

    PortForwardingCheck(HalvekPageHost& host, HalvekClientOperations& clients, QObject* parent = nullptr);
    ~PortForwardingCheck() override;

    // The menu item's action: shows the main window and the sheet.
    void doCheckPortForwarding();

    // Any thread.
    void checkPortForwardingResult_withStatus_withErrorString(bool result, int32_t status,
                                                              const std::string& errorString) override;

private:
    void startCheck(int32_t port);
    void showResult(bool result, int32_t status, const std::string& errorString);

    HalvekPageHost& host;
    HalvekClientOperations& clients;
    const QPointer<PortForwardingCheck> self;
};

} // namespace sorvel
