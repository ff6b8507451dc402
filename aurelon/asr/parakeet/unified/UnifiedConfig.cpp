/*
 * Validates the geometry and sizes of a model set once, at construction, so that the plain
 * arithmetic in the getters can neither overflow nor divide by zero afterwards. The presets go
 * through standard(), which fills in the shared sizes and calls the constructor, so they pass the
 * same checks. Values are stored first and checked in the constructor's body; a refused
 * configuration throws and no object comes into being.
 */
#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"

#include <limits>
#include <stdexcept>

namespace aurelon {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The field name comes right after the fixed opening, and the tests compare the message up to that
// point.
[[noreturn]] void refuse(const std::string& field, const std::string& rule, std::int64_t value) {
    throw std::invalid_argument("Invalid unified configuration: " + field + " must be " + rule + " (got " +
                                std::to_string(value) + ")");
}

void requirePositive(const char* field, std::int64_t value) {
    if (value < 1) refuse(field, "at least 1", value);
}

void requireNonNegative(const char* field, std::int64_t value) {
    if (value < 0) refuse(field, "0 or more", value);
}

}  // namespace

UnifiedConfig::UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                             std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                             std::int64_t decoderLayers, std::int64_t decoderHidden,
                             std::optional<std::int64_t> blankIdx, std::int64_t maxSymbolsPerFrame,
                             bool seamTimingRealignment, UnifiedModelFamily family)
    : family_(family),
      leftFrames_(leftFrames),
      chunkFrames_(chunkFrames),
      rightFrames_(rightFrames),
      sampleRate_(sampleRate),
      frameSamples_(frameSamples),
      melFeatures_(melFeatures),
      decoderLayers_(decoderLayers),
      decoderHidden_(decoderHidden),
      blankIdx_(blankIdx.value_or(family.blankIdx())),
      maxSymbolsPerFrame_(maxSymbolsPerFrame),
      seamTimingRealignment_(seamTimingRealignment) {
    // The sign checks must come before the size checks, which divide by some of these values and
    // subtract others from the maximum.
    requireNonNegative("leftFrames", leftFrames);
    requirePositive("chunkFrames", chunkFrames);
    requireNonNegative("rightFrames", rightFrames);
    requirePositive("sampleRate", sampleRate);
    requirePositive("frameSamples", frameSamples);
    requirePositive("melFeatures", melFeatures);
    requirePositive("decoderLayers", decoderLayers);
    requirePositive("decoderHidden", decoderHidden);
    // Every derived value (window, latency, and stream positions counted in frames) must fit.
    const auto fits = [](std::int64_t a, std::int64_t b) { return a <= kMax / b; };
    // Compares by subtraction because the sum itself could overflow. The second half adds left and
    // chunk only after the first half has shown that they fit.
    if (leftFrames > kMax - chunkFrames || leftFrames + chunkFrames > kMax - rightFrames)
        refuse("leftFrames + chunkFrames + rightFrames", "within 64 bits", leftFrames);
    const std::int64_t frames = leftFrames + chunkFrames + rightFrames;
    if (!fits(frames, frameSamples)) refuse("windowSamples", "within 64 bits", frames);
    // The product cannot overflow here, since it is no larger than the window just checked. Only
    // the further factor of 1000 from latencyMs() is in question.
    if (!fits((chunkFrames + rightFrames) * frameSamples, 1000))
        refuse("latency in milliseconds", "within 64 bits", chunkFrames + rightFrames);
}

// 1280 samples at 16,000 Hz make a frame 80 ms long; the presets' names are (chunk + right) x 80,
// for example (7 + 1) x 80 = 640.
UnifiedConfig UnifiedConfig::standard(UnifiedModelFamily family, std::int64_t leftFrames,
                                      std::int64_t chunkFrames, std::int64_t rightFrames) {
    return UnifiedConfig(leftFrames, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, std::nullopt, 10,
                         true, family);
}

UnifiedConfig UnifiedConfig::parakeetUnified320ms() {
    return standard(UnifiedModelFamily::parakeetEnglish(), 70, 2, 2);
}
UnifiedConfig UnifiedConfig::parakeetUnified640ms() {
    return standard(UnifiedModelFamily::parakeetEnglish(), 70, 7, 1);
}
UnifiedConfig UnifiedConfig::parakeetUnified1120ms() {
    return standard(UnifiedModelFamily::parakeetEnglish(), 70, 7, 7);
}
UnifiedConfig UnifiedConfig::parakeetUnified2080ms() {
    return standard(UnifiedModelFamily::parakeetEnglish(), 70, 13, 13);
}
// Equal in every field to the 2080 ms preset, so comparing the two cannot tell which was asked
// for.
UnifiedConfig UnifiedConfig::parakeetUnifiedOffline15s() {
    return standard(UnifiedModelFamily::parakeetEnglish(), 70, 13, 13);
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames_) + "_" + std::to_string(chunkFrames_) + "_" +
           std::to_string(rightFrames_);
}

}  // namespace aurelon
