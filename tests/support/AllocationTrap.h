#pragma once

// Counts heap allocations made by the current thread while a trap is armed,
// to show that real-time paths allocate nothing. This header replaces the
// global operator new and delete of the test executable: include it in the
// executable's one test file, and not where the test defines its own.
// Allocations still succeed; they are only counted.
//
//   AllocationTrap trap;
//   device->runCycles(10);          // callbacks run on this thread
//   EXPECT_EQ(trap.allocations(), 0u);

#include <cstddef>
#include <cstdlib>
#include <new>

namespace sorvel::test {

class AllocationTrap {
public:
    AllocationTrap();
    ~AllocationTrap();
    AllocationTrap(const AllocationTrap&) = delete;
    AllocationTrap& operator=(const AllocationTrap&) = delete;

    // Allocations by this thread since the trap was armed.
    size_t allocations() const;

private:
    size_t startCount;
    bool wasArmed;
};

} // namespace sorvel::test

// ---- Definitions (one translation unit per executable)

namespace sorvel::test::allocationtrap {

inline thread_local bool armed = false;
inline thread_local size_t counted = 0;

inline void* allocate(std::size_t size)
{
    if (armed) ++counted;
    if (size == 0) size = 1;
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (armed) ++counted;
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
    throw std::bad_alloc();
}

} // namespace sorvel::test::allocationtrap

void* operator new(std::size_t size) { return sorvel::test::allocationtrap::allocate(size); }
void* operator new[](std::size_t size) { return sorvel::test::allocationtrap::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return sorvel::test::allocationtrap::allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return sorvel::test::allocationtrap::allocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace sorvel::test {

inline AllocationTrap::AllocationTrap() : startCount(allocationtrap::counted), wasArmed(allocationtrap::armed)
{
    allocationtrap::armed = true;
}

inline AllocationTrap::~AllocationTrap()
{
    allocationtrap::armed = wasArmed;
}

inline size_t AllocationTrap::allocations() const
{
    return allocationtrap::counted - startCount;
}

} // namespace sorvel::test
