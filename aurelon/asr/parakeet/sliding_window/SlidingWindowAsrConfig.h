#pragma once

#include <cstdint>
#include <optional>

#include "aurelon/asr/parakeet/tdt/ASRConfig.h"
#include "aurelon/asr/parakeet/tdt/TdtConfig.h"
#include "aurelon/shared/Language.h"

namespace aurelon {

// The window geometry and confirmation rule of one sliding-window recogniser. A window is the new
// audio of a chunk with left context before it and right context after it; durations are seconds of
// 16 kHz mono audio, each turned into samples on its own by truncation.
struct SlidingWindowAsrConfig {
    // The batch model's input limit: 15 s at 16 kHz.
    static constexpr std::int64_t maxWindowSamples = 240000;
    static constexpr double sampleRate = 16000.0;

    // New audio per window; the window advances by this much.
    double chunkSeconds = 11.0;
    // A shorter chunk the presets set; nothing reads it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    // Audio received in total before any window's text may be confirmed.
    double minContextForConfirmation = 10.0;
    // The lowest window confidence at which its text is confirmed.
    double confirmationThreshold = 0.85;
    // Decoder settings of the batch recogniser; none means the decoder's defaults.
    std::optional<TdtConfig> tdtConfig;
    // Language hint passed with every window.
    std::optional<Language> language;

    // The default preset.
    SlidingWindowAsrConfig() = default;
    SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                           double rightContextSeconds, double minContextForConfirmation,
                           double confirmationThreshold, std::optional<TdtConfig> tdtConfig = std::nullopt,
                           std::optional<Language> language = std::nullopt);
    // A chunk of `chunkDuration` seconds with the default contexts; the hypothesis chunk is half the
    // chunk, at most one second.
    SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    // Chunk 11 s, contexts 2 s, hypothesis chunk 2 s, threshold 0.85.
    static const SlidingWindowAsrConfig& defaultConfig();
    // The same with a hypothesis chunk of 1 s and a threshold of 0.80.
    static const SlidingWindowAsrConfig& streaming();

    // Samples of a duration (seconds x 16000, truncated); saturates for durations that have no
    // sample count, which validate() refuses.
    static std::int64_t samples(double seconds);
    std::int64_t chunkSamples() const { return samples(chunkSeconds); }
    std::int64_t leftContextSamples() const { return samples(leftContextSeconds); }
    std::int64_t rightContextSamples() const { return samples(rightContextSeconds); }
    // Left context, chunk and right context in samples (saturating).
    std::int64_t windowSamples() const;
    // The batch recogniser's settings: the defaults with this configuration's decoder settings.
    ASRConfig asrConfig() const;

    // Throws SlidingWindowAsrError::invalidConfiguration for a window longer than the model takes,
    // for a window duration that is negative or has no sample count, and for a chunk shorter than
    // one sample (no window would move the stream on).
    void validate() const;

    SlidingWindowAsrConfig applying(TdtConfig tdtConfig) const;
    // No language clears it.
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace aurelon
