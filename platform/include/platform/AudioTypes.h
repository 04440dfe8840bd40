#pragma once

// Plain types of the audio device layer: status codes, object ids, stream
// formats, buffer lists, time stamps and the callback forms.
//
// Every call of the layer returns an OSStatus: 0 for success, otherwise a code
// that is either four printable characters packed most significant byte first
// ('!dev', shown as such in messages) or a signed number (a negative errno from
// ALSA or JACK, or one of the unit codes below, shown as a decimal number).
//
// Thread safety: these are plain values; audioStatusText allocates and must not
// be called on a real-time thread.

#include <cstdint>
#include <string>

namespace sorvel::platform {

using OSStatus = int32_t;
// A device (or the system object) as the layer numbers it. 0 names nothing.
using AudioObjectID = uint32_t;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Packs four characters, most significant first: fourCharCode("!dev").
constexpr OSStatus fourCharCode(const char (&text)[5])
{
    return static_cast<OSStatus>((static_cast<uint32_t>(static_cast<unsigned char>(text[0])) << 24)
                                 | (static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 16)
                                 | (static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 8)
                                 | static_cast<uint32_t>(static_cast<unsigned char>(text[3])));
}

namespace AudioStatus {
inline constexpr OSStatus NoError = 0;
// Device and system object codes (four characters).
inline constexpr OSStatus Unspecified = fourCharCode("what");
inline constexpr OSStatus UnknownProperty = fourCharCode("who?");
inline constexpr OSStatus BadPropertySize = fourCharCode("!siz");
inline constexpr OSStatus IllegalOperation = fourCharCode("nope");
inline constexpr OSStatus BadObject = fourCharCode("!obj");
inline constexpr OSStatus BadDevice = fourCharCode("!dev");
inline constexpr OSStatus UnsupportedOperation = fourCharCode("unop");
inline constexpr OSStatus UnsupportedFormat = fourCharCode("!dat");
inline constexpr OSStatus Permissions = fourCharCode("!hog");
inline constexpr OSStatus NotRunning = fourCharCode("stop");
// I/O unit codes (negative numbers).
inline constexpr OSStatus InvalidParameter = -50;
inline constexpr OSStatus InvalidProperty = -10879;
inline constexpr OSStatus InvalidElement = -10877;
inline constexpr OSStatus TooManyFramesToProcess = -10874;
inline constexpr OSStatus FormatNotSupported = -10868;
inline constexpr OSStatus Uninitialized = -10867;
inline constexpr OSStatus InvalidScope = -10866;
inline constexpr OSStatus CannotDoInCurrentContext = -10863;
} // namespace AudioStatus

// The text a message shows for a status: the four characters between single
// quotes when all four bytes are printable, else the signed decimal number.
// 0x21646174 gives "'!dat'", -50 gives "-50".
std::string audioStatusText(OSStatus status);

// Which side of a device or unit an operation addresses.
enum class AudioScope {
    Global,   // the device or unit as a whole
    Input,    // the capture side
    Output,   // the playback side
};

// One range of nominal sample rates, both ends included.
struct AudioValueRange {
    double minimum = 0;
    double maximum = 0;
};

inline constexpr uint32_t kAudioFormatLinearPCM = static_cast<uint32_t>(fourCharCode("lpcm"));
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr uint32_t kAudioFormatFlagsFloat32NonInterleaved =
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;

// A stream format. The only sample format the units exchange with their
// callbacks is 32-bit float, one buffer per channel (non-interleaved).
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    // 32-bit float, non-interleaved, at `rate` with `channels` channels.
    static AudioStreamBasicDescription float32NonInterleaved(double rate, uint32_t channels);
    bool isFloat32NonInterleaved() const;
};

// One buffer of a buffer list: `data` holds `dataByteSize` bytes of
// `numberChannels` interleaved channels (always 1 in this layer).
struct AudioBuffer {
    uint32_t numberChannels = 1;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// A list of buffers, one per channel. Does not own the buffers.
struct AudioBufferList {
    uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;
};

// Time of the first frame of a callback's block.
struct AudioTimeStamp {
    // Frames the unit has delivered before this block since it started.
    double sampleTime = 0;
    // Monotonic nanoseconds (CLOCK_MONOTONIC) when the block was handed over.
    uint64_t hostTime = 0;
};

using AudioUnitRenderActionFlags = uint32_t;

// The render callback form: the playback unit's callback fills ioData; the
// capture unit's callback gets ioData = nullptr and pulls the captured block
// with AudioIOUnit::render. `busNumber` is 0 for playback and 1 for capture.
// Called on the device's real-time thread; see AudioIOUnit.h for the rules.
using AURenderCallback = OSStatus (*)(void* refCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* timeStamp, uint32_t busNumber,
                                      uint32_t numberFrames, AudioBufferList* ioData);

// Called (on the layer's notification thread, never a real-time one) when the
// device stops being alive: it vanished, its server shut down, or its I/O
// failed for good. Called once per registration and device loss.
using AudioDeviceIsAliveListener = OSStatus (*)(AudioObjectID device, void* clientData);

// The greatest channel count the layer supports per direction.
inline constexpr uint32_t kMaxAudioChannels = 64;
// The greatest I/O frame size the layer supports.
inline constexpr uint32_t kMaxAudioFrames = 4096;

} // namespace sorvel::platform
