#pragma once

// Marks the unused tail of a reused fixed-size buffer as unreadable to the
// address sanitizer while a shorter datagram is handled in it, so a read past
// the datagram's length is caught as it would be in a buffer of exactly that
// length. Without the sanitizer it does nothing.

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

class PoisonedTail {
public:
    PoisonedTail(uint8_t* buffer, size_t used, size_t capacity)
        : tail(buffer + used), tailLength(capacity > used ? capacity - used : 0)
    {
        ASAN_POISON_MEMORY_REGION(tail, tailLength);
    }
    ~PoisonedTail() { ASAN_UNPOISON_MEMORY_REGION(tail, tailLength); }
    PoisonedTail(const PoisonedTail&) = delete;
    PoisonedTail& operator=(const PoisonedTail&) = delete;

private:
    uint8_t* tail;
    size_t tailLength;
};

} // namespace sorvel
