#pragma once

// Counts heap allocations made by the current thread while a trap is armed,
// to show that real-time and per-packet paths allocate nothing. This header
// replaces the global allocation functions of the test executable: include it
// in the executable's one test file, and nowhere else. Allocations still
// succeed; they are only counted.
//
//   AllocationTrap trap;
//   device->runCycles(10);          // callbacks run on this thread
//   EXPECT_EQ(trap.allocations(), 0u);
//
// In a plain build the trap sits under malloc and its relatives, so it sees
// every allocation of the thread: operator new, and the C libraries (libopus,
// OpenSSL) as well. A sanitizer build brings its own malloc, which cannot be
// replaced; under ThreadSanitizer the trap sees operator new only, and under
// AddressSanitizer nothing (`AllocationTrap::counts` is false). Tests that
// must see the C libraries' allocations skip when `seesCLibraries` is false.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORVEL_TRAP_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SORVEL_TRAP_COUNTS_MALLOC 0
#endif
#endif
#ifndef SORVEL_TRAP_COUNTS_MALLOC
#define SORVEL_TRAP_COUNTS_MALLOC 1
#endif

// AddressSanitizer's own operator new is the one that runs, so there the trap
// sees nothing at all; the plain build is where allocations are counted.
#if defined(__SANITIZE_ADDRESS__)
#define SORVEL_TRAP_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVEL_TRAP_COUNTS 0
#endif
#endif
#ifndef SORVEL_TRAP_COUNTS
#define SORVEL_TRAP_COUNTS 1
#endif

namespace sorvel::test::allocationtrap {
inline constexpr bool kCountsMalloc = SORVEL_TRAP_COUNTS_MALLOC;
inline constexpr bool kCounts = SORVEL_TRAP_COUNTS;
}

namespace sorvel::test {

class AllocationTrap {
public:
    AllocationTrap();
    ~AllocationTrap();
    AllocationTrap(const AllocationTrap&) = delete;
    AllocationTrap& operator=(const AllocationTrap&) = delete;

    // Allocations by this thread since the trap was armed.
    size_t allocations() const;

    // Whether the trap counts at all (not under AddressSanitizer), and whether
    // it sees allocations inside C libraries (malloc called directly).
    static constexpr bool counts = allocationtrap::kCounts;
    static constexpr bool seesCLibraries = allocationtrap::kCountsMalloc;

private:
    size_t startCount;
    bool wasArmed;
};

} // namespace sorvel::test

// ---- Definitions (one translation unit per executable)

namespace sorvel::test::allocationtrap {

inline thread_local constinit bool armed = false;
inline thread_local constinit size_t counted = 0;

inline void note()
{
    if (armed)
        ++counted;
}

// operator new counts only where malloc cannot: under malloc it would count
// the same allocation twice.
inline void* allocate(std::size_t size)
{
    if constexpr (!kCountsMalloc)
        note();
    if (size == 0) size = 1;
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if constexpr (!kCountsMalloc)
        note();
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
    throw std::bad_alloc();
}

} // namespace sorvel::test::allocationtrap

#if SORVEL_TRAP_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) noexcept
{
    sorvel::test::allocationtrap::note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept
{
    sorvel::test::allocationtrap::note();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) noexcept
{
    sorvel::test::allocationtrap::note();
    return __libc_realloc(pointer, size);
}

void free(void* pointer) noexcept
{
    __libc_free(pointer);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    sorvel::test::allocationtrap::note();
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) noexcept
{
    sorvel::test::allocationtrap::note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept
{
    sorvel::test::allocationtrap::note();
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : ENOMEM;
}
}
#endif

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
