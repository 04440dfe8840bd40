#pragma once

// What the table controllers tell the application delegate after they saved
// an edit of their list (never after a sort or an import), and what they ask
// of it. Implemented by AppDelegate.
//
// Called on: the main thread.

#include <memory>
#include <optional>
#include <string>

namespace sorvel {

class IncomingSource;
class OutgoingDestination;
class Remote;

class TableChangeProtocol {
public:
    virtual ~TableChangeProtocol() = default;

    // `source` is given only when the level of an already routed cell changed.
    virtual void incomingConfigHasChanged(const std::shared_ptr<IncomingSource>& source) = 0;
    // `destination` is given only after a send-channel check box.
    virtual void outgoingConfigHasChanged(const std::shared_ptr<OutgoingDestination>& destination) = 0;
    // The argument is always absent and is ignored.
    virtual void remotesHaveChanged(const std::shared_ptr<Remote>& remote) = 0;
    virtual void labelsHaveChanged() = 0;
    virtual void incomingGuidSelected(const std::optional<std::string>& guid) = 0;
    // Fills the 64 `peaks` of the live source matching `source`; leaves them
    // untouched without an engine, without a record or without a match.
    virtual void getMaxSignalsForSource_withFloatArray(const std::shared_ptr<IncomingSource>& source,
                                                       float* peaks) = 0;
};

} // namespace sorvel
