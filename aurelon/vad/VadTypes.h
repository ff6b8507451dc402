#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

// The voice activity detector's settings.
struct VadConfig {
    // Speech probability at or above which a chunk counts as voice, and the base threshold of
    // segmentation and streaming when no negative threshold is given.
    float defaultThreshold = 0.85f;
    // Carried along; nothing consults it.
    bool debugMode = false;
    platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine;

    VadConfig() = default;
    VadConfig(float defaultThreshold, bool debugMode, platform::coreml::MLComputeUnits computeUnits)
        : defaultThreshold(defaultThreshold), debugMode(debugMode), computeUnits(computeUnits) {}

    static VadConfig defaultConfig() { return {}; }
    bool operator==(const VadConfig&) const = default;
};

// Settings of batch segmentation and streaming. Durations are seconds, thresholds probabilities.
//
// The nine-value constructor checks the preconditions and throws std::invalid_argument naming the
// first field that breaks one: durations and the offset at least 0 (the maximum above 0, infinity
// allowed), thresholds in [0, 1], and every duration small enough that its count of samples at
// 16 kHz fits a signed 64-bit integer. Not-a-number fails every test. The fields stay writable, so
// segmentation and streaming check the value again (validate()) before they use it.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    double maxSpeechDuration = 14.0;  // infinity: no limit
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    VadSegmentationConfig() = default;
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit,
                          std::optional<float> negativeThreshold, float negativeThresholdOffset,
                          double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech);

    static VadSegmentationConfig defaultConfig() { return {}; }

    // Throws std::invalid_argument naming the first field that breaks a precondition.
    void validate() const;

    // The silence threshold for a base speech threshold: negativeThreshold when set, else
    // max(base - negativeThresholdOffset, 0.01) in single precision.
    float effectiveNegativeThreshold(float baseThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

// The two thresholds segmentation and streaming decide by: a chunk at or above `speech` is speech, one
// below `silence` is silence, anything between (or not a number) keeps the current state.
struct VadThresholds {
    float speech = 0;
    float silence = 0;

    static VadThresholds derive(const VadSegmentationConfig& config, float defaultThreshold);
    bool operator==(const VadThresholds&) const = default;
};

// The model's recurrent state, carried from one chunk to the next.
struct VadState {
    static constexpr int contextLength = 64;
    static constexpr int stateLength = 128;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    // The last 64 samples of the previous chunk (after that chunk was padded to 4,096).
    std::vector<float> context;

    VadState() = default;
    VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context)
        : hiddenState(std::move(hiddenState)), cellState(std::move(cellState)), context(std::move(context)) {}

    // 128 zeros, 128 zeros and 64 zeros: the state before the first chunk of a recording.
    static VadState initial();
    bool operator==(const VadState&) const = default;
};

// The outcome of one chunk.
struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    // Seconds spent on the chunk.
    double processingTime = 0;
    VadState outputState;

    bool operator==(const VadResult&) const = default;
};

// One speech segment, in seconds from the start of the recording.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    VadSegment() = default;
    VadSegment(double startTime, double endTime) : startTime(startTime), endTime(endTime) {}

    double duration() const { return endTime - startTime; }
    // The integer part of the time times the rate. A time whose product is not finite or does not fit
    // a signed 64-bit integer throws std::invalid_argument naming the field.
    std::int64_t startSample(int sampleRate) const;
    std::int64_t endSample(int sampleRate) const;
    std::int64_t sampleCount(int sampleRate) const;

    bool operator==(const VadSegment&) const = default;
};

// The state of one streaming detection; the caller keeps it between chunks.
struct VadStreamState {
    VadState modelState;
    // A speech segment is open.
    bool triggered = false;
    // Stream position at the end of the first chunk of the current silence; none when no silence is
    // pending.
    std::optional<std::int64_t> tempEndSample;
    // Samples received so far, each chunk counted at its own length.
    std::int64_t processedSamples = 0;

    VadStreamState() = default;
    VadStreamState(VadState modelState, bool triggered, std::optional<std::int64_t> tempEndSample,
                   std::int64_t processedSamples)
        : modelState(std::move(modelState)),
          triggered(triggered),
          tempEndSample(tempEndSample),
          processedSamples(processedSamples) {}

    static VadStreamState initial();
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    // Sample position from the start of the stream; never negative.
    std::int64_t sampleIndex = 0;
    // Seconds, when the caller asked for them.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

// The voice activity detector's error.
class VadError : public Error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    // "Model processing failed: " followed by the text.
    static VadError modelProcessingFailed(std::string detail) {
        return VadError(Kind::modelProcessingFailed, std::move(detail));
    }
    // "VAD system not initialized"
    static VadError notInitialized() { return VadError(Kind::notInitialized, {}); }
    // "Failed to load VAD model"
    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, {}); }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    VadError(Kind kind, std::string detail);
    static std::string describe(Kind kind, const std::string& detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace aurelon
