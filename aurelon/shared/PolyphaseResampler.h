#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace aurelon {

// Mono sample-rate conversion between two whole-number rates by a linear-phase, Kaiser-windowed sinc
// in polyphase form: the reduced ratio up/down gives `up` phases of one filter, each as many taps as
// the filter spans input samples. The response is flat to 91 % of the lower rate's Nyquist frequency
// and at least 135 dB down from that Nyquist frequency on: in band and past it, no worse than
// AudioConverter's balanced quality. Output sample j sits at input position j × down / up (sample 0 on
// sample 0, no delay); samples before the start and after the end count as silence.
// inputCount × up / down samples come out, rounded up. A whole-number ratio (up = 1) computes vectors
// of consecutive outputs at once.
//
// Filters are designed once per rate pair and kept for the process. Each output sample is one
// inner product in a fixed order, so a run of outputs computed on its own (a band on the pool) has
// the same bits as in a whole conversion. Non-finite input spreads over the filter's span.
class PolyphaseResampler {
public:
    // The shared converter for a rate pair; nothing when a rate is not a whole number in
    // [1, 2^31), their reduced ratio needs more than 1,024 phases or the target rate is below a 64th
    // of the source's (callers then fall back to a general converter).
    static std::shared_ptr<const PolyphaseResampler> between(double sourceRate, double targetRate);

    std::size_t upFactor() const { return up_; }
    std::size_t downFactor() const { return down_; }

    std::size_t outputCount(std::size_t inputCount) const;
    // The first min(limit, outputCount(input.size())) samples; long inputs go over the pool in bands
    // of output samples.
    std::vector<float> resample(std::span<const float> input, std::size_t limit = SIZE_MAX) const;
    // The same samples, with `meanwhile` run on the calling thread while pool threads start on the
    // bands; the caller then takes the bands still left and waits for the rest. An exception from
    // `meanwhile` passes on once no pool thread reads `input` any more.
    std::vector<float> resample(std::span<const float> input, std::size_t limit,
                                const std::function<void()>& meanwhile) const;
    // Output samples [first, first + out.size()) of resample(input), on the calling thread.
    void resampleRange(std::span<const float> input, std::size_t first, std::span<float> out) const;

    PolyphaseResampler(std::size_t up, std::size_t down);

private:
    // resampleRange for a whole-number ratio (one phase): vectors of consecutive outputs at once.
    void decimateRange(std::span<const float> input, std::size_t first, std::span<float> out) const;

    std::size_t up_, down_;
    std::size_t half_;    // input samples the filter reaches on each side of a position
    std::size_t stride_;  // taps per phase, padded
    // Phase-major, up_ × stride_; tap k of a phase reads input base − half_ + 1 + k.
    std::vector<float> taps_;
    // With one phase: its taps split by k mod down_ (down_ × streamTaps_).
    std::size_t streamTaps_ = 0;
    std::vector<float> byStream_;
};

}  // namespace aurelon
