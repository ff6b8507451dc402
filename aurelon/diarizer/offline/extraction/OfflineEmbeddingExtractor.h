#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"
#include "aurelon/diarizer/offline/extraction/PLDATransform.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/dispatch/AsyncStream.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
struct MLMultiArrayConstraint;
}  // namespace platform::coreml

namespace aurelon {

class ANEMemoryOptimizer;
class AudioSampleSource;

// Speaker embeddings from two models: the FBank front end ("audio" -> "fbank_features", one window of
// 16 kHz samples) and the masked embedding model ("fbank_features" + per-frame "weights" ->
// "embedding"). Construction reads both models' interfaces and refuses a model that lacks a named
// feature. The streaming extraction turns segmentation windows into one embedding per local speaker
// with its PLDA rho vector; span embedding averages the embeddings of pieces of arbitrary time spans.
// A value: copies share the models and the buffer pool; one copy is used by one thread at a time.
class OfflineEmbeddingExtractor {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    // Where a streaming run spent its time, in seconds, and what it counted.
    struct Timings {
        double fbank = 0;
        double maskPreparation = 0;
        double resample = 0;
        double embedding = 0;
        double plda = 0;
        std::int64_t windows = 0;
        std::int64_t fbankBatches = 0;
        std::int64_t pldaBatches = 0;
        std::int64_t maskEvaluations = 0;
        std::int64_t validMasks = 0;
        std::int64_t emptyMasks = 0;
        std::int64_t fallbackMasks = 0;
        std::int64_t skippedEmbeddings = 0;
    };

    // Throws OfflineDiarizationError::processingFailed naming the missing feature (and logs it as an
    // error) when the FBank model lacks its "audio" input or "fbank_features" output, or the
    // embedding model its "fbank_features" or "weights" input or "embedding" output. `config` must
    // have passed validate().
    OfflineEmbeddingExtractor(Model fbankModel, Model embeddingModel,
                              std::optional<PLDATransform> pldaTransform, OfflineDiarizerConfig config);

    const Model& fbankModel() const { return fbankModel_; }
    const Model& embeddingModel() const { return embeddingModel_; }
    const std::optional<PLDATransform>& pldaTransform() const { return pldaTransform_; }
    const OfflineDiarizerConfig& config() const { return config_; }
    const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
    const ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

    static inline const std::string fbankInputName = "audio";
    static inline const std::string fbankOutputName = "fbank_features";
    static inline const std::string fbankFeatureName = "fbank_features";
    static inline const std::string weightInputName = "weights";
    static inline const std::string embeddingOutputName = "embedding";

    // --- Streaming extraction -------------------------------------------------------------------

    // One embedding per surviving local speaker of every window the stream delivers, with its rho
    // vector, in arrival order and by ascending speaker slot within a window. Ends with the stream's
    // error, CancellationError when `stop` fires, or the first model, buffer or source error; no
    // partial result is returned.
    std::vector<TimedEmbedding> extractEmbeddings(
        const AudioSampleSource& audioSource,
        platform::dispatch::AsyncStream<SegmentationChunk>& segmentationStream, std::stop_token stop = {},
        Timings* timings = nullptr) const;
    // The same over a finished segmentation (windows without weights are left out).
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(std::span<const float> audio,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;

    // --- Span embedding -------------------------------------------------------------------------

    // The embedding of the first window (at most W samples) of the span [startSeconds, endSeconds).
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds,
                                 std::stop_token stop = {}) const;
    // One embedding per span, the mean over the span's near-equal pieces of at most W samples each.
    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<std::pair<double, double>>& spans,
                                               std::stop_token stop = {}) const;

    // --- Stages, shared by both paths -----------------------------------------------------------

    // A new zero-filled FBank input with the first min(elements, audioSampleCount, length) samples.
    Array prepareFbankInput(const float* chunkPointer, std::int64_t length) const;
    // A new zero-filled weights input with the first min(elements, weightFrameCount, count) weights.
    Array prepareWeightsInput(std::span<const float> weights) const;
    // One batch prediction of the FBank model; each output re-centred on its input's signal.
    std::vector<Array> runFbankBatch(const std::vector<Array>& audioArrays, std::stop_token stop = {}) const;
    // One batch prediction of the embedding model, every input sharing one weights array.
    std::vector<std::vector<float>> runEmbeddingBatch(const std::vector<Array>& fbankFeatures,
                                                      const Array& weightsArray,
                                                      std::stop_token stop = {}) const;
    Array runFbankModel(const Array& audioArray) const;
    std::vector<float> runEmbeddingModel(const Array& fbankFeatures, const Array& weightsArray) const;
    // Zero FBank input and zero weights through both models; failures are only logged.
    void performEmbeddingWarmup() const;

    // Subtracts from every feature bin its mean over the frames that carry audio, when some but not
    // all frames are silent; only 4-D single-precision features of a single-precision input change.
    static void recenterOnSignal(platform::coreml::MLMultiArray& fbank,
                                 const platform::coreml::MLMultiArray& audio);

    // --- Interface discovery --------------------------------------------------------------------

    static std::int64_t resolveElementCount(const platform::coreml::MLMultiArrayConstraint* constraint,
                                            std::int64_t fallback);
    static std::int64_t dimensionHint(const platform::coreml::MLMultiArrayConstraint& constraint);
    static std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& shape,
                                                    const std::vector<std::int64_t>& fallback);
    static std::vector<std::int64_t> sanitizedShape(
        const platform::coreml::MLMultiArrayConstraint& constraint,
        const std::vector<std::int64_t>& fallback);

    // --- Spans ----------------------------------------------------------------------------------

    struct SampleRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const SampleRange&) const = default;
    };
    // The samples of [start, end) seconds; invalidSpan or processingFailed with the span in the text.
    static SampleRange sampleRange(double startSeconds, double endSeconds, std::int64_t sampleRate,
                                   std::int64_t sampleCount);
    // ceil(length / W) near-equal contiguous pieces covering the range, none longer than W.
    static std::vector<SampleRange> spanPieces(SampleRange range, std::int64_t windowLength);
    // Embeddings of (span index, samples) pieces, averaged per span; a span without a piece gets [].
    std::vector<std::vector<float>> embedWindows(
        const AudioSampleSource& audioSource, const std::vector<std::pair<std::int64_t, SampleRange>>& pieces,
        std::int64_t spanCount, std::stop_token stop = {}) const;

private:
    std::int64_t windowLength() const;

    Model fbankModel_;
    Model embeddingModel_;
    std::optional<PLDATransform> pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t audioSampleCount_ = 0;
    std::int64_t weightFrameCount_ = 0;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace aurelon
