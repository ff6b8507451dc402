/*
 * Pins down the window arithmetic and the refusals of SlidingWindowAsrConfig, the texts of
 * SlidingWindowAsrError and the token list of a transcription update. The validation table runs
 * through validationMessage, which turns a refusal into its text so that accepted and refused rows
 * are compared alike. Messages are matched in full, so a change of wording or number formatting
 * has to be made here too. The tests share no state and need neither audio nor models.
 */
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrError.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTranscriptionUpdate.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {
namespace {

// Gives the refusal text, or an empty string when validate() accepts. An exception of another type
// is not caught and fails the calling test.
std::string validationMessage(const SlidingWindowAsrConfig& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        return error.what();
    }
    return "";
}

TEST(SlidingWindowAsrConfigTest, PresetsFillTheModelWindowExactly) {
    const auto& preset = SlidingWindowAsrConfig::defaultConfig();
    const auto& streaming = SlidingWindowAsrConfig::streaming();
    // Both presets share one geometry: 11 s is 176000 samples and the two contexts of 2 s are
    // 32000 each, together 240000. That equals maxWindowSamples, so validate() has to accept the
    // limit itself.
    for (const auto* config : {&preset, &streaming}) {
        EXPECT_EQ(config->windowSamples(), 240000);
        EXPECT_EQ(config->chunkSamples(), 176000);
        EXPECT_EQ(config->leftContextSamples(), 32000);
        EXPECT_NO_THROW(config->validate());
        EXPECT_EQ(config->minContextForConfirmation, 10.0);
        EXPECT_FALSE(config->tdtConfig);
        EXPECT_FALSE(config->language);
    }
    // The presets differ in these two fields only. Exact comparison of doubles works because both
    // sides come from the same literals.
    EXPECT_EQ(preset.hypothesisChunkSeconds, 2.0);
    EXPECT_EQ(preset.confirmationThreshold, 0.85);
    EXPECT_EQ(streaming.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(streaming.confirmationThreshold, 0.80);
    EXPECT_EQ(SlidingWindowAsrConfig(), preset);
}

TEST(SlidingWindowAsrConfigTest, ValidationBoundsTheWindowAndRefusesUnusableDurations) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double chunk, left, right;
        std::int64_t samples;  // windowSamples, -1 when not checked
        const char* message;   // empty when valid
    };
    // 11.0625 s is 177000 samples, and 64000 of context make 241000. A right context of 2.0001 s
    // is 32001.6 samples, cut to 32001, so the sum is one over the limit. 5e14 s is 8e18 samples,
    // which still fits 64 bits: it passes the check of the single duration and fails on the sum.
    // 1e300 s does not fit, so its count saturates.
    const Case cases[] = {
        {11.0625, 2, 2, 241000,
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.0625s (241000 "
         "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        // Each duration is truncated on its own: 0.00006 s of context is no sample.
        {11, 2.00006, 2, 240000, ""},
        {11, 2, 2.0001, 240001,
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.0001s (240001 "
         "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        {0, 0, 0, 0, "Invalid configuration: chunkSeconds (0.0) is shorter than one sample at 16 kHz"},
        {0.00006, 2, 2, 64000,
         "Invalid configuration: chunkSeconds (6e-05) is shorter than one sample at 16 kHz"},
        {1.0 / 16000, 0, 0, 1, ""},
        {nan, 2, 2, -1,
         "Invalid configuration: chunkSeconds (nan) is not a non-negative duration with a sample count at 16 "
         "kHz"},
        {11, inf, 2, -1,
         "Invalid configuration: leftContextSeconds (inf) is not a non-negative duration with a sample count "
         "at "
         "16 kHz"},
        {11, 2, -0.5, 200000,
         "Invalid configuration: rightContextSeconds (-0.5) is not a non-negative duration with a sample "
         "count at "
         "16 kHz"},
        {11, 2, 1e300, std::numeric_limits<std::int64_t>::max(),
         "Invalid configuration: rightContextSeconds (1e+300) is not a non-negative duration with a sample "
         "count "
         "at 16 kHz"},
        {5e14, 0, 0, 8000000000000000000,
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 5e+14s "
         "(8000000000000000000 samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 "
         "kHz)"},
    };
    for (const auto& c : cases) {
        // Failures inside the loop are reported with the row's expected message, which tells the
        // rows apart.
        SCOPED_TRACE(c.message);
        SlidingWindowAsrConfig config(c.chunk, 1.0, c.left, c.right, 10.0, 0.85);
        // The rows with nan and infinity carry -1, so only their refusal is checked and not a
        // sample count.
        if (c.samples >= 0) {
            EXPECT_EQ(config.windowSamples(), c.samples);
        }
        EXPECT_EQ(validationMessage(config), c.message);
    }
    // Outside the window nothing is checked.
    EXPECT_NO_THROW(SlidingWindowAsrConfig(11, -3, 2, 2, -1, 7).validate());
}

TEST(SlidingWindowAsrConfigTest, ShortcutsDeriveTheHypothesisChunk) {
    // Half of a 1 s chunk is 0.5 s, below the cap; half of 4 s would be 2 s and is cut to 1 s.
    const auto small = SlidingWindowAsrConfig::custom(1.0, 0.9);
    EXPECT_EQ(small, SlidingWindowAsrConfig(1.0, 0.5, 2.0, 2.0, 10.0, 0.9));
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).hypothesisChunkSeconds, 1.0);
    // The initialiser takes the threshold first, the static function the chunk.
    EXPECT_EQ(SlidingWindowAsrConfig(0.7, 3.0), SlidingWindowAsrConfig::custom(3.0, 0.7));
    // Both parameters are doubles, so swapped arguments would compile. The equality above would
    // also hold if both forms mixed them up in the same way, hence the look at the fields.
    EXPECT_EQ(SlidingWindowAsrConfig(0.7, 3.0).chunkSeconds, 3.0);
    EXPECT_EQ(SlidingWindowAsrConfig(0.7, 3.0).confirmationThreshold, 0.7);
}

TEST(SlidingWindowAsrConfigTest, BatchSettingsAndCopies) {
    const auto& preset = SlidingWindowAsrConfig::defaultConfig();
    // With no decoder settings in the preset, the batch settings are the plain defaults.
    EXPECT_EQ(preset.asrConfig(), ASRConfig::defaultConfig());

    TdtConfig decoder;
    decoder.maxSymbolsPerStep = 3;
    const auto tuned = preset.applying(decoder);
    EXPECT_EQ(tuned.tdtConfig, decoder);
    ASRConfig expected = ASRConfig::defaultConfig();
    expected.tdtConfig = decoder;
    EXPECT_EQ(tuned.asrConfig(), expected);
    // Setting the default decoder explicitly gives the same batch settings as setting none.
    EXPECT_EQ(tuned.applying(TdtConfig::defaultConfig()).asrConfig(), ASRConfig::defaultConfig());

    // applying() works on a copy: the language is added while the decoder settings and the window
    // stay as they were.
    const auto french = tuned.applying(Language::french);
    EXPECT_EQ(french.language, Language::french);
    EXPECT_EQ(french.tdtConfig, decoder);
    EXPECT_EQ(french.chunkSeconds, preset.chunkSeconds);
    // The typed empty optional selects the language overload. Equality with the earlier copy then
    // shows that clearing the language changed nothing else.
    const auto cleared = french.applying(std::optional<Language>());
    EXPECT_FALSE(cleared.language);
    EXPECT_EQ(cleared, tuned);
}

TEST(SlidingWindowAsrErrorTest, MessagesNameTheCaseAndItsPayload) {
    // Kept in a variable because exception_ptr equality means the same exception object, not the
    // same text; the check of underlying() below relies on it.
    const auto underlying = std::make_exception_ptr(std::runtime_error("bad rate"));
    struct Case {
        SlidingWindowAsrError error;
        const char* message;
    };
    // The thrown int is no std::exception, so it has no what() and gets the fixed text. The checks
    // after the loop pick rows by index, so the order of the rows matters.
    const Case cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
         "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(underlying),
         "Audio buffer processing failed: bad rate"},
        {SlidingWindowAsrError::audioConversionFailed(underlying), "Audio conversion failed: bad rate"},
        {SlidingWindowAsrError::modelProcessingFailed(
             std::make_exception_ptr(platform::dispatch::CancellationError())),
         "Model processing failed: cancelled"},
        {SlidingWindowAsrError::modelProcessingFailed(std::make_exception_ptr(42)),
         "Model processing failed: Unknown error"},
        {SlidingWindowAsrError::invalidConfiguration("x"), "Invalid configuration: x"},
        {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
    }
    EXPECT_EQ(cases[2].error.underlying(), underlying);
    EXPECT_EQ(cases[0].error.source(), AudioSource::system);
}

TEST(SlidingWindowTranscriptionUpdateTest, TokensAreThePiecesOfTheTimings) {
    SlidingWindowTranscriptionUpdate update;
    // Without timings there are no tokens, so a default update gives an empty list.
    EXPECT_TRUE(update.tokens().empty());
    // The leading space of a piece has to survive, as must the order of the timings.
    update.tokenTimings = {TokenTiming(" hel", 17, 0.1, 0.2, 0.9f), TokenTiming("lo", 18, 0.2, 0.3, 0.8f)};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" hel", "lo"}));
}

}  // namespace
}  // namespace aurelon
