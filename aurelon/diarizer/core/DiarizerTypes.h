#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace aurelon {

// Settings of the chunked diarizer. Aggregate initialisation takes the fields in declaration order.
struct DiarizerConfig {
    // Cosine-distance scale of speaker matching: new speakers above 1.2 x this, embedding updates
    // below 0.8 x this.
    float clusteringThreshold = 0.7f;
    // Seconds: shorter segments are not reported, and shorter speech founds no new speaker.
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;  // seconds
    float minSilenceGap = 0.5f;               // seconds; carried, not read by the chunked diarizer
    std::int64_t numClusters = -1;            // requested speaker count, -1 when not fixed
    // A local speaker of a chunk counts only when its summed activity exceeds this many frames.
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;       // fill speakerDatabase and timings of the result
    float chunkDuration = 10.0f;  // seconds, rounded to whole seconds by the diarizer
    float chunkOverlap = 0.0f;    // seconds, likewise
    bool exposeChunkEmbeddings = false;

    static DiarizerConfig defaultConfig() { return {}; }
};

// One stretch of audio attributed to one speaker. Every construction draws a fresh random id, so
// two segments built from equal values are different segments.
struct TimedSpeakerSegment {
    std::string id;  // a UUID in its canonical upper-case text form
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0;  // from the start of the recording
    float endTimeSeconds = 0;
    float qualityScore = 0;

    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    // End minus start, not clamped: a reversed segment reports a negative duration.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

// One local speaker's embedding in one chunk (or window) of a run.
struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;    // from 0
    std::int64_t speakerIndex = 0;  // local speaker slot within the chunk
    double startTimeSeconds = 0;    // span the embedding covers, from the start of the recording
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;  // projected features where the producer computes them, else empty

    bool operator==(const ChunkEmbedding&) const = default;
};

// Seconds spent per stage of one run. The constructor computes the two totals; a stored form is
// read back with its totals as stored.
struct PipelineTimings {
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;   // segmentation + embedding extraction + clustering
    double totalProcessingSeconds = 0;  // all six stages

    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);

    // Each stage name ("Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
    // "Speaker Clustering", "Post Processing") with its percentage of the processing total; empty
    // unless that total is above 0.
    std::map<std::string, double> stagePercentages() const;
    // The name of the largest stage; ties go to the earlier stage, all zeros to "Model Compilation".
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;
};

// The result of one diarization run, from the chunked or the offline diarizer.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // Each speaker's main embedding at the end of the run, when the producer fills it.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

// The verdict of the input-audio check: valid exactly when no issue was found.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;  // at 16,000 samples per second
    std::vector<std::string> issues;

    bool operator==(const AudioValidationResult&) const = default;
};

}  // namespace aurelon
