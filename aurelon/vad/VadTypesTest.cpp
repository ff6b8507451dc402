/*
 * Tests the value types of voice detection without loading a model: how thresholds are derived,
 * which settings are refused and under which field name, how segment times become samples, and
 * what initial states and errors contain. Tables of cases drive the threshold and refusal checks.
 * The helper rejection() turns a thrown std::invalid_argument into its message, so that refusals
 * can be searched and compared as text.
 */
#include "aurelon/vad/VadTypes.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message of the std::invalid_argument `body` throws, or "<no error>".
template <class F>
std::string rejection(F&& body) {
    // Only std::invalid_argument is turned into text; another exception type escapes and fails the
    // test.
    try {
        body();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // This text holds no field name, so a refusal that fails to happen breaks the searches below.
    return "<no error>";
}

TEST(VadTypesTest, ThresholdsFollowTheBaseOrTheNegativeThreshold) {
    struct Case {
        const char* label;
        float base;
        std::optional<float> negative;
        float speech, silence;
    };
    // Without a negative threshold the base is the speech threshold as it stands; with one, the
    // base plays no part. 0.9 + 0.15 is cut to 1.0, and 0.3f + 0.15f is spelled as a sum so that
    // it rounds just as the code's own addition does.
    const Case cases[] = {
        {"defaults", 0.85f, std::nullopt, 0.85f, 0.70000005f},
        {"floor instead of a negative value", 0.1f, std::nullopt, 0.1f, 0.01f},
        // 0.16 - 0.15 is 0.00999999 in single precision: not above the floor.
        {"difference just under the floor", 0.16f, std::nullopt, 0.16f, 0.01f},
        {"negative threshold caps the speech threshold", 0.85f, 0.9f, 1.0f, 0.9f},
        {"negative threshold below the base", 0.85f, 0.3f, 0.3f + 0.15f, 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VadSegmentationConfig config;
        config.negativeThreshold = c.negative;
        const auto thresholds = VadThresholds::derive(config, c.base);
        // Compared without tolerance: the default silence threshold is 0.70000005, not 0.7,
        // because the subtraction rounds in single precision.
        EXPECT_EQ(thresholds.speech, c.speech);
        EXPECT_EQ(thresholds.silence, c.silence);
        // With a negative threshold set, derive() reads it directly instead of calling
        // effectiveNegativeThreshold(), so the two paths are held to the same result.
        EXPECT_EQ(config.effectiveNegativeThreshold(c.base), c.silence);
    }
    EXPECT_EQ(0.85f - 0.15f, 0.70000005f);  // the expectation above is the single-precision difference
}

TEST(VadTypesTest, SegmentationPreconditionsNameTheField) {
    struct Case {
        const char* field;
        void (*breakIt)(VadSegmentationConfig&);
    };
    // One field is broken per row, so it is also the first that validate() meets. 1e300 is finite
    // and passes the sign test, yet its 1.6e304 samples do not fit. There is no infinity row for
    // maxSpeechDuration, where infinity is allowed.
    const Case cases[] = {
        {"minSpeechDuration", [](VadSegmentationConfig& c) { c.minSpeechDuration = -0.1; }},
        {"minSpeechDuration", [](VadSegmentationConfig& c) { c.minSpeechDuration = kNaN; }},
        {"minSpeechDuration", [](VadSegmentationConfig& c) { c.minSpeechDuration = 1e300; }},
        {"minSilenceDuration", [](VadSegmentationConfig& c) { c.minSilenceDuration = kInf; }},
        {"maxSpeechDuration", [](VadSegmentationConfig& c) { c.maxSpeechDuration = 0; }},
        {"maxSpeechDuration", [](VadSegmentationConfig& c) { c.maxSpeechDuration = -1; }},
        {"maxSpeechDuration", [](VadSegmentationConfig& c) { c.maxSpeechDuration = kNaN; }},
        {"maxSpeechDuration", [](VadSegmentationConfig& c) { c.maxSpeechDuration = 1e300; }},
        {"speechPadding", [](VadSegmentationConfig& c) { c.speechPadding = -0.001; }},
        // 6e14 s is 9.6e18 samples, past 2^63.
        {"speechPadding", [](VadSegmentationConfig& c) { c.speechPadding = 6e14; }},
        {"silenceThresholdForSplit", [](VadSegmentationConfig& c) { c.silenceThresholdForSplit = 1.5f; }},
        {"silenceThresholdForSplit", [](VadSegmentationConfig& c) { c.silenceThresholdForSplit = -0.01f; }},
        {"negativeThreshold", [](VadSegmentationConfig& c) { c.negativeThreshold = -0.1f; }},
        {"negativeThreshold", [](VadSegmentationConfig& c) { c.negativeThreshold = std::nanf(""); }},
        {"negativeThresholdOffset", [](VadSegmentationConfig& c) { c.negativeThresholdOffset = -0.15f; }},
        {"minSilenceAtMaxSpeech", [](VadSegmentationConfig& c) { c.minSilenceAtMaxSpeech = -1; }},
    };
    for (const auto& c : cases) {
        VadSegmentationConfig config;
        c.breakIt(config);
        SCOPED_TRACE(c.field);
        const std::string message = rejection([&] { config.validate(); });
        // The trailing space closes the name, so a message about negativeThresholdOffset cannot
        // pass for one about negativeThreshold.
        EXPECT_NE(message.find(std::string("VadSegmentationConfig.") + c.field + " "), std::string::npos)
            << message;
        // The nine-value constructor refuses the same value.
        const std::string constructed = rejection([&] {
            VadSegmentationConfig(config.minSpeechDuration, config.minSilenceDuration,
                                  config.maxSpeechDuration, config.speechPadding,
                                  config.silenceThresholdForSplit, config.negativeThreshold,
                                  config.negativeThresholdOffset, config.minSilenceAtMaxSpeech,
                                  config.useMaxPossibleSilenceAtMaxSpeech);
        });
        // Equality covers the rule and the printed value as well as the field.
        EXPECT_EQ(constructed, message);
    }
}

TEST(VadTypesTest, EdgesOfThePreconditionsAreValid) {
    EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, kInf, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));
    // The maximum has to be above 0 but may be shorter than one sample: 1e-9 s truncates to 0
    // samples and is still valid.
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e-9, 0, 0.0f, 0.0f, 0.0f, 0, false));
    // 1e14 s is 1.6e18 samples, below 2^63 (about 9.22e18).
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e14, 1e14, 1.0f, 1.0f, 0.0f, 1e14, false));
    EXPECT_EQ(VadSegmentationConfig::defaultConfig(), VadSegmentationConfig());
    const auto d = VadSegmentationConfig::defaultConfig();
    // Ties the constructor's argument order to the default member values; a changed default shows
    // up here.
    EXPECT_EQ(d, VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));
    EXPECT_EQ(VadConfig::defaultConfig(),
              VadConfig(0.85f, false, platform::coreml::MLComputeUnits::cpuAndNeuralEngine));
}

