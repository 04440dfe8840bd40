#pragma once

// The engine state a ReceiveDispatcher reads, as a test station holds it: the
// two engine locks, the incoming sources, the remotes, the label message and
// the magic flag. The station must outlive its dispatcher.

#include "engine/IncomingSource.h"
#include "engine/LabelMessage.h"
#include "receive/ReceiveDispatcher.h"
#include "engine/Remote.h"

#include "platform/PriorityInheritanceMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sorvel::test {

struct DispatcherLists {
    platform::PriorityInheritanceMutex incomingLock;
    platform::PriorityInheritanceMutex remotesLock;
    std::vector<std::shared_ptr<IncomingSource>> sources;
    // The dispatcher reads the source list through a published pointer; this
    // one names `sources` without owning it, so tests edit the list in place.
    std::shared_ptr<const std::vector<std::shared_ptr<IncomingSource>>> publishedSources {
        std::shared_ptr<void>(), &sources
    };
    std::vector<std::shared_ptr<Remote>> remotes;
    LabelMessage labels;
    std::atomic<bool> magic { false };

    // What a dispatcher is given of these lists, with the playback rate, the
    // socket its replies go to and the port that socket listens on.
    ReceiveDispatcher::EngineState engineState(std::function<int32_t()> playbackRate, DatagramSender& socket,
                                               uint16_t localPort = 0)
    {
        return { incomingLock, publishedSources, remotesLock, remotes, labels, magic, std::move(playbackRate), socket,
                 [localPort] { return localPort; } };
    }
};

} // namespace sorvel::test
