#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/diarizer/core/DiarizerTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerModels.h"
#include "aurelon/diarizer/offline/core/PreparedDiarization.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::dispatch {
class Clock;
class ThreadPool;
}  // namespace platform::dispatch

namespace aurelon {

class AudioSampleSource;
class OfflineSpanEmbedder;

// What the offline diarizer takes from its surroundings; tests replace it.
struct OfflineDiarizerEnvironment {
    // The running macOS major version; nothing on every other system (so never on Linux).
    std::optional<int> macOSMajorVersion;
    DownloadConfig downloadConfig = DownloadConfig::defaultConfig();
    platform::dispatch::Clock* clock = nullptr;      // the monotonic system clock when null
    platform::dispatch::ThreadPool* pool = nullptr;  // the shared pool when null
};

// Whole-recording speaker diarization. Prepare the model set once (download, load with one
// purge-and-retry, warm-up), then diarize a sample array, a sample source or an audio file: the
// segmentation and the embedding extraction run side by side on two workers, then clustering
// (agglomerative warm start, VBx, speaker-count bounds, centroids, assignment) and reconstruction
// turn the windows into speaker segments. Not locked: one caller drives a manager at a time.
//
//   OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig().withSpeakers(2));
//   manager.prepareModels();
//   DiarizationResult result = manager.process(std::filesystem::path("meeting.wav"));
class OfflineDiarizerManager {
public:
    // (windows segmented so far, windows expected); called on the segmentation worker's thread.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;
    using Span = std::pair<double, double>;  // [start, end) in seconds

    using Environment = OfflineDiarizerEnvironment;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config, Environment environment = {});
    ~OfflineDiarizerManager();
    OfflineDiarizerManager(const OfflineDiarizerManager&) = delete;
    OfflineDiarizerManager& operator=(const OfflineDiarizerManager&) = delete;

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }
    // The span embedder of the installed set; null before models are installed.
    const std::shared_ptr<OfflineSpanEmbedder>& spanEmbedder() const { return spanEmbedder_; }

    // Installs a loaded set and a fresh span embedder for it.
    void initialize(OfflineDiarizerModels models);

    // Loads the set under `directory` (the default models root when absent): with force, the
    // repository folder is purged first; a failed load purges it and loads once more, and only the
    // second error is thrown. Every successful load is warmed up. With models present and no force,
    // nothing happens.
    void prepareModels(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        bool forceRedownload = false, std::stop_token stop = {});

    // Samples already at the configured rate; they are read in place, not copied.
    DiarizationResult process(std::span<const float> audio, const ProgressCallback& progressCallback = {},
                              std::stop_token stop = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource,
                              double audioLoadingSeconds, const ProgressCallback& progressCallback = {},
                              std::stop_token stop = {});
    // Any file the converter reads, converted to the configured rate into a temporary disk-backed
    // source that is removed on every way out.
    DiarizationResult process(const std::filesystem::path& fileURL,
                              const ProgressCallback& progressCallback = {}, std::stop_token stop = {});

    // Segmentation and embedding extraction, side by side. Throws the configuration's error, the
    // model load's error, the first worker's error (the other worker is cancelled and waited for),
    // or CancellationError when `stop` fires.
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                                std::stop_token stop = {});
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                double audioLoadingSeconds, const ProgressCallback& progressCallback = {},
                                std::stop_token stop = {});

    // Speakers, segments, speaker database, optional chunk embeddings and export, and the timings.
    // Throws modelNotLoaded without models, noSpeechDetected without embeddings, and the export's
    // errors.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    // One embedding (256 values) per span; loads the models first when none are installed.
    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<Span>& spans, std::stop_token stop = {});

    // --- Steps of a run, exposed for their own tests ----------------------------------------------

    // max(1, ceil(sampleCount / step)) with a step of at least 1.
    static std::int64_t expectedWindowCount(std::int64_t sampleCount, std::int64_t samplesPerStep);

    // Indices of embeddings whose values are all finite; every index when none is.
    static std::vector<std::int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed);

    struct Centroids {
        std::vector<std::vector<double>> centroids;
        std::map<std::int64_t, std::int64_t> mapping;  // cluster label -> centroid index
    };
    static Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const VBxOutput& vbxOutput,
                                      const std::vector<std::int64_t>& initialClusters);
    static Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                  const std::vector<std::int64_t>& clusters);
    static std::vector<std::vector<double>> computeFallbackCentroids(
        const std::vector<std::vector<double>>& embeddings);
    // Cosines of every embedding with every centroid (0 where the lengths differ).
    static std::vector<std::vector<double>> centroidScores(
        const std::vector<std::vector<double>>& embeddingFeatures,
        const std::vector<std::vector<double>>& centroids);
    // The nearest centroid of each embedding (ties and rows without a comparable score give the
    // lowest index).
    static std::vector<std::int64_t> assignEmbeddings(
        const std::vector<std::vector<double>>& embeddingFeatures,
        const std::vector<std::vector<double>>& centroids);
    // Per window and local slot the global cluster, -2 where none.
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(
        const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timed,
        const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);
    // One public embedding per timed embedding with a cluster; embeddings without one (-2) are left
    // out. Counts that differ give none, with a warning.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(
        const std::vector<TimedEmbedding>& timed, const std::vector<std::int64_t>& assignments,
        const AppLogger& logger);
    // The stage times of a run from its parts.
    static PipelineTimings makeTimings(double modelCompilationSeconds, const PreparedDiarization& prepared,
                                       double clusteringSeconds, double totalSeconds);

    // The export file's text: a compact JSON array, one record per embedding. exportFailed when a
    // value is not a finite number.
    static std::string exportPayload(const std::vector<TimedEmbedding>& embeddings,
                                     const std::vector<std::int64_t>& assignments);
    // Writes the export atomically (nothing is written when encoding fails; a failed write leaves no
    // file and any earlier file untouched) and logs it.
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                          const std::vector<std::int64_t>& assignments, const std::string& path) const;

private:
    double now() const;
    void purgeDiarizerRepo(const std::filesystem::path& root) const;
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const platform::coreml::MLModel& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    void ensureModels(std::stop_token stop);

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    Environment environment_;
    std::optional<OfflineDiarizerModels> models_;
    std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace aurelon
