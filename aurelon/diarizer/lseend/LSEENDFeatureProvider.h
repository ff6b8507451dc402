#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDModel.h"
#include "aurelon/diarizer/lseend/LSEENDTypes.h"
#include "aurelon/diarizer/lseend/StreamingChunkQueue.h"

namespace aurelon {

class AudioConverter;
class StreamingResampler;
class AudioMelSpectrogram;

// Turns audio delivered in pieces of any size and rate into the inputs of the LS-EEND model: chunks
// of base-10 log-mel frames with context on both sides, normalised by the running mean of every
// frame so far, with the decoder mask and the warm-up frames of each chunk. Mel frames computed piece
// by piece equal those of the whole signal, consecutive chunks overlap by exactly the context, and the
// end of a stream can be pushed through the model's delay with silence. The whole stream state
// (the model's recurrent caches included) can be snapshotted and rolled back.
//
// One mutex guards everything; every operation holds it from start to end. The input that
// emitNextChunk() returns is the provider's own, overwritten by the next call: run the prediction on
// it before asking for another.
class LSEENDFeatureProvider {
public:
    // Everything a rollback restores. Move-only: it owns a copy of the recurrent state.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);
    ~LSEENDFeatureProvider();
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Queues samples at `sampleRate` (none: the model's rate), resampled first when the rate differs;
    // with `eagerPreprocessing` they become mel frames at once. Pieces at one rate go through one
    // converter and so are resampled as one signal whatever their sizes; the few samples still in its
    // filter are queued when the rate changes and when the stream is drained. A sample that is not a
    // finite number (AudioConverterError::conversionFailed, as for a file) or a rate no format can
    // have (failedToCreateSourceFormat) changes nothing. A conversion that fails part-way queues
    // nothing and drops the converter with what it held, so the next piece starts a clean filter.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate = std::nullopt,
                      bool eagerPreprocessing = false);
    // Reads and resamples a whole file, queues it and converts it; returns the samples queued.
    std::int64_t enqueueAudioFile(const std::filesystem::path& path);
    // The next model input, or null when no whole chunk is ready. A chunk whose size differs from the
    // input's arrays throws LSEENDError::invalidInputSize and stays queued.
    LSEENDInput* emitNextChunk();
    // Appends enough silence to push the last samples through the right context and the model's
    // delay, then pads the audio to whole chunks; converts it when `flush`.
    void drainRightContextWithSilence(bool flush);
    // Whole model chunks waiting among the mel frames.
    std::int64_t readyChunks() const;

    // Queues what the resampler's filter still holds of the audio so far and ends its stream, as audio
    // at the model's rate after it would. Taken before a snapshot, so that a rollback keeps those
    // samples.
    void endResampledStream();
    Snapshot takeSnapshot() const;
    // Restores the queues, the running mean and the mask position, and (unless `keepingState`) the
    // recurrent state. The resampler is dropped with the few samples it held, since they may belong to
    // audio offered after the snapshot (an enrollment clip).
    void rollback(Snapshot to, bool keepingState);
    // Back to a fresh stream; nothing is reallocated.
    void reset();

    // Settings and state, for callers that check the stream.
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    const std::vector<float>& decoderMask() const { return decoderMask_; }
    std::int64_t chunkFrames() const { return chunkFrames_; }
    std::int64_t nMels() const { return nMels_; }
    std::vector<float> cmnMean() const;
    std::int64_t cmnCount() const;
    std::int64_t decoderMaskEnd() const;
    StreamingChunkQueue melQueue() const;
    StreamingChunkQueue audioQueue() const;
    // The model input and its state (the same object emitNextChunk() returns).
    LSEENDInput& input() { return input_; }

    // 0.43429446 (log10 e): natural-log mel values become base-10 logarithms.
    static constexpr float log10Scale = 0.43429446f;

private:
    void convertQueuedAudioLocked();
    // Queues a piece at `sampleRate` (not the model's) resampled as the continuation of the pieces
    // before it; a failure part-way queues none of it.
    void queueResampledLocked(std::span<const float> samples, double sampleRate);
    // Ends the resampler's stream, queues the samples its filter still holds and drops it.
    void queueResamplerTailLocked();

    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::unique_ptr<AudioConverter> converter_;
    // Streamed audio at another rate; never reset while the rate stays.
    std::unique_ptr<StreamingResampler> resampler_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_ = 0;
    std::int64_t chunkFrames_ = 0;
    std::int64_t nMels_ = 0;
    double sampleRate_ = 0;
    // Reused buffers of the mel conversion.
    std::vector<float> melScratch_;
    std::vector<float> signalScratch_;
};

}  // namespace aurelon
