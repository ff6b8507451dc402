#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/AVError.h"

namespace platform::avfoundation {

enum class AVSampleRateConverterAlgorithm { normal, mastering, minimumPhase };

// Quality levels of the sample-rate converter (0 ... 127).
enum AVAudioQuality : int {
    AVAudioQualityMin = 0,
    AVAudioQualityLow = 0x20,
    AVAudioQualityMedium = 0x40,
    AVAudioQualityHigh = 0x60,
    AVAudioQualityMax = 0x7F,
};

enum class AVAudioConverterInputStatus { haveData, noDataNow, endOfStream };
enum class AVAudioConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

// Asked for input with the number of frames the converter could use; answers a status and, with
// haveData, a buffer in the converter's input format that stays valid until the next call.
using AVAudioConverterInputBlock =
    std::function<const AVAudioPCMBuffer*(std::uint32_t packetCount, AVAudioConverterInputStatus& status)>;

// Converts PCM audio between formats: sample format, channel layout (stereo and more to mono by
// averaging, mono to more by copying, otherwise channel by channel) and sample rate (libsoxr).
// The algorithm and quality choose the soxr recipe:
//   normal:                    quality >= high: medium (MQ), >= low: low (LQ), else quick (QQ)
//   mastering, minimumPhase:   quality >= high: very high (VHQ), >= low: high (HQ), else MQ
// (minimum phase adds soxr's minimum-phase response). Streaming: input is pulled through the input
// block; after the block answers endOfStream, the converter flushes what its filter still holds over
// the following calls and answers endOfStream itself only when all of it was delivered.
// Samples that are not finite numbers are refused (status error), since the filter would spread
// them over everything that follows; so is resampled output that is not finite, which samples near
// the largest float give when the filter's sums overflow.
// One converter serves one caller at a time.
class AVAudioConverter {
public:
    // Nothing when either format is unusable for conversion.
    static std::unique_ptr<AVAudioConverter> make(const AVAudioFormat& from, const AVAudioFormat& to);
    ~AVAudioConverter();
    AVAudioConverter(const AVAudioConverter&) = delete;
    AVAudioConverter& operator=(const AVAudioConverter&) = delete;

    const AVAudioFormat& inputFormat() const { return inputFormat_; }
    const AVAudioFormat& outputFormat() const { return outputFormat_; }

    AVSampleRateConverterAlgorithm sampleRateConverterAlgorithm() const { return algorithm_; }
    void setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm algorithm);
    int sampleRateConverterQuality() const { return quality_; }
    void setSampleRateConverterQuality(int quality);
    // The soxr quality recipe (SOXR_QQ ... SOXR_VHQ, with phase flags) the settings select.
    unsigned long resamplerRecipe() const;

    // Forgets all input and filter state, ready for a new stream.
    void reset();

    // Fills `output` (in the output format) from its start, up to its capacity, and sets its frame
    // length. Returns haveData when the output is full, inputRanDry when the block answered
    // noDataNow or handed over a buffer with no frames, endOfStream once everything is delivered,
    // error with `*error` set otherwise.
    AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& output, std::optional<AVError>* error,
                                         const AVAudioConverterInputBlock& input);

    // How many converters this process has made (tests observe converter reuse with it).
    static std::uint64_t createdCount();

private:
    AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to);
    std::optional<AVError> stage(const AVAudioPCMBuffer& buffer);
    std::optional<AVError> ensureResampler();
    void deliver(AVAudioPCMBuffer& output, std::size_t frames);
    void releaseResampler();

    AVAudioFormat inputFormat_;
    AVAudioFormat outputFormat_;
    AVSampleRateConverterAlgorithm algorithm_ = AVSampleRateConverterAlgorithm::normal;
    int quality_ = AVAudioQualityMedium;
    bool resamples_;

    void* resampler_ = nullptr;  // soxr_t, made on first use with the settings then in force
    bool inputEnded_ = false;
    bool finished_ = false;

    std::size_t channels_;        // output channel count
    std::vector<float> inStage_;  // planar, channels_ x inCapacity_
    std::size_t inCapacity_ = 0;
    std::size_t inFrames_ = 0;
    std::size_t inOffset_ = 0;
    std::vector<float> outStage_;  // planar, channels_ x outCapacity_
    std::size_t outCapacity_ = 0;
    std::vector<float> channelScratch_;
    std::vector<const void*> inPointers_;
    std::vector<void*> outPointers_;
};

}  // namespace platform::avfoundation
