// The streaming extraction: segmentation windows in, one embedding and rho vector per surviving
// local speaker out.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"
#include "aurelon/diarizer/offline/utils/WeightInterpolation.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// A weight must exceed this to count as speech. The same limit decides which frames overlap and
// where a record's first and last active frames lie.
constexpr float kActiveWeight = 0.001f;
// Share of a window's frames that the overlap-free weights must add up to. It is compared with a
// sum of weights, not a count of active frames: with 589 frames the bar is 117.8, so a sum of 117
// is dropped and 118 is kept.
constexpr double kMinActiveShare = 0.2;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineEmbedding");
    return instance;
}

// One window waiting in the FBank batch.
struct OfflineChunkBatchInfo {
    // Copied unchanged into the records, so results refer to the stream's own numbering even when
    // windows in between were skipped.
    std::int64_t chunkIndex = 0;
    // Both times are already resolved when the entry is queued: a non-finite offset or a
    // non-positive frame duration has been replaced by then.
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    // Indexed by frame first, then by local speaker.
    std::vector<std::vector<float>> speakerWeights;
};

// The last embedding computed for one local speaker slot.
struct CachedSpeakerEmbedding {
    // The mask the embedding was computed from, at the segmentation's frame count and before
    // resampling.
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Cosine of two masks, or nothing when it is undefined (lengths differ, empty, a zero norm): such
// masks are never taken for one another, whatever the threshold.
std::optional<double> maskCosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return std::nullopt;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        dot += static_cast<double>(a[k]) * b[k];
        normA += static_cast<double>(a[k]) * a[k];
        normB += static_cast<double>(b[k]) * b[k];
    }
    // Written as negations so that a NaN norm is rejected along with a zero one.
    if (!(normA > 0) || !(normB > 0)) return std::nullopt;
    return dot / (std::sqrt(normA) * std::sqrt(normB));
}

float sumOf(const std::vector<float>& values) {
    float sum = 0;
    for (float v : values) sum += v;
    return sum;
}

// Mean milliseconds per item for the log line. A divisor of zero gives 0 instead of dividing, as
// happens for the per-valid figures when no mask survived.
std::string perItem(double seconds, std::int64_t divisor) {
    return fixedDecimal(divisor > 0 ? seconds * 1000.0 / static_cast<double>(divisor) : 0.0, 3);
}

}  // namespace

