#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace aurelon::chatterbox {

// Memory for a table's values, from the runtime's large-block allocator: large blocks are mapped from
// the system (the largest asked for in huge pages where the system grants them, so filling 33 MB takes
// a few dozen page faults rather than thousands); smaller ones come from the heap.
void* allocateTableMemory(std::size_t bytes);
// `bytes` as given to allocateTableMemory.
void freeTableMemory(void* memory, std::size_t bytes) noexcept;

// An allocator that leaves the elements a vector grows by uninitialised: a table is filled from its
// file right after it is sized, and a zero fill first would write every page twice.
template <class T>
struct TableAllocator {
    using value_type = T;

    TableAllocator() = default;
    template <class U>
    TableAllocator(const TableAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateTableMemory(count * sizeof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept { freeTableMemory(memory, count * sizeof(T)); }

    // Default construction leaves the value as it is; every other construction is the usual one.
    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const TableAllocator<U>&) const noexcept {
        return true;
    }
};

// A table's values: a vector whose growth leaves the new values for the caller to write.
using TableValues = std::vector<float, TableAllocator<float>>;

}  // namespace aurelon::chatterbox
