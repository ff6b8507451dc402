#include "aurelon/diarizer/core/DiarizerTypes.h"

#include <functional>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "aurelon/diarizer/core/DiarizerStoredForms.h"

namespace aurelon {
namespace {

TEST(DiarizerErrorTest, EveryCaseDescribesItselfWithItsFixedText) {
    struct Case {
        DiarizerError error;
        DiarizerError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {DiarizerError::processingFailed(""), DiarizerError::Kind::processingFailed, "Processing failed: "},
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         DiarizerError::Kind::processingFailed,
         "Processing failed: Missing segments output from segmentation model"},
        {DiarizerError::notInitialized(), DiarizerError::Kind::notInitialized,
         "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), DiarizerError::Kind::modelDownloadFailed,
         "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), DiarizerError::Kind::modelCompilationFailed,
         "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), DiarizerError::Kind::embeddingExtractionFailed,
         "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), DiarizerError::Kind::invalidAudioData,
         "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), DiarizerError::Kind::memoryAllocationFailed,
         "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), DiarizerError::Kind::invalidArrayBounds,
         "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        // Caught as the library's base error, as callers do.
        try {
            throw c.error;
        } catch (const Error& caught) {
            EXPECT_STREQ(caught.what(), c.text);
        }
    }
}

TEST(DiarizerTypesTest, DefaultConfigurationHoldsTheInitialValues) {
    const DiarizerConfig config = DiarizerConfig::defaultConfig();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    // Field order of the aggregate: the last field set is the last field.
    const DiarizerConfig custom{0.5f, 2, 3, 4, 5, 6, true, 7, 8, true};
    EXPECT_EQ(custom.numClusters, 5);
    EXPECT_EQ(custom.chunkOverlap, 8.0f);
    EXPECT_TRUE(custom.exposeChunkEmbeddings);
}

TEST(DiarizerTypesTest, SegmentsDrawFreshIdsAndReportUnclampedDurations) {
    const TimedSpeakerSegment a("1", {0.5f}, 1.0f, 3.5f, 0.9f);
    const TimedSpeakerSegment b("1", {0.5f}, 1.0f, 3.5f, 0.9f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.durationSeconds(), 2.5f);
    const TimedSpeakerSegment reversed("2", {}, 4.0f, 3.0f, 0);
    EXPECT_EQ(reversed.durationSeconds(), -1.0f);
}

TEST(PipelineTimingsTest, TotalsPercentagesAndBottleneck) {
    const PipelineTimings timings(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(timings.totalInferenceSeconds, 12);
    EXPECT_EQ(timings.totalProcessingSeconds, 21);
    const auto percentages = timings.stagePercentages();
    ASSERT_EQ(percentages.size(), 6u);
    EXPECT_DOUBLE_EQ(percentages.at("Model Compilation"), 100.0 / 21);
    EXPECT_DOUBLE_EQ(percentages.at("Post Processing"), 600.0 / 21);
    const double sum = std::accumulate(percentages.begin(), percentages.end(), 0.0,
                                       [](double s, const auto& entry) { return s + entry.second; });
    EXPECT_NEAR(sum, 100.0, 1e-9);
    EXPECT_EQ(timings.bottleneckStage(), "Post Processing");

    const PipelineTimings zeros(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(zeros.stagePercentages().empty());
    EXPECT_EQ(zeros.bottleneckStage(), "Model Compilation");

    struct Tie {
        PipelineTimings timings;
        const char* bottleneck;
    };
    const Tie ties[] = {
        {{0, 5, 5, 0, 0, 0}, "Audio Loading"},      {{0, 0, 1, 7, 7, 7}, "Embedding Extraction"},
        {{0, 0, 0, 0, 2, 2}, "Speaker Clustering"}, {{3, 0, 0, 0, 0, 3}, "Model Compilation"},
        {{0, 0, 9, 0, 0, 0}, "Segmentation"},
    };
    for (const auto& tie : ties) {
        SCOPED_TRACE(tie.bottleneck);
        EXPECT_EQ(tie.timings.bottleneckStage(), tie.bottleneck);
    }
}

TEST(PipelineTimingsTest, StoredFormKeepsStoredTotals) {
    const PipelineTimings timings(1, 2, 3, 4, 5, 6.5);
    EXPECT_EQ(nlohmann::json(timings).dump(),
              R"({"audioLoadingSeconds":2.0,"embeddingExtractionSeconds":4.0,"modelCompilationSeconds":1.0,)"
              R"("postProcessingSeconds":6.5,"segmentationSeconds":3.0,"speakerClusteringSeconds":5.0,)"
              R"("totalInferenceSeconds":12.0,"totalProcessingSeconds":21.5})");

    const auto read =
        nlohmann::json::parse(
            R"({"audioLoadingSeconds":2,"embeddingExtractionSeconds":4,"modelCompilationSeconds":1,)"
            R"("postProcessingSeconds":6,"segmentationSeconds":3,"speakerClusteringSeconds":5,)"
            R"("totalInferenceSeconds":100,"totalProcessingSeconds":-1.5})")
            .get<PipelineTimings>();
    EXPECT_EQ(read.segmentationSeconds, 3);
    EXPECT_EQ(read.totalInferenceSeconds, 100);
    EXPECT_EQ(read.totalProcessingSeconds, -1.5);
    EXPECT_TRUE(read.stagePercentages().empty());  // from the stored total, which is not above 0
}

TEST(ChunkEmbeddingTest, StoredFormRoundTripsWithExactKeys) {
    const ChunkEmbedding embedding{"3", 7, 2, 70.25, 79.5, {0.5f, -0.25f}, {}};
    const std::string golden = R"({"chunkIndex":7,"embedding256":[0.5,-0.25],"endTimeSeconds":79.5,)"
                               R"("rho128":[],"speakerId":"3","speakerIndex":2,"startTimeSeconds":70.25})";
    EXPECT_EQ(nlohmann::json(embedding).dump(), golden);
    const auto read = nlohmann::json::parse(golden).get<ChunkEmbedding>();
    EXPECT_EQ(read, embedding);
    EXPECT_TRUE(read.rho128.empty());

    ChunkEmbedding withRho = embedding;
    withRho.rho128 = {0.1, 1e-300};
    withRho.embedding256 = {0.1f, 3.4e38f};
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(withRho).dump()).get<ChunkEmbedding>(), withRho);
}

// Each stored form must fail to read when a key is missing or holds another kind of value, and the
// failure must name the key.
void expectEveryKeyRequired(const nlohmann::json& valid,
                            const std::function<void(const nlohmann::json&)>& read,
                            const nlohmann::json& wrongValue) {
    ASSERT_NO_THROW(read(valid));
    for (const auto& [key, value] : valid.items()) {
        SCOPED_TRACE(key);
        auto missing = valid;
        missing.erase(key);
        try {
            read(missing);
            ADD_FAILURE() << "read without " << key;
        } catch (const nlohmann::json::exception& error) {
            EXPECT_NE(std::string(error.what()).find("'" + key + "'"), std::string::npos) << error.what();
        }
        auto wrong = valid;
        wrong[key] = wrongValue.is_string() && value.is_string() ? nlohmann::json(true) : wrongValue;
        try {
            read(wrong);
            ADD_FAILURE() << "read a wrong kind at " << key;
        } catch (const nlohmann::json::exception& error) {
            EXPECT_NE(std::string(error.what()).find("'" + key + "'"), std::string::npos) << error.what();
        }
    }
}

TEST(ChunkEmbeddingTest, EveryKeyIsRequiredWithItsKind) {
    const auto valid = nlohmann::json(ChunkEmbedding{"1", 0, 1, 0, 10, {1.0f}, {2.0}});
    expectEveryKeyRequired(
        valid, [](const nlohmann::json& json) { (void)json.get<ChunkEmbedding>(); }, "text");

    struct Case {
        const char* key;
        nlohmann::json value;
    };
    const Case wrongKinds[] = {
        {"chunkIndex", 1.5},
        {"chunkIndex", 9223372036854775808.0},
        {"speakerIndex", nlohmann::json::parse("18446744073709551615")},
        {"embedding256", nlohmann::json::array({1.0, "x"})},
        {"embedding256", nlohmann::json::array({1e39})},  // beyond 32-bit floats
        {"rho128", nlohmann::json::array({nullptr})},
        {"speakerId", 3},
    };
    for (const auto& c : wrongKinds) {
        SCOPED_TRACE(c.key);
        auto json = valid;
        json[c.key] = c.value;
        EXPECT_THROW((void)json.get<ChunkEmbedding>(), nlohmann::json::exception);
    }
    auto integral = valid;
    integral["chunkIndex"] = 4.0;  // a whole number written with a fraction still reads
    EXPECT_EQ(integral.get<ChunkEmbedding>().chunkIndex, 4);
    EXPECT_THROW((void)nlohmann::json::array().get<ChunkEmbedding>(), nlohmann::json::exception);
}

TEST(PipelineTimingsTest, EveryKeyIsRequiredWithItsKind) {
    expectEveryKeyRequired(
        nlohmann::json(PipelineTimings(1, 2, 3, 4, 5, 6)),
        [](const nlohmann::json& json) { (void)json.get<PipelineTimings>(); }, "1.0");
}

}  // namespace
}  // namespace aurelon
