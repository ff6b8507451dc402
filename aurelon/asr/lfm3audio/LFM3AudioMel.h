#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace aurelon {

// Log-mel frames, band-major: band b of frame t is data[b * frames + t].
struct LFM3AudioMelBuffer {
    static constexpr int bands = 128;

    std::vector<float> data;
    std::int64_t frames = 0;

    float value(int band, std::int64_t frame) const {
        return data[static_cast<std::size_t>(band * frames + frame)];
    }
    // Adds the other buffer's frames after these, band by band.
    void append(const LFM3AudioMelBuffer& other);
    // Frames [first, end) of every band.
    LFM3AudioMelBuffer columns(std::int64_t first, std::int64_t end) const;

    bool operator==(const LFM3AudioMelBuffer&) const = default;
};

// The 128-band log-mel front end of the LFM3 audio encoder: 16 kHz audio, 25 ms frames every 10 ms
// (frame k covers samples 160k to 160k + 399, no centre padding), a periodic Hann window, the power
// spectrum of a 400-point transform, a Slaney mel filter bank up to 8 kHz, log10 floored at -12, then
// x * 0.25 + 1. The transform is the windowed basis times all frames at once, the filter bank a second
// product, both through BLAS.
//
// A frame's values never depend on how the audio was cut: frames are computed in blocks aligned to
// their index in the stream, so the streamed frames of LFM3AudioMelStream equal the offline ones bit
// for bit. Copies share the (immutable) tables; a front end may be used from several threads.
class LFM3AudioLogMel {
public:
    static constexpr int sampleRate = 16'000;
    static constexpr int windowLength = 400;
    static constexpr int hopLength = 160;
    static constexpr int bins = 201;
    static constexpr int bands = LFM3AudioMelBuffer::bands;
    // The most frames one call computes, so that every count fits the vector routines' 32 bits.
    static constexpr std::int64_t maxFramesPerCall = 16'777'215;

    LFM3AudioLogMel();

    // Every sample covered: the slice is zero-padded to the next whole frame (to one frame when shorter
    // than 400 samples), so empty audio gives one frame of -2.0.
    LFM3AudioMelBuffer operator()(std::span<const float> samples) const;
    // Every complete frame of the samples; fewer than 400 give none. More than maxFramesPerCall
    // frames: LFM3AudioError.processingFailed.
    LFM3AudioMelBuffer frames(const float* samples, std::size_t count) const;

    // 402 x 400 row-major: rows 0-200 the real parts of bins 0-200, rows 201-401 their imaginary parts.
    const std::vector<float>& basis() const;
    // 128 x 201 row-major.
    const std::vector<float>& filters() const;

    // The frames [firstFrame, firstFrame + frameCount) of a stream whose frame firstFrame starts at
    // samples[0]; samples past `count` read as zeros.
    LFM3AudioMelBuffer compute(const float* samples, std::size_t count, std::int64_t frameCount,
                               std::int64_t firstFrame) const;

private:
    struct Tables;
    std::shared_ptr<const Tables> tables_;
};

// The same front end over audio that arrives in pieces: each push returns the frames that became
// complete, and the final push pads the tail exactly like the offline front end, so the frames of a
// stream equal those of LFM3AudioLogMel on all its samples.
class LFM3AudioMelStream {
public:
    explicit LFM3AudioMelStream(LFM3AudioLogMel mel = LFM3AudioLogMel());

    // After the final push the stream returns nothing, whatever it is given.
    LFM3AudioMelBuffer push(std::span<const float> samples, bool isFinal);

    std::size_t pendingSamples() const { return pending_.size(); }
    std::int64_t totalSamples() const { return totalSamples_; }
    std::int64_t emittedFrames() const { return emittedFrames_; }
    bool finished() const { return finished_; }

private:
    LFM3AudioLogMel mel_;
    std::vector<float> pending_;  // from the first sample of the next frame on
    std::int64_t totalSamples_ = 0;
    std::int64_t emittedFrames_ = 0;
    bool finished_ = false;
};

}  // namespace aurelon
