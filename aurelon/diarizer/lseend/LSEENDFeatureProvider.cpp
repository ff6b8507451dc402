#include "aurelon/diarizer/lseend/LSEENDFeatureProvider.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "aurelon/shared/StreamingResampler.h"

namespace aurelon {

namespace {

// Audio is turned into mel frames this many chunks at a time, so a long recording never needs a
// scratch copy of itself; the frames are the same however the audio is grouped.
constexpr std::int64_t kChunksPerConversion = 16;

std::optional<LSEENDState> stateOf(std::optional<LSEENDFeatureProvider::Snapshot>& snapshot) {
    if (!snapshot) return std::nullopt;
    return std::move(snapshot->state);
}

void keepCapacity(StreamingChunkQueue& queue) {
    queue.buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, 2 * queue.paddedChunkFloats)));
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                             std::optional<Snapshot> restoringFrom)
    : input_(metadata, stateOf(restoringFrom)) {
    const std::int64_t n = metadata.nFFT();
    melSpectrogram_ = std::make_unique<AudioMelSpectrogram>(
        static_cast<int>(metadata.sampleRate), static_cast<int>(metadata.nMels), static_cast<int>(n),
        static_cast<int>(metadata.hopLength), static_cast<int>(metadata.winLength), 0.0f, 1, 1e-10f,
        AudioMelSpectrogram::LogFloorMode::clamped, true, std::nullopt, std::nullopt);
    sampleRate_ = static_cast<double>(metadata.sampleRate);
    converter_ =
        std::make_unique<AudioConverter>(sampleRate_, AudioConverter::ResamplerQuality::balanced, false);
    resampler_ = std::make_unique<StreamingResampler>(*converter_);
    chunkFrames_ = metadata.chunkSize;
    nMels_ = metadata.nMels;
    decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(metadata.chunkSize), 1.0f);
    flushSampleCount_ =
        metadata.hopLength * (metadata.contextSize + metadata.subsampling * metadata.convDelay) + n / 2;
    if (restoringFrom) {
        melQueue_ = std::move(restoringFrom->melQueue);
        audioQueue_ = std::move(restoringFrom->audioQueue);
        cmnMean_ = std::move(restoringFrom->cmnMean);
        cmnCount_ = restoringFrom->cmnCount;
        decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
        keepCapacity(melQueue_);
        keepCapacity(audioQueue_);
    } else {
        melQueue_ = StreamingChunkQueue(metadata.chunkSize * metadata.subsampling, metadata.contextSize,
                                        metadata.contextSize - metadata.subsampling + 1, metadata.nMels);
        audioQueue_ = StreamingChunkQueue(metadata.chunkSize * metadata.subsampling * metadata.hopLength,
                                          n / 2, n / 2 - metadata.hopLength, 1);
        cmnMean_.assign(static_cast<std::size_t>(metadata.nMels), 0.0f);
    }
}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

void LSEENDFeatureProvider::convertQueuedAudioLocked() {
    const auto bands = static_cast<std::size_t>(nMels_);
    while (auto audio = audioQueue_.popAllChunks(kChunksPerConversion)) {
        const int frames =
            melSpectrogram_->computeFlatTransposed(*audio, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                   std::nullopt, melScratch_, signalScratch_);
        if (frames <= 0) continue;
        float* mean = cmnMean_.data();
        for (int f = 0; f < frames; ++f) {
            float* x = melScratch_.data() + static_cast<std::size_t>(f) * bands;
            cmnCount_ += 1;
            const float weight = 1.0f / static_cast<float>(cmnCount_);
            // The mean includes the current frame: the first frame of a stream becomes all zeros.
            for (std::size_t b = 0; b < bands; ++b) {
                const float value = x[b] * log10Scale;
                mean[b] = mean[b] + (value - mean[b]) * weight;
                x[b] = value - mean[b];
            }
        }
        melQueue_.append(
            std::span<const float>(melScratch_.data(), static_cast<std::size_t>(frames) * bands));
    }
}

