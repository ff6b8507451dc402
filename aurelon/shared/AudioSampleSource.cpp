/*
 * Both in-memory sources hand their samples to one helper that limits the requested range and
 * copies it.
 */
#include "aurelon/shared/AudioSampleSource.h"

#include <algorithm>
#include <cstring>

namespace aurelon {

namespace {

// A negative offset becomes 0 without shortening count: offset -3, count 5 copies samples 0 to 4.
void copyFrom(std::span<const float> samples, float* into, std::int64_t offset, std::int64_t count) {
    const auto total = static_cast<std::int64_t>(samples.size());
    if (count < 1 || total < 1) return;
    offset = std::max<std::int64_t>(0, offset);
    if (offset >= total) return;
    // Subtracting avoids overflow in offset + count; 10 samples, offset 8, count 5 copy 2.
    const std::int64_t n = std::min(count, total - offset);
    std::memmove(into, samples.data() + offset, static_cast<std::size_t>(n) * sizeof(float));
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* into, std::int64_t offset, std::int64_t count) const {
    copyFrom(samples_, into, offset, count);
}

void SpanAudioSampleSource::copySamples(float* into, std::int64_t offset, std::int64_t count) const {
    copyFrom(samples_, into, offset, count);
}

}  // namespace aurelon