// Windows pass through two batching stages. They are collected until an FBank batch is full, then
// processBatch hands each window with its features to processChunk, which appends one pending
// record per surviving speaker; flush turns pending embeddings into rho vectors and moves the
// records to the results. Both stages keep arrival order, so results are sorted by window as
// streamed and then by speaker slot.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource,
    platform::dispatch::AsyncStream<SegmentationChunk>& segmentationStream, std::stop_token stop,
    Timings* timingsOut) const {
    const auto& settings = config_.segmentation;
    const std::int64_t window = windowLength();
    const auto fbankBatchSize = static_cast<std::size_t>(std::min(modelBatchLimit_, std::int64_t{32}));
    const auto pldaBatchSize = static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::min(modelBatchLimit_, config_.embedding.batchSize)));
    const std::int64_t sampleCount = audioSource.sampleCount();
    const double sampleRate = static_cast<double>(settings.sampleRate);
    const auto& skip = config_.embedding.skipStrategy;
    const bool cacheEnabled =
        skip.kind() == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
    // The fallback value has no effect for other strategies, because the threshold is read only
    // when the cache is enabled.
    const double threshold = skip.threshold().value_or(0.0f);

    // One window-sized buffer, refilled for each window.
    std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(0, window)), 0.0f);
    Timings t;
    double totalMaskWeight = 0;
    // batchInputs and batchInfos grow and are cleared together: entry i of one belongs to entry i
    // of the other.
    std::vector<Array> batchInputs;
    std::vector<OfflineChunkBatchInfo> batchInfos;
    // pending and pendingEmbeddings are parallel too; the rho vectors are matched to their records
    // by position.
    std::vector<TimedEmbedding> pending;
    std::vector<std::vector<float>> pendingEmbeddings;
    // Keyed by local speaker slot, so a mask is compared only with the last computed one in the
    // same slot.
    std::map<std::int64_t, CachedSpeakerEmbedding> cache;
    std::vector<TimedEmbedding> results;
    std::optional<WeightInterpolation::InterpolationCoefficients> coefficients;
    // No real frame count is negative, so the first window that needs interpolation always builds
    // the coefficients.
    std::int64_t coefficientInput = -1;

    // Runs before the stream is read and outside the timed sections, so its cost does not appear
    // in the embedding total.
    performEmbeddingWarmup();

    // Sends the pending embeddings through the PLDA transform. The transform is checked here and
    // not at the start, so a run in which no speaker survives completes without one.
    auto flush = [&] {
        if (!pldaTransform_) throw OfflineDiarizationError::modelNotLoaded("PLDA transform");
        const auto started = Clock::now();
        auto rho = pldaTransform_->transform(pendingEmbeddings, stop);
        t.plda += secondsSince(started);
        ++t.pldaBatches;
        // The loop below indexes rho by record position, so a different count has to stop the run
        // before any record is paired.
        if (rho.size() != pending.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending.size()) + ", got " +
                                                            std::to_string(rho.size()) + ")");
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            pending[i].rho128 = std::move(rho[i]);
            results.push_back(std::move(pending[i]));
        }
        pending.clear();
        pendingEmbeddings.clear();
    };

    // Turns one window into at most one record per speaker slot. For each slot it picks a mask,
    // resamples it to the embedding model's frame count, gets an embedding from the model or the
    // cache, and queues the record for PLDA.
    auto processChunk = [&](const OfflineChunkBatchInfo& info, const Array& fbankFeatures) {
        const auto& rowsIn = info.speakerWeights;
        const auto frames = static_cast<std::int64_t>(rowsIn.size());
        // The first row sets the speaker count for the whole window. Shorter rows are padded with
        // zeros below and longer ones are cut.
        const auto speakers = frames > 0 ? static_cast<std::int64_t>(rowsIn.front().size()) : 0;
        if (frames * speakers < 1) return;
        const double frameDuration = info.frameDuration;
        // Minimum overlap-free weight, in frames, never under one. One second at 10/589 s per
        // frame is 58.9 frames, rounded up to 59.
        double minFrames = 1;
        if (frameDuration > 0)
            minFrames = std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration));

        std::vector<bool> overlapped(static_cast<std::size_t>(frames), false);
        if (config_.embedding.excludeOverlap) {
            for (std::int64_t f = 0; f < frames; ++f) {
                int active = 0;
                for (float w : rowsIn[static_cast<std::size_t>(f)]) active += w > kActiveWeight ? 1 : 0;
                // Frames with two or more active speakers are silenced for all of them, not just
                // for the weaker one.
                overlapped[static_cast<std::size_t>(f)] = active >= 2;
            }
        }

        // Each speaker's weights end up contiguous: the rows go into a pooled frames x speakers
        // buffer, which is transposed into a pooled speakers x frames one.
        auto rowMajor = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_row_major_" + std::to_string(frames) + "_" + std::to_string(speakers),
            {frames, speakers}, MLMultiArrayDataType::float32);
        // The shape is part of the pool key, so windows with different frame or speaker counts ask
        // for different buffers.
        auto transposed = memoryOptimizer_->getPooledBuffer(
            "offline_embedding_transposed_" + std::to_string(speakers) + "_" + std::to_string(frames),
            {speakers, frames}, MLMultiArrayDataType::float32);
        {
            // Rows may be shorter than the speaker count. Clearing first gives their missing cells
            // zero instead of whatever the pooled buffer held.
            std::memset(rowMajor->dataPointer(), 0, rowMajor->storageByteCount());
            float* in = rowMajor->data<float>();
            // Offsets use the array's own stride instead of the speaker count, so padding between
            // rows would not shift the data.
            const std::int64_t inStride = rowMajor->strides()[0];
            for (std::int64_t f = 0; f < frames; ++f) {
                const auto& row = rowsIn[static_cast<std::size_t>(f)];
                const auto n = std::min<std::int64_t>(speakers, static_cast<std::int64_t>(row.size()));
                std::memcpy(in + f * inStride, row.data(), static_cast<std::size_t>(n) * sizeof(float));
            }
            float* out = transposed->data<float>();
            const std::int64_t outStride = transposed->strides()[0];
            for (std::int64_t s = 0; s < speakers; ++s) {
                // Each cell that is read later is written here, so this buffer needs no clearing.
                for (std::int64_t f = 0; f < frames; ++f) out[s * outStride + f] = in[f * inStride + s];
            }
        }
        const float* columns = transposed->data<float>();
        const std::int64_t columnStride = transposed->strides()[0];

        for (std::int64_t s = 0; s < speakers; ++s) {
            ++t.maskEvaluations;
            const auto preparationStart = Clock::now();
            const float* column = columns + s * columnStride;
            // An own copy, because the mask may be replaced, cached and finally moved into the
            // record.
            std::vector<float> mask(column, column + frames);
            const float maskSum = sumOf(mask);
            if (!(maskSum > 0)) {
                ++t.emptyMasks;
                t.maskPreparation += secondsSince(preparationStart);
                continue;
            }
            // The untouched mask is kept beside the overlap-free one for the fallback below.
            std::vector<float> masked = mask;
            if (config_.embedding.excludeOverlap) {
                for (std::int64_t f = 0; f < frames; ++f) {
                    if (overlapped[static_cast<std::size_t>(f)]) masked[static_cast<std::size_t>(f)] = 0.0f;
                }
            }
            const float maskedSum = sumOf(masked);
            // This test looks at the overlap-free sum and comes before the fallback, so the
            // fallback cannot rescue a speaker who is overlapped nearly throughout. Two speakers
            // sharing the same 300 of 589 frames both have a sum of 0 here and are both dropped.
            if (maskedSum < kMinActiveShare * static_cast<double>(frames)) {
                ++t.emptyMasks;
                t.maskPreparation += secondsSince(preparationStart);
                continue;
            }
            float weight = maskedSum;
            // Enough of the window is covered, but the overlap-free speech is shorter than the
            // minimum duration, so the whole mask is used, overlap included. With 500 frames and a
            // minimum of 250, an overlap-free sum of 200 passes the bar of 100 but not 250, and
            // the speaker keeps the unmasked weights.
            if (minFrames > maskedSum) {
                ++t.fallbackMasks;
                weight = maskSum;
            } else {
                mask = std::move(masked);
            }
            t.maskPreparation += secondsSince(preparationStart);
            if (!(weight > 0)) {
                ++t.emptyMasks;
                continue;
            }

            const auto resampleStart = Clock::now();
            std::vector<float> resampled;
            // Without a positive model frame count nothing is resampled; the vector stays empty
            // and the slot is counted as empty below.
            if (weightFrameCount_ >= 1) {
                if (frames == weightFrameCount_) {
                    resampled = mask;
                } else {
                    // The coefficients depend only on the two frame counts, so they are rebuilt
                    // only when a window's length differs from the last interpolated one.
                    if (coefficientInput != frames) {
                        coefficients.emplace(frames, weightFrameCount_);
                        coefficientInput = frames;
                    }
                    resampled = coefficients->interpolate(mask);
                }
            }
            t.resample += secondsSince(resampleStart);
            // A slot can still be dropped here after it was counted as a fallback, so
            // fallbackMasks is not strictly a subset of validMasks.
            if (resampled.empty() || !(sumOf(resampled) > 0)) {
                ++t.emptyMasks;
                continue;
            }

            std::vector<float> embedding;
            bool reused = false;
            if (cacheEnabled) {
                const auto cached = cache.find(s);
                if (cached != cache.end()) {
                    const auto similarity = maskCosine(mask, cached->second.mask);
                    // An undefined cosine never matches, even with a threshold of zero or less. A
                    // hit reuses only the embedding; frames, times and weights still come from
                    // this window's mask.
                    if (similarity && *similarity >= threshold) {
                        embedding = cached->second.embedding;
                        reused = true;
                        ++t.skippedEmbeddings;
                    }
                }
            }
            if (!reused) {
                const auto embeddingStart = Clock::now();
                embedding = runEmbeddingModel(fbankFeatures, prepareWeightsInput(resampled));
                t.embedding += secondsSince(embeddingStart);
                // Stored only after a model run. A reused embedding leaves the entry alone, so
                // later masks are compared with the mask that really produced it and small
                // differences cannot add up from window to window.
                if (cacheEnabled) cache[s] = CachedSpeakerEmbedding{mask, embedding};
            }

            // First and last active frame, both inclusive. Pauses in between are not split off, so
            // one record spans them.
            std::int64_t startFrame = -1, endFrame = -1;
            for (std::int64_t f = 0; f < frames; ++f) {
                if (mask[static_cast<std::size_t>(f)] > kActiveWeight) {
                    if (startFrame < 0) startFrame = f;
                    endFrame = f;
                }
            }
            if (startFrame < 0) startFrame = 0;
            if (endFrame < 0) endFrame = startFrame;

            ++t.validMasks;
            totalMaskWeight += weight;
            TimedEmbedding record;
            record.chunkIndex = info.chunkIndex;
            record.speakerIndex = s;
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            // The mask is given away here, after the cache has copied it and the active frames
            // have been read from it.
            record.frameWeights = std::move(mask);
            record.startTime = info.chunkOffsetSeconds + frameDuration * static_cast<double>(startFrame);
            // endFrame is inclusive, hence the added one. At offset 4 s with 0.02 s frames, frames
            // 100 to 399 run from 6 s to 12 s.
            record.endTime = info.chunkOffsetSeconds + frameDuration * static_cast<double>(endFrame + 1);
            // Copied, since the record keeps the embedding while the PLDA batch takes the original
            // on the next line.
            record.embedding256 = embedding;
            pendingEmbeddings.push_back(std::move(embedding));
            pending.push_back(std::move(record));
            // A PLDA batch can fill up in the middle of a window and can span several windows or
            // FBank batches.
            if (pending.size() >= pldaBatchSize) flush();
        }
    };

    // Computes features for the queued windows, then works through them in order. The queues are
    // cleared only at the end, as the loop reads batchInfos.
    auto processBatch = [&] {
        const auto started = Clock::now();
        const auto features = runFbankBatch(batchInputs, stop);
        t.fbank += secondsSince(started);
        ++t.fbankBatches;
        if (features.size() != batchInfos.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(batchInfos.size()) + ")");
        }
        for (std::size_t i = 0; i < batchInfos.size(); ++i) processChunk(batchInfos[i], features[i]);
        // Masks are only compared within one FBank batch.
        if (cacheEnabled) cache.clear();
        batchInputs.clear();
        batchInfos.clear();
    };

    while (true) {
        auto chunk = segmentationStream.next(stop);
        // Checked before the end-of-stream test, so a requested stop throws and is not taken for a
        // normal end with partial results.
        platform::dispatch::checkCancellation(stop);
        if (!chunk) break;
        const auto frames = static_cast<std::int64_t>(chunk->speakerWeights.size());
        // Also keeps the frame duration below from dividing by zero.
        if (frames == 0) continue;
        const double frameDuration = chunk->frameDuration > 0
                                         ? chunk->frameDuration
                                         : settings.windowDurationSeconds / static_cast<double>(frames);
        // Only a non-finite offset is replaced, by placing windows end to end: index 3 with 10 s
        // windows starts at 30 s.
        const double offset = std::isfinite(chunk->chunkOffsetSeconds)
                                  ? chunk->chunkOffsetSeconds
                                  : settings.windowDurationSeconds * static_cast<double>(chunk->chunkIndex);
        const double startSample = std::round(offset * sampleRate);
        // Clamped while still a double, because converting an out-of-range double to an integer is
        // undefined. The negated test sends NaN to 0 as well.
        const std::int64_t start = !(startSample > 0) ? 0
                                                      : (startSample >= static_cast<double>(sampleCount)
                                                             ? sampleCount
                                                             : static_cast<std::int64_t>(startSample));
        const std::int64_t end = std::min(sampleCount, start + window);
        // The window starts at or after the end of the audio, so there is nothing to embed.
        if (end <= start) continue;

        // A window cut short by the end of the audio must be followed by zeros, not by samples
        // left from the previous window.
        std::fill(samples.begin(), samples.end(), 0.0f);
        audioSource.copySamples(samples.data(), start, window);
        // The input waits in the batch while the buffer is refilled for the next window, so it
        // must not depend on the buffer's later contents. The second argument counts real samples,
        // without the padding.
        batchInputs.push_back(prepareFbankInput(samples.data(), end - start));
        ++t.windows;
        batchInfos.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
        if (batchInfos.size() >= fbankBatchSize) processBatch();
    }
    // The order matters: the last partial FBank batch may add pending records, which the final
    // flush then has to pick up.
    if (!batchInfos.empty()) processBatch();
    if (!pending.empty()) flush();

    if (t.validMasks == 0) {
        logger_.debug("Embedding extractor produced no valid speaker masks");
    } else {
        // The mean is taken over the weight each record was accepted with: the whole mask's sum
        // for fallbacks, the overlap-free sum otherwise.
        logger_.debug("Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
                      fixedDecimal(totalMaskWeight / static_cast<double>(t.validMasks), 2) +
                      ", fallbackMasks=" + std::to_string(t.fallbackMasks) +
                      ", emptyMasks=" + std::to_string(t.emptyMasks) + ")");
    }
    if (t.windows > 0) {
        std::string line = "Embedding timings: fbankTotal=" + fixedDecimal(t.fbank * 1000.0, 2) +
                           "ms (perWindow=" + perItem(t.fbank, t.windows) +
                           "ms), maskPrepTotal=" + fixedDecimal(t.maskPreparation * 1000.0, 2) +
                           "ms (perEval=" + perItem(t.maskPreparation, t.maskEvaluations) +
                           "ms), resampleTotal=" + fixedDecimal(t.resample * 1000.0, 2) +
                           "ms (perValid=" + perItem(t.resample, t.validMasks) +
                           "ms), embeddingTotal=" + fixedDecimal(t.embedding * 1000.0, 2) +
                           "ms (perValid=" + perItem(t.embedding, t.validMasks) +
                           "ms), pldaTotal=" + fixedDecimal(t.plda * 1000.0, 2) +
                           "ms (perValid=" + perItem(t.plda, t.validMasks) +
                           "ms), batches(fbank=" + std::to_string(t.fbankBatches) +
                           ", plda=" + std::to_string(t.pldaBatches) + ")";
        if (t.skippedEmbeddings > 0)
            line += ", skipped=" + std::to_string(t.skippedEmbeddings) + "/" + std::to_string(t.validMasks);
        logger_.debug(line);
        OfflineModelRuns::emitProfileLog(line, profilingLogger());
    }
    // Written only when the run completes; an exception leaves the caller's timings untouched.
    if (timingsOut) *timingsOut = t;
    return results;
}

// Replays a finished segmentation through the streaming overload. Every window is queued before
// extraction starts, so no second thread is needed.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, const SegmentationOutput& segmentation,
    std::stop_token stop) const {
    auto [stream, continuation] = platform::dispatch::AsyncStream<SegmentationChunk>::make();
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // numChunks may exceed the stored weights. Such windows and empty ones are skipped, while
        // the rest keep their original index.
        if (index >= segmentation.speakerWeights.size()) continue;
        if (segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        continuation.yield(std::move(chunk));
    }
    // The stream has to be closed first, or the extraction loop below would wait for another
    // window after the last one.
    continuation.finish();
    return extractEmbeddings(audioSource, stream, stop);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    std::span<const float> audio, const SegmentationOutput& segmentation, std::stop_token stop) const {
    // The caller's samples outlive the call: read them in place rather than copying the recording.
    const SpanAudioSampleSource source(audio);
    return extractEmbeddings(source, segmentation, stop);
}

}  // namespace aurelon