TEST(VadTypesTest, SegmentSamplesTruncateAndRefuseTimesThatAreNoPosition) {
    // Both times are exact in binary, so the products are whole and truncation takes nothing away:
    // 1.25 x 16,000 = 20,000.
    const VadSegment segment(1.25, 2.0);
    EXPECT_EQ(segment.duration(), 0.75);
    EXPECT_EQ(segment.startSample(16000), 20000);
    EXPECT_EQ(segment.endSample(16000), 32000);
    EXPECT_EQ(segment.sampleCount(16000), 12000);
    EXPECT_EQ(segment.startSample(8000), 10000);
    EXPECT_EQ(segment.endSample(8000), 16000);
    EXPECT_EQ(segment.sampleCount(8000), 6000);
    // Each end is truncated before the subtraction: 10.9 -> 10 and 20.1 -> 20, not 9.2 -> 9.
    EXPECT_EQ(VadSegment(1.09, 2.01).sampleCount(10), 10);

    struct Case {
        double start, end;
        const char* field;
    };
    // Just one end is bad in each row, which leaves no doubt about the field the message must
    // name.
    const Case cases[] = {
        {kNaN, 1.0, "VadSegment.startTime"},
        {0.0, kInf, "VadSegment.endTime"},
        {-kInf, 1.0, "VadSegment.startTime"},
        {0.0, 1e300, "VadSegment.endTime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const VadSegment broken(c.start, c.end);
        const std::string message = rejection([&] { broken.sampleCount(16000); });
        EXPECT_NE(message.find(c.field), std::string::npos) << message;
    }
    // Each end fits by itself (-8e18 and 8e18), so the refusal can only come from the subtraction,
    // whose 1.6e19 is past 2^63.
    EXPECT_NE(rejection([] { VadSegment(-5e14, 5e14).sampleCount(16000); }), "<no error>");
}

TEST(VadTypesTest, InitialStatesAndErrorTexts) {
    const auto stream = VadStreamState::initial();
    // Literal sizes instead of the constants make a change of stateLength or contextLength fail
    // here.
    EXPECT_EQ(stream.modelState.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(stream.modelState.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(stream.modelState.context, std::vector<float>(64, 0.0f));
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample.has_value());
    EXPECT_EQ(stream.processedSamples, 0);

    EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(),
                 "Model processing failed: No VAD output");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");

    // Both events share a sample position, and the second has a time unrelated to it, so the kind
    // alone must decide the answers.
    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 10, std::nullopt};
    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 10, 1.5};
    EXPECT_TRUE(start.isStart());
    EXPECT_FALSE(start.isEnd());
    EXPECT_TRUE(end.isEnd());
    EXPECT_FALSE(end.isStart());
}

}  // namespace
}  // namespace aurelon
