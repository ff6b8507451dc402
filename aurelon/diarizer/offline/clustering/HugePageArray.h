#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace aurelon {

// A zero-filled array of doubles for large working sets scanned over and over (the rows of a
// clustering). From 2 MB on it is aligned to 2 MB and offered huge pages, so a pass over tens of
// megabytes of rows does not miss the address-translation cache on nearly every row.
class HugePageArray {
public:
    HugePageArray() = default;
    explicit HugePageArray(std::size_t count) : count_(count) {
        if (count == 0) return;
        std::size_t bytes = count * sizeof(double);
        if (bytes >= kHugePage) {
            bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            data_ = static_cast<double*>(allocateAligned(bytes));
            aligned_ = true;
#if defined(__linux__)
            madvise(data_, bytes, MADV_HUGEPAGE);  // advice only; a refusal is harmless
#endif
        } else {
            data_ = static_cast<double*>(allocatePlain(bytes));
        }
        std::fill_n(data_, count, 0.0);
    }
    HugePageArray(HugePageArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          count_(std::exchange(other.count_, 0)),
          aligned_(other.aligned_) {}
    HugePageArray& operator=(HugePageArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
            aligned_ = other.aligned_;
        }
        return *this;
    }
    HugePageArray(const HugePageArray&) = delete;
    HugePageArray& operator=(const HugePageArray&) = delete;
    ~HugePageArray() {
        release();
    }

    double* data() noexcept {
        return data_;
    }
    const double* data() const noexcept {
        return data_;
    }
    std::size_t size() const noexcept {
        return count_;
    }
    double& operator[](std::size_t i) noexcept {
        return data_[i];
    }
    const double& operator[](std::size_t i) const noexcept {
        return data_[i];
    }

private:
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    static void* allocateAligned(std::size_t bytes) {
        return ::operator new (bytes, std::align_val_t{kHugePage});
    }
    static void* allocatePlain(std::size_t bytes) {
        return ::operator new(bytes);
    }
    void release() noexcept {
        if (data_ == nullptr) return;
        if (aligned_)
            ::operator delete (data_, std::align_val_t{kHugePage});
        else
            ::operator delete(data_);
        data_ = nullptr;
    }

    double* data_ = nullptr;
    std::size_t count_ = 0;
    bool aligned_ = false;
};

}  // namespace aurelon
