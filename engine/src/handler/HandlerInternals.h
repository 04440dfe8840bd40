#pragma once

// Private pieces of AudioHandler shared by its source files.

#include "engine/AudioHandler.h"
#include "engine/OutgoingDestination.h"
#include "link/DatagramSender.h"

#include "platform/UdpSocket.h"

#include "platform/AudioIOUnit.h"
#include "platform/AudioTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace sorvel {

// Bits of one capture-to-send hand-off: which latencies completed a frame.
namespace handoff {
inline constexpr uint8_t kSend2 = 1;
inline constexpr uint8_t kSend5 = 2;
inline constexpr uint8_t kSend10 = 4;
inline constexpr uint8_t kSend20 = 8;
} // namespace handoff

// The engine's socket as the link sees it: sends go to the socket while one
// exists and is bound; before the first open they go nowhere.
class AudioHandler::SocketSender final : public DatagramSender {
public:
    explicit SocketSender(const std::atomic<platform::UdpSocket*>& socket) : socket(socket) {}

    void sendData(const uint8_t* data, size_t length, const sockaddr_in& address) override
    {
        if (platform::UdpSocket* target = socket.load(std::memory_order_acquire))
            target->sendData(data, length, address);
    }

    void sendDatagrams(const platform::OutgoingDatagram* datagrams, size_t count) override
    {
        if (platform::UdpSocket* target = socket.load(std::memory_order_acquire))
            target->sendDatagrams(datagrams, count);
    }

private:
    const std::atomic<platform::UdpSocket*>& socket;
};

// The outgoing side as the capture callback and the send job see it; never
// changed once published, so both use it without the outgoing lock once they
// have it (the capture callback walks it under the lock all the same: it must
// not hold a reference it might be the last to drop).
struct AudioHandler::OutgoingPlan {
    // One destination the send job serves: enabled and bound to a remote
    // when the plan was made, with the compressors it held then.
    struct Target {
        std::shared_ptr<Remote> remote;
        std::shared_ptr<const OutgoingDestination::CompressorList> compressors;
    };
    std::vector<std::shared_ptr<OutgoingDestination>> destinations;   // in list order
    std::vector<std::shared_ptr<OutgoingCompressor>> compressors;     // the shared list
    std::vector<Target> targets;                                      // in list order
};

// The device side: both units, their formats and the capture buffers.
// Configured, started and stopped on the background queue; the callbacks
// read the capture buffers and units, which do not change while a unit runs.
struct AudioHandler::DeviceState {
    platform::AudioObjectID desiredDeviceInput = platform::kAudioObjectUnknown;
    platform::AudioObjectID desiredDeviceOutput = platform::kAudioObjectUnknown;
    platform::AudioStreamBasicDescription inputStreamFormat;
    platform::AudioStreamBasicDescription inputStreamFormatDevice;
    platform::AudioStreamBasicDescription outputStreamFormat;
    platform::AudioStreamBasicDescription outputStreamFormatDevice;
    std::unique_ptr<platform::AudioIOUnit> inputUnit;
    std::unique_ptr<platform::AudioIOUnit> outputUnit;

    // The capture buffer list: one buffer per capture channel.
    std::vector<std::vector<float>> captureStorage;
    std::vector<platform::AudioBuffer> captureBuffers;
    platform::AudioBufferList captureList;
    std::array<const float*, AudioHandler::kChannelCount> capturePointers {};
    uint32_t captureChannelCount = 0;
    uint32_t captureBufferFrames = 0;

    // Devices whose is-alive listener is registered (0: none).
    platform::AudioObjectID inputListenerDevice = platform::kAudioObjectUnknown;
    platform::AudioObjectID outputListenerDevice = platform::kAudioObjectUnknown;
};

} // namespace sorvel
