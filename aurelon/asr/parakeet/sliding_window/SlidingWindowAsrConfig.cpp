/*
 * Holds the durations and thresholds of the sliding window and turns the durations into sample
 * counts. Construction checks nothing; validate() throws if the window cannot be built or is too
 * long for the model. Conversions saturate instead of overflowing, so the length check still
 * compares a meaningful number for huge durations. The applying() methods return changed copies
 * and leave the original as it was.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrError.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

namespace {

constexpr std::int64_t kMaxSamples = std::numeric_limits<std::int64_t>::max();
// 2^63: the first product that no longer fits a signed 64-bit sample count.
constexpr double kSampleLimit = 9223372036854775808.0;

// Whether the duration has a sample count at all.
bool hasSampleCount(double seconds) {
    // The product is checked as a double because converting a value outside the integer's range is
    // undefined in C++. Infinity and NaN fail the finite test.
    const double product = seconds * SlidingWindowAsrConfig::sampleRate;
    return std::isfinite(product) && product < kSampleLimit && product > -kSampleLimit;
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig,
                                               std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

// The hypothesis chunk is half the chunk but at most 1 s: a chunk of 1.2 s gives 0.6 s, one of 11
// s gives 1.0 s.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration, std::min(chunkDuration * 0.5, 1.0), 2.0, 2.0, 10.0,
                             confirmationThreshold) {}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // The two parameters change places here; both are doubles, so the compiler would not notice a
    // mix-up.
    return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
    // 2 + 11 + 2 = 15 s fills the model's maximum input exactly, so lengthening any of the three
    // parts makes validate() throw.
    static const SlidingWindowAsrConfig config(11.0, 2.0, 2.0, 2.0, 10.0, 0.85);
    return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    // Same window as the default, but with a shorter hypothesis chunk and a lower confirmation
    // threshold.
    static const SlidingWindowAsrConfig config(11.0, 1.0, 2.0, 2.0, 10.0, 0.80);
    return config;
}

std::int64_t SlidingWindowAsrConfig::samples(double seconds) {
    // NaN has to be caught first, since it fails every comparison and would otherwise come out as
    // the smallest count.
    if (std::isnan(seconds)) return 0;
    if (!hasSampleCount(seconds)) return seconds > 0 ? kMaxSamples : std::numeric_limits<std::int64_t>::min();
    // Truncates toward zero: 0.0001 s is 1.6 samples and gives 1.
    return static_cast<std::int64_t>(seconds * sampleRate);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    std::int64_t total = 0;
    for (double seconds : {leftContextSeconds, chunkSeconds, rightContextSeconds}) {
        // A sum overflows only when both terms have the same sign, so the sign of the duration
        // just added tells which end to saturate at.
        if (__builtin_add_overflow(total, samples(seconds), &total))
            return seconds > 0 ? kMaxSamples : std::numeric_limits<std::int64_t>::min();
    }
    return total;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config = ASRConfig::defaultConfig();
    // The default configuration stays in force unless a decoder configuration was given.
    if (tdtConfig) config.tdtConfig = *tdtConfig;
    return config;
}

void SlidingWindowAsrConfig::validate() const {
    // Durations that cannot become a sample count, or negative ones, would leave the window
    // arithmetic without meaning; they are refused before the length check can be computed.
    const std::pair<const char*, double> durations[] = {
        {"leftContextSeconds", leftContextSeconds},
        {"chunkSeconds", chunkSeconds},
        {"rightContextSeconds", rightContextSeconds},
    };
    for (const auto& [name, seconds] : durations) {
        // Zero passes here for all three durations; a context may be empty, while a zero chunk is
        // refused further down.
        if (!hasSampleCount(seconds) || seconds < 0) {
            throw SlidingWindowAsrError::invalidConfiguration(
                std::string(name) + " (" + shortestDecimal(seconds) +
                ") is not a non-negative duration with a sample count at 16 kHz");
        }
    }
    // Each duration is truncated on its own before the sum. Durations that pass singly can still
    // overflow together, but the saturated total is then far above the limit and is refused.
    const std::int64_t window = windowSamples();
    if (window > maxWindowSamples) {
        const double sum = (leftContextSeconds + chunkSeconds) + rightContextSeconds;
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + shortestDecimal(sum) + "s (" +
            std::to_string(window) +
            " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
    // Every window moves the stream on by one chunk; a chunk of no samples would never move it.
    if (chunkSamples() < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds (" + shortestDecimal(chunkSeconds) +
                                                          ") is shorter than one sample at 16 kHz");
    }
}

// The copy is not validated again.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig tdtConfig) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(tdtConfig);
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> language) const {
    SlidingWindowAsrConfig copy = *this;
    // An empty optional clears a language set earlier.
    copy.language = language;
    return copy;
}

}  // namespace aurelon
