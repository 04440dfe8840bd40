#pragma once

// At most a given number of replies a second to one sender address, for the
// replies a station sends to whoever asks (hello answers, loss echoes): the
// sender address of a datagram can be forged, so without a limit a station
// could be turned against any address, or against itself.
//
// Senders are counted in a fixed table by the hash of their address: senders
// that share a slot share its allowance (stricter for them, never looser),
// and a flood from spoofed addresses allocates nothing.
//
// Thread safety: none; one thread calls it (the socket delegate queue).

#include "platform/LogThrottle.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvel {

class SenderRateLimit {
public:
    static constexpr size_t kSlots = 256;

    explicit SenderRateLimit(uint32_t perSecond) : perSecond(perSecond) {}

    // Whether one more reply to `sender` fits this second's allowance at
    // monotonic time `now`; counts it when it does.
    bool admit(const sockaddr_in& sender, double now)
    {
        const uint32_t host = sender.sin_addr.s_addr;
        const uint64_t key =
            platform::LogThrottle::sourceOf(std::string_view(reinterpret_cast<const char*>(&host), sizeof host));
        Slot& slot = slots[key % slots.size()];
        if (slot.windowStart < 0.0 || now - slot.windowStart >= 1.0 || now < slot.windowStart) {
            slot.windowStart = now;
            slot.admitted = 0;
        }
        if (slot.admitted >= perSecond)
            return false;
        ++slot.admitted;
        return true;
    }

private:
    struct Slot {
        double windowStart = -1.0;
        uint32_t admitted = 0;
    };

    const uint32_t perSecond;
    std::array<Slot, kSlots> slots {};
};

} // namespace sorvel
