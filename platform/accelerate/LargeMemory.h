#pragma once

#include <cstddef>

namespace platform::accelerate {

// Memory for weights and other large, long-lived blocks, 64-byte aligned. Blocks of a megabyte or more
// are mapped from the system directly, so freeing one gives its pages back at once: a model that
// converts or packs weights at load does not leave the memory of the forms it dropped behind in the
// allocator's heap. Smaller blocks come from the heap.
void* allocateLarge(std::size_t bytes);
// `bytes` as given to allocateLarge.
void freeLarge(void* memory, std::size_t bytes);

}  // namespace platform::accelerate