void LSEENDFeatureProvider::queueResampledLocked(std::span<const float> samples, double sampleRate) {
    // Each piece converted on its own would start and end the filter at the piece's edges and round
    // its length: one-sample pieces at 48 kHz gave nothing, a few samples each gave too many. A piece
    // that fails part-way queues none of it (the filter, which cannot be wound back, starts afresh).
    std::vector<float> out;
    out.reserve(
        static_cast<std::size_t>(std::ceil(sampleRate_ / sampleRate * static_cast<double>(samples.size()))));
    resampler_->convert(samples, sampleRate, out);
    audioQueue_.append(out);
}

void LSEENDFeatureProvider::queueResamplerTailLocked() {
    std::vector<float> tail;
    resampler_->finish(tail);
    if (!tail.empty()) audioQueue_.append(tail);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    // One NaN or infinity would enter the running mean and the model's recurrent state and make every
    // later frame of the stream NaN.
    AudioConverter::requireFinite(samples);
    std::lock_guard lock(lock_);
    if (sampleRate && *sampleRate != sampleRate_) {
        queueResampledLocked(samples, *sampleRate);
    } else {
        // Audio at the model's rate after audio at another: the other's tail comes first.
        queueResamplerTailLocked();
        audioQueue_.append(samples);
    }
    if (eagerPreprocessing) convertQueuedAudioLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
    const std::vector<float> samples = converter_->resampleAudioFile(path);
    std::lock_guard lock(lock_);
    queueResamplerTailLocked();
    audioQueue_.append(samples);
    convertQueuedAudioLocked();
    return static_cast<std::int64_t>(samples.size());
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard lock(lock_);
    convertQueuedAudioLocked();
    if (!melQueue_.hasChunk()) return nullptr;
    // Checked before the chunk leaves the queue, so a refused chunk loses no audio.
    const std::int64_t expectedMel = input_.melFeatures()->count();
    if (melQueue_.paddedChunkFloats != expectedMel) {
        throw LSEENDError::invalidInputSize(
            "Input size mismatch: new=" + std::to_string(melQueue_.paddedChunkFloats) +
            " expected=" + std::to_string(expectedMel));
    }
    const std::int64_t maskCount = static_cast<std::int64_t>(decoderMask_.size());
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    const std::int64_t start = end - chunkFrames_;
    const std::span<const float> mask(decoderMask_.data() + start, static_cast<std::size_t>(chunkFrames_));
    if (static_cast<std::int64_t>(mask.size()) != input_.decoderMask()->count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(mask.size()) +
                                            " expected=" + std::to_string(input_.decoderMask()->count()));
    }
    const auto chunk = melQueue_.popNextChunk();
    decoderMaskEnd_ = end;
    input_.loadInputs(*chunk, mask, std::min(chunkFrames_, maskCount - end));
    return &input_;
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard lock(lock_);
    // The last resampled samples, still in the filter, belong before the silence.
    queueResamplerTailLocked();
    audioQueue_.appendZeros(flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats;
    if (chunk > 0) {
        const std::int64_t r =
            std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % chunk;
        audioQueue_.appendZeros((chunk - r) % chunk);
    }
    if (flush) convertQueuedAudioLocked();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard lock(lock_);
    return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::endResampledStream() {
    std::lock_guard lock(lock_);
    queueResamplerTailLocked();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard lock(lock_);
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot to, bool keepingState) {
    std::lock_guard lock(lock_);
    // Whatever the resampler holds was offered after the snapshot (an enrollment clip, say).
    resampler_->reset();
    if (!keepingState) input_.setState(std::move(to.state));
    // Assigned into the live queues, which keep their storage.
    melQueue_ = to.melQueue;
    audioQueue_ = to.audioQueue;
    keepCapacity(melQueue_);
    keepCapacity(audioQueue_);
    cmnMean_ = std::move(to.cmnMean);
    cmnCount_ = to.cmnCount;
    decoderMaskEnd_ = to.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard lock(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    resampler_->reset();
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

std::vector<float> LSEENDFeatureProvider::cmnMean() const {
    std::lock_guard lock(lock_);
    return cmnMean_;
}

std::int64_t LSEENDFeatureProvider::cmnCount() const {
    std::lock_guard lock(lock_);
    return cmnCount_;
}

std::int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
    std::lock_guard lock(lock_);
    return decoderMaskEnd_;
}

StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
    std::lock_guard lock(lock_);
    return melQueue_;
}

StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
    std::lock_guard lock(lock_);
    return audioQueue_;
}

}  // namespace aurelon
