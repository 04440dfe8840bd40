/*
 * Replaces the global operator new and delete with versions built on malloc, aligned_alloc and
 * free, and counts the calls to new that a thread makes while its flag is set. Flag and counter
 * are thread-local, so other threads' allocations stay out of a trap's result. The counter only
 * grows; a trap remembers its value at construction and reports the difference.
 */
#include "support/AllocationTrap.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local size_t counted = 0;

void* allocate(std::size_t size)
{
    if (armed) ++counted;
    // malloc(0) may return null, which would pass for a failure below, while operator new must
    // return a non-null pointer.
    if (size == 0) size = 1;
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (armed) ++counted;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
    // 128. Size 0 stays 0 and is replaced by one alignment unit below.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace sorvel::test {

AllocationTrap::AllocationTrap() : startCount(counted), wasArmed(armed)
{
    armed = true;
}

AllocationTrap::~AllocationTrap()
{
    // Restoring the earlier state, not clearing it, keeps an outer trap counting after a nested
    // one ends.
    armed = wasArmed;
}

size_t AllocationTrap::allocations() const
{
    return counted - startCount;
}

} // namespace sorvel::test
