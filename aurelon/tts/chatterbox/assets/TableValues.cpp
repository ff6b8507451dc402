/*
 * Forwards table memory requests to the runtime's large-block allocator, so the header with the
 * vector type needs no platform include.
 */
#include "aurelon/tts/chatterbox/assets/TableValues.h"

#include "platform/accelerate/LargeMemory.h"

namespace aurelon::chatterbox {

void* allocateTableMemory(std::size_t bytes) {
    return platform::accelerate::allocateLarge(bytes);
}

void freeTableMemory(void* memory, std::size_t bytes) noexcept {
    platform::accelerate::freeLarge(memory, bytes);
}

}  // namespace aurelon::chatterbox
