#pragma once

// Counts heap allocations made by the current thread while a trap is armed,
// to show that real-time paths allocate nothing. Linking this file replaces
// the global operator new of the test executable; allocations still succeed,
// they are only counted.
//
//   AllocationTrap trap;
//   device->runCycles(10);          // callbacks run on this thread
//   EXPECT_EQ(trap.allocations(), 0u);

#include <cstddef>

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
