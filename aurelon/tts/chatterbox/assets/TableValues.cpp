#include "aurelon/tts/chatterbox/assets/TableValues.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/accelerate/LargeMemory.h"

namespace aurelon::chatterbox {

namespace {

// Blocks of this size or more are mapped (as LargeMemory does), so their pages are the system's to
// back with huge pages.
constexpr std::size_t kMapped = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* allocateTableMemory(std::size_t bytes) {
    void* memory = platform::accelerate::allocateLarge(bytes);
    // Advice only: a system without transparent huge pages fills the block in small pages as before.
    if (bytes >= kHugePage && bytes >= kMapped) (void)madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
}

void freeTableMemory(void* memory, std::size_t bytes) noexcept {
    platform::accelerate::freeLarge(memory, bytes);
}

}  // namespace aurelon::chatterbox
