/*
 * Pins down the behaviour of OfflineDiarizerConfig: its defaults, the order and text of its
 * validation errors, the rounding of its sample counts, and its copy and alias functions. The
 * validation tests go through validationError(), which turns a thrown error into a value, so a
 * test can compare its kind and message or require that there is none. They change one fresh
 * default configuration per case, so no case sees the edits of another. The remaining tests work
 * directly on configuration values and compare single fields or whole objects. No models, audio or
 * files are needed.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"

namespace aurelon {
namespace {

using Kind = OfflineDiarizationError::Kind;
using Config = OfflineDiarizerConfig;

// Both constants sit at namespace scope so that the captureless lambdas in the tables below can
// name them.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The error validate() throws, or nothing.
std::optional<OfflineDiarizationError> validationError(const Config& config) {
    // Only OfflineDiarizationError is turned into a value. An exception of another type leaves
    // this helper and fails the calling test instead of passing for a validation result.
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        // The error is copied into the optional, so it outlives the exception object that the
        // handler refers to.
        return error;
    }
    return std::nullopt;
}

// Compares doubles and floats exactly. That works because each expected value is the same literal
// as the default member initialiser, with no arithmetic in between.
TEST(OfflineDiarizerConfigTest, DefaultsArePresetsThatValidate) {
    const Config config = Config::defaultConfig();
    EXPECT_FALSE(validationError(config).has_value());
    // 10 s x 16,000 Hz gives 160,000 samples, and a step ratio of 0.2 of that gives 32,000, so
    // neighbouring windows share 8 s of audio.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.segmentation, Config::Segmentation::community());
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_EQ(config.clustering.warmStartFb, 0.8);
    // Each optional is tested for presence and not for its value: a count set to 0 would also make
    // this expression true.
    EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers ||
                 config.clustering.maxSpeakers);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.export_.embeddingsPath.has_value());
    EXPECT_EQ(config.embedding.skipStrategy, Config::EmbeddingSkipStrategy::none());
    // For none() the accessor returns nothing, although the object stores 0.0f internally. Code
    // that needs a threshold therefore has to test the optional first.
    EXPECT_EQ(config.embedding.skipStrategy.threshold(), std::nullopt);
    EXPECT_EQ(Config::EmbeddingSkipStrategy::maskSimilarity(0.95f).threshold(), 0.95f);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
}

// Every rule in its order: each case breaks one rule of an otherwise valid configuration, and the
// exact case and message come back; a case may break an earlier rule too, to show which one wins.
TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstBrokenRuleWithItsText) {
    // One row of the table: `change` breaks a default configuration, and `kind` and `message` are
    // what validate() must then report. The message is stored without the prefix that what() puts
    // before it.
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        Kind kind;
        std::string message;
    };
    // The NaN rows matter because every ordered comparison with NaN is false. A rule written as
    // "reject when value <= 0" would let NaN through, while "reject unless value > 0" catches it.
    // Whoever rewrites a rule has to keep the second form or test for NaN separately.
    const Case cases[] = {
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold 2.5", [](Config& c) { c.clustering.threshold = 2.5; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got 2.5"},
        {"threshold NaN", [](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got nan"},
        {"threshold 0 and window 0",
         [](Config& c) {
             // Two rules are broken here, and the expected text names only the threshold, which
             // fixes the clustering threshold check ahead of the window check.
             c.clustering.threshold = 0;
             c.segmentation.windowDurationSeconds = 0;
         },
         Kind::invalidConfiguration, "clustering.threshold must be within (0, 2], got 0.0"},
        {"Fb 0", [](Config& c) { c.clustering.warmStartFb = 0; }, Kind::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"Fa -inf", [](Config& c) { c.clustering.warmStartFa = -inf; }, Kind::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=-inf, Fb=0.8)"},
        {"window 0", [](Config& c) { c.segmentation.windowDurationSeconds = 0; }, Kind::invalidConfiguration,
         "segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"window NaN and rate 0",
         [](Config& c) {
             // The window is reported and not the rate, so the duration rule comes before the
             // sample rate rule. The sample count rule needs both values and can only follow them:
             // 1e15 s x 16,000 Hz is 1.6e19 samples, above the 64-bit limit of about 9.22e18, and
             // 1/32000 s is half a sample.
             c.segmentation.windowDurationSeconds = nan;
             c.segmentation.sampleRate = 0;
         },
         Kind::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got nan"},
        {"rate 0", [](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "sampleRate must be positive"},
        // An infinite window passes the positive-window rule; its sample count does not.
        {"window inf", [](Config& c) { c.segmentation.windowDurationSeconds = inf; },
         Kind::invalidConfiguration,
         "segmentation window must span from 1 to 9223372036854775807 samples, got inf"},
        {"window 1e15 s", [](Config& c) { c.segmentation.windowDurationSeconds = 1e15; },
         Kind::invalidConfiguration,
         "segmentation window must span from 1 to 9223372036854775807 samples, got 1.6e+19"},
        {"window under one sample", [](Config& c) { c.segmentation.windowDurationSeconds = 1.0 / 32000; },
         Kind::invalidConfiguration,
         "segmentation window must span from 1 to 9223372036854775807 samples, got 0.5"},
        {"stepRatio 1.5", [](Config& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"stepRatio 0", [](Config& c) { c.segmentation.stepRatio = 0; }, Kind::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"segmentation batch 33", [](Config& c) { c.segmentation.batchSize = 33; }, Kind::invalidBatchSize,
         "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got 33"},
        {"segmentation batch 0", [](Config& c) { c.segmentation.batchSize = 0; }, Kind::invalidBatchSize,
         "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got 0"},
        {"embedding batch 0", [](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "embeddingBatchSize must be > 0"},
        {"embedding batch 33", [](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "maxVBxIterations must be > 0, got 0"},
        {"iterations -3", [](Config& c) { c.vbx.maxIterations = -3; }, Kind::invalidConfiguration,
         "maxVBxIterations must be > 0, got -3"},
        {"tolerance 0", [](Config& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
         "convergenceTolerance must be positive"},
        {"tolerance NaN", [](Config& c) { c.vbx.convergenceTolerance = nan; }, Kind::invalidConfiguration,
         "convergenceTolerance must be positive"},
        {"min segment -1", [](Config& c) { c.embedding.minSegmentDurationSeconds = -1; },
         Kind::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
        {"min gap NaN", [](Config& c) { c.postProcessing.minGapDurationSeconds = nan; },
         Kind::invalidConfiguration, "minGapDuration must be >= 0"},
        {"zero vote -0.5", [](Config& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; },
         Kind::invalidConfiguration, "zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        {"min on -1", [](Config& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
         "segmentation.minDurationOn must be >= 0"},
        {"min off NaN", [](Config& c) { c.segmentation.minDurationOff = nan; }, Kind::invalidConfiguration,
         "segmentation.minDurationOff must be >= 0"},
        // The onset is checked before the offset is looked at.
        {"onset 1.2 and offset above it",
         [](Config& c) {
             // The offset of 1.5 is above the onset of 1.2, so both rules would fail. The expected
             // "1.2" also shows that a float is printed in its own short form: widened to double
             // first, 1.2f would read 1.2000000476837158.
             c.segmentation.speechOnsetThreshold = 1.2f;
             c.segmentation.speechOffsetThreshold = 1.5f;
         },
         Kind::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 1.2"},
        {"onset NaN", [](Config& c) { c.segmentation.speechOnsetThreshold = std::nanf(""); },
         Kind::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got nan"},
        {"offset above onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         Kind::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"offset -0.1", [](Config& c) { c.segmentation.speechOffsetThreshold = -0.1f; },
         Kind::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got -0.1"},
    };
    // The rows are independent, so their order affects only which failure is seen first. A new row
    // can go anywhere, but it should stand where its rule runs in validate() to keep the table
    // readable as that order.
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the line number is the same for all
        // rows.
        SCOPED_TRACE(c.name);
        Config config;
        c.change(config);
        const auto error = validationError(config);
        // ASSERT and not EXPECT, because the lines below dereference the optional. A row without
        // an error ends the whole test here, and the rows after it are not run.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->message(), c.message);
        const std::string prefix =
            c.kind == Kind::invalidBatchSize ? "Invalid batch size: " : "Invalid configuration: ";
        // what() is the kind's prefix followed by the message, for example "Invalid batch size:
        // embeddingBatchSize must be > 0". This table uses two kinds, so a choice between two
        // prefixes is enough.
        EXPECT_EQ(std::string(error->what()), prefix + c.message);
    }
}

// The counterpart of the table above: values on the permitted edge of a range must pass. A
// threshold of 2.0 and a step ratio of 1.0 sit on closed ends, where 2.5 and 1.5 were refused, and
// batch sizes 1 and 32 are the neighbours of the refused 0 and 33.
TEST(OfflineDiarizerConfigTest, BoundaryValuesPass) {
    const std::function<void(Config&)> passing[] = {
        [](Config& c) { c.clustering.threshold = 2.0; },
        [](Config& c) { c.segmentation.batchSize = 32; },
        [](Config& c) { c.segmentation.batchSize = 1; },
        [](Config& c) { c.embedding.batchSize = 32; },
        [](Config& c) { c.segmentation.stepRatio = 1.0; },
        [](Config& c) { c.segmentation.stepRatio = 0.000001; },
        [](Config& c) { c.segmentation.speechOffsetThreshold = c.segmentation.speechOnsetThreshold; },
        [](Config& c) {
            // Sets both speech thresholds to the far ends of their ranges, onset 1 and offset 0.
            // The row before covers the other edge, an offset equal to the onset.
            c.segmentation.speechOnsetThreshold = 1.0f;
            c.segmentation.speechOffsetThreshold = 0.0f;
        },
        [](Config& c) { c.postProcessing.minGapDurationSeconds = 0; },
        // Exactly one sample per window, the least a stage can cut.
        [](Config& c) {
            c.segmentation.windowDurationSeconds = 1.0;
            c.segmentation.sampleRate = 1;
        },
        [](Config& c) { c.vbx.maxIterations = 1; },
    };
    // These rows have no names, so the index in the trace identifies the one that failed.
    for (std::size_t i = 0; i < std::size(passing); ++i) {
        SCOPED_TRACE(i);
        Config config;
        passing[i](config);
        const auto error = validationError(config);
        // The streamed part is evaluated only when the expectation fails, which is exactly when
        // the optional holds an error. On success error->what() is not reached, so the empty
        // optional is not dereferenced.
        EXPECT_FALSE(error.has_value()) << error->what();
    }
}

// The settings are changed step by step on one object, so each expectation depends on the lines
// before it: the 8,000 Hz rate and the ratio of 0.5 stay in force for the infinite and NaN windows
// below.
TEST(OfflineDiarizerConfigTest, SampleCountsTruncateAndTheStepIsAtLeastOneSample) {
    Config config;
    config.segmentation.stepRatio = 0.000001;
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 1);  // 0.16 samples raised to 1
    config.segmentation.windowDurationSeconds = 2.99999;
    config.segmentation.sampleRate = 8000;
    config.segmentation.stepRatio = 0.5;
    EXPECT_EQ(config.samplesPerWindow(), 23999);  // 23,999.92 truncated
    // The step starts from the already truncated window: 23,999 x 0.5 = 11,999.5, which becomes
    // 11,999.
    EXPECT_EQ(config.samplesPerStep(), 11999);    // 11,999.5 truncated
    // Beyond a sample index the counts saturate instead of overflowing; validation refuses them.
    config.segmentation.windowDurationSeconds = inf;
    // The limit has to be applied before the conversion, because converting a double outside the
    // 64-bit range to an integer is undefined behaviour in C++.
    EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<std::int64_t>::max());
    config.segmentation.windowDurationSeconds = nan;
    EXPECT_EQ(config.samplesPerWindow(), 0);
    // A NaN window counts 0 samples, 0 x 0.5 is 0, and the minimum of 1 applies, so code that
    // advances by the step still moves forward.
    EXPECT_EQ(config.samplesPerStep(), 1);
}

// The number of arguments picks the overload: one sets the exact count, two set the bounds. Each
// clears what the other sets, so a copy does not carry an exact count together with bounds.
TEST(OfflineDiarizerConfigTest, SpeakerCountsReplaceEachOther) {
    Config config;
    config.clustering.minSpeakers = 2;
    config.clustering.maxSpeakers = 5;
    // A value that differs from its default, so that a copy built from a default configuration
    // instead of from this one would be noticed.
    config.postProcessing.exclusiveSegments = true;
    const Config exact = config.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_EQ(exact.clustering.minSpeakers, std::nullopt);
    EXPECT_EQ(exact.clustering.maxSpeakers, std::nullopt);
    EXPECT_TRUE(exact.postProcessing.exclusiveSegments);
    // Starts from `exact`, which holds a count of 3, to show that setting bounds clears it. An
    // absent maximum is passed on as absent; the 5 from `config` does not come back.
    const Config bounded = exact.withSpeakers(2, std::nullopt);
    EXPECT_EQ(bounded.clustering.numSpeakers, std::nullopt);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, std::nullopt);
    // Everything else is copied unchanged, and the original is untouched.
    Config expected = config;
    // With the minimum at 2 and the maximum cleared, the original must equal the result of both
    // calls in a row. Comparing whole objects also covers the fields that are not named here.
    expected.clustering.minSpeakers = 2;
    expected.clustering.maxSpeakers.reset();
    EXPECT_EQ(bounded, expected);
    EXPECT_EQ(config.clustering.maxSpeakers, 5);
    // Neither operation checks its arguments.
    EXPECT_EQ(config.withSpeakers(-4).clustering.numSpeakers, -4);
}

TEST(OfflineDiarizerConfigTest, FlatInitialiserAndAccessorsReachTheNestedFields) {
    // Many neighbouring arguments are plain doubles, so the compiler would accept two of them
    // swapped. Every value passed here differs from the field's default, and no two doubles are
    // equal, so a swapped or dropped argument makes one of the expectations below fail.
    const Config flat(0.5, 0.1, 0.9, 8.0, 8000, 0.25, 16, false,
                      Config::EmbeddingSkipStrategy::maskSimilarity(0.9f), 1.5, 0.2, true, 0.7f, 0.3f, 0.05,
                      0.06, 12, 0.001, std::string("/tmp/out.json"));
    EXPECT_EQ(flat.clustering.threshold, 0.5);
    EXPECT_EQ(flat.clustering.warmStartFa, 0.1);
    EXPECT_EQ(flat.clustering.warmStartFb, 0.9);
    EXPECT_EQ(flat.segmentation.windowDurationSeconds, 8.0);
    EXPECT_EQ(flat.segmentation.sampleRate, 8000);
    EXPECT_EQ(flat.segmentation.stepRatio, 0.25);
    EXPECT_EQ(flat.embedding.batchSize, 16);
    EXPECT_FALSE(flat.embedding.excludeOverlap);
    EXPECT_EQ(flat.embedding.skipStrategy.threshold(), 0.9f);
    EXPECT_EQ(flat.embedding.minSegmentDurationSeconds, 1.5);
    EXPECT_EQ(flat.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_TRUE(flat.postProcessing.exclusiveSegments);
    EXPECT_EQ(flat.segmentation.speechOnsetThreshold, 0.7f);
    EXPECT_EQ(flat.segmentation.speechOffsetThreshold, 0.3f);
    EXPECT_EQ(flat.segmentation.minDurationOn, 0.05);
    EXPECT_EQ(flat.segmentation.minDurationOff, 0.06);
    EXPECT_EQ(flat.vbx.maxIterations, 12);
    EXPECT_EQ(flat.vbx.convergenceTolerance, 0.001);
    EXPECT_EQ(flat.export_.embeddingsPath, "/tmp/out.json");
    // The fields without an argument.
    EXPECT_EQ(flat.segmentation.batchSize, 32);
    // The flat form has no parameter for these fields, so they must come out as in a default
    // configuration.
    EXPECT_FALSE(flat.clustering.numSpeakers || flat.clustering.minSpeakers || flat.clustering.maxSpeakers);
    EXPECT_TRUE(flat.clustering.constrainedAssignment);
    EXPECT_EQ(flat.zeroVoteReembed, Config::ZeroVoteReembed::disabled());
    EXPECT_FALSE(flat.exposeChunkEmbeddings);

    // Each flat accessor reads and writes its nested field.
    Config config;
    // The non-const accessors return references, so each assignment writes straight into the
    // nested struct. The values again differ from the defaults, which exposes an alias bound to
    // the wrong field.
    config.clusteringThreshold() = 1.1;
    config.Fa() = 0.2;
    config.Fb() = 0.3;
    config.windowDuration() = 5.0;
    config.sampleRate() = 22050;
    config.segmentationStepRatio() = 0.4;
    config.embeddingBatchSize() = 7;
    config.embeddingExcludeOverlap() = false;
    config.embeddingSkipStrategy() = Config::EmbeddingSkipStrategy::maskSimilarity(0.5f);
    config.minSegmentDuration() = 0.75;
    config.minGapDuration() = 0.25;
    config.exclusiveSegments() = true;
    config.speechOnsetThreshold() = 0.8f;
    config.speechOffsetThreshold() = 0.2f;
    config.segmentationMinDurationOn() = 0.01;
    config.segmentationMinDurationOff() = 0.02;
    config.maxVBxIterations() = 9;
    config.convergenceTolerance() = 0.5;
    config.embeddingExportPath() = "x.json";
    // Built with the nested constructor, so the comparison does not depend on the aliases under
    // test. The braces fill each struct in declaration order: in Segmentation the two minimum
    // durations come before the step ratio, and the batch size is last. Reordering those fields
    // would silently change what this line means.
    const Config expected(
        Config::Segmentation{5.0, 22050, 0.01, 0.02, 0.4, 0.8f, 0.2f, 32},
        Config::Embedding{7, false, 0.75, Config::EmbeddingSkipStrategy::maskSimilarity(0.5f)},
        Config::Clustering{1.1, 0.2, 0.3, std::nullopt, std::nullopt, std::nullopt, true},
        Config::VBx{9, 0.5}, Config::PostProcessing{0.25, true}, Config::ZeroVoteReembed::disabled(),
        Config::Export{"x.json"}, false);
    EXPECT_EQ(config, expected);
    // Reading through a const reference selects the const overloads, which the assignments above
    // do not touch.
    const Config& constant = config;
    EXPECT_EQ(constant.sampleRate(), 22050);
    EXPECT_EQ(constant.embeddingExportPath(), "x.json");
}

}  // namespace
}  // namespace aurelon
