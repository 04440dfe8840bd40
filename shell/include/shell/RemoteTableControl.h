/*
 * Carries status, problems and traffic figures for a remote to its table, and moves the whole list
 * out and in as one archive. Per-remote calls name their target by stream name together with the
 * enabled flag.
 */
#pragma once

// What the application delegate asks of the Remotes table controller. See
// IncomingTableControl.
//
// Called on: the main thread.

#include "engine/AudioDelegateProtocol.h"
#include "shell/IncomingTableControl.h"

namespace sorvel {

class RemoteTableControl {
public:
    virtual ~RemoteTableControl() = default;

    virtual void initializeController_withDelegate(TableChangeProtocol& delegate) = 0;
    virtual void remoteStatus_withEnabled_withStatus_withLatency(const std::string& remoteStream, bool enabled,
                                                                 int32_t status, double latencyMilliseconds) = 0;
    // Has an empty body rather than being pure, so a table without a problem display, such as
    // UserDefaultsTables, need not override it.
    virtual void remoteLinkProblem_withEnabled_withProblem(const std::string& remoteStream, bool enabled,
                                                           LinkProblem problem)
    {
        (void)remoteStream;
        (void)enabled;
        (void)problem;
    }
    // Jitter is in seconds here, while remoteStatus takes its latency in milliseconds.
    virtual void updateStatisticDisplay_enabled_transmit_receive_incomingPackets_incomingLost_incomingJitter(
        const std::string& remoteStream, bool enabled, int32_t transmitBytes, int32_t receiveBytes,
        int32_t incomingPackets, int32_t incomingLost, double incomingJitterSeconds) = 0;
    virtual void reloadTable() = 0;
    // OutgoingTableControl declares the same signature, so one override in UserDefaultsTables
    // serves both bases.
    virtual void reloadColumnState() = 0;

    virtual platform::Bytes getRemotesForExport() = 0;
    // An empty optional means the entry was missing, which UserDefaultsTables answers by keeping
    // its stored list.
    virtual void importRemotes(const std::optional<platform::Bytes>& archive) = 0;
};

} // namespace sorvel
