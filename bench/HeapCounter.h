#pragma once

// Counts the heap a benchmark program holds, by replacing the global allocation functions. Include it
// from exactly one source file of a program (each bench program is one file).

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace heapcounter {

inline std::atomic<std::int64_t> liveBytes{0};
inline std::atomic<std::int64_t> peakBytes{0};
// Every allocation made through the replaced functions, for benchmarks that count them.
inline std::atomic<std::int64_t> allocations{0};

inline void* allocate(std::size_t size, std::size_t alignment = 0) {
    void* block = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (size + alignment) / alignment * alignment)
                      : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
    const auto now = liveBytes.fetch_add(bytes) + bytes;
    auto peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
    return block;
}

inline void release(void* block) noexcept {
    if (block == nullptr) return;
    liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
    std::free(block);
}

// Starts a peak measurement from the current level; peakSince(start) is the most held above it since.
inline std::int64_t startPeak() {
    const auto now = liveBytes.load();
    peakBytes.store(now);
    return now;
}
inline std::int64_t peakSince(std::int64_t start) {
    return peakBytes.load() - start;
}

}  // namespace heapcounter

void* operator new(std::size_t size) {
    return heapcounter::allocate(size);
}
void* operator new[](std::size_t size) {
    return heapcounter::allocate(size);
}
void operator delete(void* block) noexcept {
    heapcounter::release(block);
}
void operator delete[](void* block) noexcept {
    heapcounter::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    heapcounter::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    heapcounter::release(block);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return heapcounter::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return heapcounter::allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block, std::align_val_t) noexcept {
    heapcounter::release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    heapcounter::release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    heapcounter::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    heapcounter::release(block);
}
// The nothrow forms too: the standard library asks for them (a stable sort's temporary buffer) and
// frees through the plain delete, and a sanitizer build would otherwise serve them itself.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return heapcounter::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return heapcounter::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return heapcounter::allocate(size, static_cast<std::size_t>(alignment));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return heapcounter::allocate(size, static_cast<std::size_t>(alignment));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    heapcounter::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    heapcounter::release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    heapcounter::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    heapcounter::release(block);
}
