#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace aurelon {

// Mono 32-bit float samples handed out by index, wherever they live. Long-audio readers copy one
// window at a time instead of holding the whole recording as one array.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies samples offset ... offset + count - 1 to into[0 ...]. A negative offset counts as 0; only
    // samples inside the source are copied, and destination places past them are left as they were.
    virtual void copySamples(float* into, std::int64_t offset, std::int64_t count) const = 0;
};

// A source over samples already in memory.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const { return samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* into, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

// A source over samples the caller owns and keeps alive and unchanged while the source is used;
// nothing is copied, so a long recording in memory is not held twice.
class SpanAudioSampleSource final : public AudioSampleSource {
public:
    explicit SpanAudioSampleSource(std::span<const float> samples) : samples_(samples) {}

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* into, std::int64_t offset, std::int64_t count) const override;

private:
    std::span<const float> samples_;
};

// The live inputs a streaming recogniser can take audio from.
enum class AudioSource {
    microphone,
    system,  // the computer's own output
};

}  // namespace aurelon
