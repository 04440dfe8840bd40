// Feeds arbitrary bytes to the monitoring client's frame and message readers:
// once as a frame read up to its terminator (split, base64 body, opened with a
// fixed session key when sealed, parsed as a service message) and once as the
// JSON text of a message. Each input sits in a buffer of exactly its length,
// so a read past it is caught by AddressSanitizer.

#include "services/HalvekFrameCodec.h"
#include "services/HalvekMonitor.h"
#include "platform/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using sorvel::HalvekFrameCodec;

// The key the corpus's sealed seeds were made with: bytes 0, 1, ..., 31.
std::array<uint8_t, 32> fuzzKey()
{
    std::array<uint8_t, 32> key {};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    return key;
}

unsigned touch(const std::optional<HalvekFrameCodec::ServiceMessage>& message)
{
    if (!message)
        return 0;
    unsigned total = static_cast<unsigned>(message->type);
    for (const uint8_t byte : message->publicKey)
        total += byte;
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::array<uint8_t, 32> key = fuzzKey();
    static const std::vector<uint8_t> additionalData =
        *sorvel::platform::base64Decode(sorvel::HalvekMonitor::kDefaultAdditionalDataBase64);
    const std::vector<uint8_t> input(data, data + size);
    volatile unsigned sink = 0;
    std::string reason;

    if (const auto frame = HalvekFrameCodec::splitFrame(input, reason)) {
        if (const auto body = HalvekFrameCodec::decodeBody(frame->base64Body, reason)) {
            if (frame->kind == HalvekFrameCodec::FrameKind::Plain) {
                sink = sink + touch(HalvekFrameCodec::parseServiceMessage(*body, reason));
            } else if (const auto opened = HalvekFrameCodec::openSealedBody(*body, key, additionalData, reason)) {
                sink = sink + touch(HalvekFrameCodec::parseServiceMessage(*opened, reason));
            }
        }
    }
    sink = sink + touch(HalvekFrameCodec::parseServiceMessage(input, reason));
    return 0;
}
