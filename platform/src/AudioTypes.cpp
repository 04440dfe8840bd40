/*
 * Turns status codes into readable text, and builds and recognises 32-bit float PCM descriptions
 * with one buffer per channel.
 */
#include "platform/AudioTypes.h"

namespace sorvel::platform {

std::string audioStatusText(OSStatus status)
{
    const auto code = static_cast<uint32_t>(status);
    // Highest byte first, so 0x666D743F reads as 'fmt?'.
    const char bytes[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                           static_cast<char>(code >> 8), static_cast<char>(code)};
    bool printable = true;
    for (char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // One byte outside this range makes the whole status print as a decimal: -50 is 0xFFFFFFCE
        // and comes out as "-50".
        if (value < 0x20 || value > 0x7e) printable = false;
    }
    if (printable) return "'" + std::string(bytes, 4) + "'";
    return std::to_string(status);
}

AudioStreamBasicDescription AudioStreamBasicDescription::float32NonInterleaved(double rate, uint32_t channels)
{
    AudioStreamBasicDescription format;
    format.sampleRate = rate;
    format.formatID = kAudioFormatLinearPCM;
    format.formatFlags = kAudioFormatFlagsFloat32NonInterleaved;
    // Non-interleaved: the byte and frame sizes describe one channel's buffer.
    format.bytesPerPacket = sizeof(float);
    format.framesPerPacket = 1;
    format.bytesPerFrame = sizeof(float);
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    return format;
}

bool AudioStreamBasicDescription::isFloat32NonInterleaved() const
{
    // The flags are compared under a mask, so additional flag bits are accepted; sample rate and
    // channel count play no part.
    return formatID == kAudioFormatLinearPCM
        && (formatFlags & kAudioFormatFlagsFloat32NonInterleaved) == kAudioFormatFlagsFloat32NonInterleaved
        && bitsPerChannel == 32 && bytesPerFrame == sizeof(float) && framesPerPacket == 1
        && bytesPerPacket == sizeof(float);
}

} // namespace sorvel::platform
