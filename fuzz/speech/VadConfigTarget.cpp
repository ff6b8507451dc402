#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "aurelon/vad/VadDecisions.h"
#include "aurelon/vad/VadManager.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {
namespace {

// Takes fixed-size values off the front of the input; zero once it runs out.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        T value{};
        if (size_ >= sizeof(T)) {
            std::memcpy(&value, data_, sizeof(T));
            data_ += sizeof(T);
            size_ -= sizeof(T);
        }
        return value;
    }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

// The voice activity detector's configuration as a caller sets it (any bit pattern: NaN, infinity,
// huge and negative durations), run over a probability series through batch segmentation and
// streaming, as VadManager runs them on what its model returns.
//
// Layout: one flag byte (bit 0 a negative threshold, bit 1 useMaxPossibleSilenceAtMaxSpeech, bit 2
// seconds in stream events, bits 3-5 the time resolution), the base threshold (float), the nine
// values in field order (doubles for durations, floats for thresholds), the recording's extra
// samples past its last full chunk (int16), then one probability per byte (byte / 255; 255 is NaN).
int vadConfig(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const auto flags = in.take<std::uint8_t>();
    const auto threshold = in.take<float>();
    aurelon::VadSegmentationConfig config;
    config.minSpeechDuration = in.take<double>();
    config.minSilenceDuration = in.take<double>();
    config.maxSpeechDuration = in.take<double>();
    config.speechPadding = in.take<double>();
    config.silenceThresholdForSplit = in.take<float>();
    const auto negative = in.take<float>();
    if (flags & 1) config.negativeThreshold = negative;
    config.negativeThresholdOffset = in.take<float>();
    config.minSilenceAtMaxSpeech = in.take<double>();
    config.useMaxPossibleSilenceAtMaxSpeech = (flags & 2) != 0;
    const auto extra = in.take<std::int16_t>();

    std::vector<float> probabilities;
    probabilities.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        probabilities.push_back(in.data()[i] == 255 ? std::numeric_limits<float>::quiet_NaN()
                                                    : static_cast<float>(in.data()[i]) / 255.0f);
    const std::int64_t totalSamples =
        static_cast<std::int64_t>(probabilities.size()) * aurelon::VadManager::chunkSize + extra;

    // The checked constructor and the check of the writable fields accept exactly the same values.
    bool constructed = true, valid = true;
    try {
        const aurelon::VadSegmentationConfig checked(
            config.minSpeechDuration, config.minSilenceDuration, config.maxSpeechDuration,
            config.speechPadding, config.silenceThresholdForSplit, config.negativeThreshold,
            config.negativeThresholdOffset, config.minSilenceAtMaxSpeech,
            config.useMaxPossibleSilenceAtMaxSpeech);
    } catch (const std::invalid_argument&) {
        constructed = false;
    }
    try {
        config.validate();
    } catch (const std::invalid_argument&) {
        valid = false;
    }
    if (constructed != valid) __builtin_trap();
    try {
        aurelon::vad::segmentProbabilities(probabilities, totalSamples, config, threshold);
    } catch (const std::invalid_argument&) {
    }
    try {
        aurelon::VadStreamState state = aurelon::VadStreamState::initial();
        const int resolution = (flags >> 3) & 7;
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            const std::int64_t length = i + 1 == probabilities.size() && extra > 0 ? extra : 4096;
            aurelon::vad::advanceStream(state, length, probabilities[i], config, threshold, (flags & 4) != 0,
                                        resolution);
        }
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
