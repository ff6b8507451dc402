/*
 * Picks a system mapping or the heap by size alone and records nothing, so freeing repeats the
 * same test.
 */
#include "platform/accelerate/LargeMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace platform::accelerate {

namespace {

constexpr std::size_t kMapped = std::size_t{1} << 20;
constexpr std::size_t kHuge = std::size_t{4} << 20;

// aligned_alloc gets a multiple of its alignment: 100 becomes 128, and 0 becomes 64.
std::size_t rounded(std::size_t bytes) {
    return std::max<std::size_t>((bytes + 63) / 64 * 64, 64);
}

}  // namespace

void* allocateLarge(std::size_t bytes) {
    if (bytes >= kMapped) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Only a hint, so its result is ignored: the mapping works without huge pages.
        if (bytes >= kHuge) madvise(p, bytes, MADV_HUGEPAGE);
        return p;
    }
    void* p = std::aligned_alloc(64, rounded(bytes));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void freeLarge(void* memory, std::size_t bytes) {
    if (memory == nullptr) return;
    // A size from the other side of kMapped would hand heap memory to munmap, or a mapping to
    // free.
    if (bytes >= kMapped) {
        munmap(memory, bytes);
    } else {
        std::free(memory);
    }
}

}  // namespace platform::accelerate
