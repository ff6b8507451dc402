#pragma once

// Samples appended at the back and consumed from the front, as a streaming recogniser takes its
// chunks. Consuming only moves an offset; the consumed front is moved out once it is at least half
// of what is stored (or before the storage would grow), so each sample is copied a bounded number of
// times however the audio arrives. Erasing the front once per chunk instead copies everything still
// pending every time: quadratic in the length of one long append.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace aurelon {

class PendingSamples {
public:
    // The samples not consumed yet, oldest first. Valid until the next change.
    std::span<const float> view() const noexcept { return {storage_.data() + offset_, size()}; }
    const float* data() const noexcept { return storage_.data() + offset_; }
    std::size_t size() const noexcept { return storage_.size() - offset_; }
    bool empty() const noexcept { return size() == 0; }
    // The most samples one append may add.
    std::size_t max_size() const noexcept { return storage_.max_size() - size(); }

    // Strong guarantee: an allocation failure leaves the pending samples as they were.
    void append(std::span<const float> samples) {
        makeRoom(samples.size());
        storage_.insert(storage_.end(), samples.begin(), samples.end());
    }
    void appendZeros(std::size_t count) {
        makeRoom(count);
        storage_.insert(storage_.end(), count, 0.0f);
    }

    // Drops the first `count` pending samples (all of them when fewer are held). Never allocates.
    void consume(std::size_t count) noexcept {
        offset_ += std::min(count, size());
        if (offset_ == storage_.size()) {
            storage_.clear();
            offset_ = 0;
        } else if (offset_ >= storage_.size() - offset_) {
            // What is moved is never more than what was consumed since the last move.
            compact();
        }
    }

    // Replaces the pending samples (the storage is taken over, not copied).
    void assign(std::vector<float>&& samples) noexcept {
        storage_ = std::move(samples);
        offset_ = 0;
    }
    void clear() noexcept {
        storage_.clear();
        offset_ = 0;
    }
    // clear() that also gives the memory back.
    void release() noexcept {
        clear();
        storage_.shrink_to_fit();
    }

private:
    void compact() noexcept {
        std::copy(storage_.begin() + static_cast<std::ptrdiff_t>(offset_), storage_.end(), storage_.begin());
        storage_.resize(storage_.size() - offset_);
        offset_ = 0;
    }
    // A growth would copy the consumed front along with the rest; it is dropped first.
    void makeRoom(std::size_t count) noexcept {
        if (offset_ > 0 && storage_.capacity() - storage_.size() < count) compact();
    }

    std::vector<float> storage_;
    std::size_t offset_ = 0;
};

}  // namespace aurelon
