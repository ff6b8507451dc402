#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/clustering/SpeakerManager.h"
#include "aurelon/diarizer/core/AudioValidation.h"
#include "aurelon/diarizer/core/DiarizerModels.h"
#include "aurelon/diarizer/core/DiarizerTypes.h"
#include "aurelon/diarizer/segmentation/SegmentationProcessor.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

class EmbeddingExtractor;

// Who spoke when in a buffer of 16 kHz mono samples: chunks of config.chunkDuration seconds, each
// segmented into the activity of three local speakers, one embedding per local speaker, matched in
// the speaker database (which keeps ids across chunks and calls), and turned into timed segments.
// Synchronous and without locks: one instance serves one thread at a time.
class DiarizerManager {
public:
    using ProgressHandler = std::function<void(double)>;

    // Maps frame indices of one chunk to seconds.
    struct SlidingWindow {
        double start = 0;
        double duration = 0.0619375;  // the audio one frame sees: 991 samples at 16 kHz
        double step = 0.016875;       // seconds between frames: 270 samples at 16 kHz

        double time(std::int64_t frame) const { return start + static_cast<double>(frame) * step; }
    };

    struct ChunkTimings {
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };

    // Wall seconds since construction spent inside the model predictions of this manager's calls
    // (diarizations and whole-recording embeddings), on the calling thread. What is left of a call's
    // time is the manager's own work: input fills, conversions, masks, speaker matching, segments.
    struct StepSeconds {
        double segmentationPredictions = 0;
        double embeddingPredictions = 0;
        double predictions() const { return segmentationPredictions + embeddingPredictions; }
    };

    // The segmentation window, in samples, whatever the chunk size.
    static constexpr std::int64_t segmentationChunkSize = 160000;

    explicit DiarizerManager(DiarizerConfig config = {});
    ~DiarizerManager();

    const DiarizerConfig& config() const { return config_; }
    bool isAvailable() const { return models_.has_value(); }

    // Installs the model set (replacing any earlier one) and a new embedding extractor over it.
    void initialize(DiarizerModels models);
    std::shared_ptr<platform::coreml::MLModel> segmentationModel() const;
    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }

    // Both may be replaced by the caller, for instance to restore a saved speaker database.
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
    SpeakerManager speakerManager;

    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;
    // Loads speakers into the database, skipping ids it already holds unless they are permanent.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // The 256-value embedding of the whole buffer as one speaker (only its first 10 s count; shorter
    // audio is repeated). notInitialized without models or extractor.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Diarizes `samples` at `sampleRate`, adding `atTime` seconds to every time. The progress
    // handler gets the share of samples done after each chunk and 1.0 at the end, on this thread.
    // Throws notInitialized without models (before any progress), processingFailed for a chunk
    // longer than the segmentation window, a step of zero samples or a sample rate of 0 or below;
    // the errors of the models pass through.
    DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                                 std::int64_t sampleRate = 16000, double atTime = 0,
                                                 const ProgressHandler& progressHandler = {});

    // Removes the model set; the extractor and the speaker database stay.
    void cleanup();

    const StepSeconds& stepSeconds() const { return steps_; }

    // The steps of one chunk, usable on their own.
    // One mask per local speaker of batch 0: a speaker's values, zero in frames where two or more
    // speakers are active.
    static std::vector<std::vector<float>> buildMasks(const BinarizedSegments& segments);
    // Each local speaker's active frames in batch 0.
    static std::vector<float> calculateSpeakerActivities(const BinarizedSegments& segments);
    std::vector<TimedSpeakerSegment> createTimedSegments(const BinarizedSegments& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;
    static std::vector<ChunkEmbedding> buildChunkEmbeddings(std::int64_t chunkIndex,
                                                            const std::vector<std::string>& speakerIds,
                                                            const std::vector<std::vector<float>>& embeddings,
                                                            const BinarizedSegments& binarizedSegments,
                                                            const SlidingWindow& slidingWindow);

private:
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        std::vector<ChunkEmbedding> chunkEmbeddings;
        ChunkTimings timings;
    };
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, std::int64_t chunkIndex,
                                                double chunkOffset, const DiarizerModels& models,
                                                std::int64_t sampleRate, std::int64_t chunkSize);

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    AudioValidation audioValidation_;
    StepSeconds steps_;
};

}  // namespace aurelon
