/*
 * Slides fixed-length windows over a recording, sends them to the segmentation model in batches
 * and decodes each frame's class scores into log-probabilities and 0/1 weights for three local
 * speakers. One loop in process() prepares a batch, predicts, decodes, and offers each window to
 * the handler before storing it. A single sample buffer is carried from window to window, so
 * windows have to be prepared in ascending order for the overlap to be reused. The counters
 * gathered in RunStatistics feed debug logging only and do not affect the result.
 */
#include "aurelon/diarizer/offline/segmentation/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "aurelon/shared/ANEMemoryOptimizer.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Must equal the number of rows in powerset(): it sizes the counters and bounds the index used to
// look up a row.
constexpr std::size_t kPowersetRows = 8;
// Cut-offs for a cumulative count: a winning probability of 0.96 is counted under the first five,
// 0.5 to 0.95.
constexpr std::array<float, 9> kWinningThresholds{0.5f,  0.7f,  0.8f,   0.9f,  0.95f,
                                                  0.98f, 0.99f, 0.995f, 0.999f};

// The steady clock does not jump when the system time is changed, so an interval cannot come out
// negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineSegmentation");
    return instance;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// Wraps the array as the single feature "audio", which is the input name the segmentation model
// has to declare.
std::shared_ptr<ZeroCopyDiarizerFeatureProvider> audioProvider(std::shared_ptr<MLMultiArray> array) {
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(ZeroCopyDiarizerFeatureProvider::Features{
        {"audio", platform::coreml::MLFeatureValue(std::move(array))}});
}

}  // namespace

std::shared_ptr<MLMultiArray> OfflineSegmentationProcessor::segmentationArray(
    const platform::coreml::MLFeatureProvider& output) {
    // Gives null for a missing feature as well as for a null array, so either one moves the search
    // on to the next candidate.
    auto arrayNamed = [&](const std::string& name) -> std::shared_ptr<MLMultiArray> {
        const auto value = output.featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    };
    if (auto array = arrayNamed("segments")) return array;
    if (auto array = arrayNamed("log_probs")) return array;
    const auto names = output.featureNames();
    for (const auto& name : names) {
        if (auto array = arrayNamed(name)) return array;
    }
    // Builds a quoted list such as ["a", "b"] for the error, or [] when the model has no outputs.
    std::string available = "[";
    bool first = true;
    for (const auto& name : names) {
        available += (first ? "\"" : ", \"") + name + "\"";
        first = false;
    }
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: " + available + "]");
}

std::size_t OfflineSegmentationProcessor::winningClass(std::span<const float> scores) {
    std::size_t best = 0;
    // The lowest finite float. A score must exceed it to win, so a frame made up of negative
    // infinities or NaNs keeps index 0, the empty class.
    float bestScore = -3.4028235e38f;
    for (std::size_t j = 0; j < scores.size(); ++j) {
        // The strict comparison keeps the earlier class on a tie: {0.2, 0.7, 0.7} gives 1.
        if (scores[j] > bestScore) {
            bestScore = scores[j];
            best = j;
        }
    }
    return best;
}

namespace {

// Counters of one run, for the debug summary.
struct RunStatistics {
    // Frames by winning class. A class index beyond the table is not counted, so the sum can be
    // less than the number of frames decoded.
    std::array<std::int64_t, kPowersetRows> winningClassCounts{};
    std::array<float, kPowersetRows> classProbabilitySums{};
    std::array<std::int64_t, kWinningThresholds.size()> thresholdCounts{};
    // Frames whose winning class has at least one speaker. The two sums after it cover the same
    // frames, so their averages divide by this count.
    std::int64_t speechFrames = 0;
    double winningProbabilitySum = 0;
    double emptyClassSum = 0;
    // Minimum and maximum start at opposite ends so that the first speech frame sets both. Without
    // speech they stay reversed, and the summary that prints them is skipped.
    float minWinning = 1.0f;
    float maxWinning = 0.0f;
    // Frames whose total speech probability reaches the onset threshold, which is not the same as
    // speechFrames. With the empty class at 0.4 and three speakers at 0.2 each, the empty class
    // wins, yet speech is 0.6 and passes a threshold of 0.5.
    std::int64_t maskSpeechFrames = 0;
};

}  // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"),
      signposter_("com.aurelon.diarization", std::string(platform::foundation::Signposter::pointsOfInterest)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// The row order has to match the model's class order. Row 0 must stay the empty set, because
// process() takes the probability of class 0 as that of silence. A model with seven classes simply
// leaves the last row unused.
const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop, Timings* timings) const {
    const std::int64_t totalSamples = audioSource.sampleCount();
    if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();

    const auto& settings = config.segmentation;
    const std::int64_t windowSamples = config.samplesPerWindow();
    const std::int64_t hop = config.samplesPerStep();
    // A batch size of zero or less becomes 1; otherwise the first pass of the loop would find
    // nothing to send and fail.
    const std::int64_t batchLimit = std::max<std::int64_t>(1, settings.batchSize);
    const double sampleRate = static_cast<double>(settings.sampleRate);
    // One window for each start below the sample count, rounded up. With a hop of 32000 and 100000
    // samples this is 99999 / 32000 + 1 = 4, with starts at 0, 32000, 64000 and 96000; the last
    // window is mostly zero padding.
    const std::int64_t totalWindows = (totalSamples - 1) / hop + 1;
    const auto& table = powerset();

    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    RunStatistics stats;
    double preparationSeconds = 0, predictionSeconds = 0;
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowSamples) +
                  ", stepSize=" + std::to_string(hop) + ", totalSamples=" + std::to_string(totalSamples));

    // One silent window is run before the loop so that the cost of a first prediction stays out of
    // the measured times. A failure is only logged, since a model that really cannot run will fail
    // again in the loop, where the error does propagate.
    try {
        auto warmup =
            memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowSamples),
                                              {1, 1, windowSamples}, MLMultiArrayDataType::float32);
        std::memset(warmup->dataPointer(), 0, warmup->storageByteCount());
        OfflineModelRuns::prediction(segmentationModel, audioProvider(warmup));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    // The window buffer keeps the last window filled, so an overlapping next window only reads the
    // samples it adds.
    std::int64_t lastFilledStart = -1;
    auto populateWindow = [&](std::int64_t start) {
        float* buffer = window.data();
        // Shifting is valid only if the buffer holds the window exactly one hop earlier and the
        // two overlap. With a window of 10 and a hop of 2, start 4 moves samples 4 to 11 to the
        // front and reads just 12 and 13.
        if (hop < windowSamples && lastFilledStart >= 0 && lastFilledStart == start - hop) {
            const std::int64_t kept = windowSamples - hop;
            // Source and destination overlap when the hop is less than half the window, which
            // memcpy does not allow.
            std::memmove(buffer, buffer + hop, static_cast<std::size_t>(kept) * sizeof(float));
            const std::int64_t tailStart = start + kept;
            const std::int64_t count = tailStart < totalSamples ? std::min(hop, totalSamples - tailStart) : 0;
            if (count > 0) audioSource.copySamples(buffer + kept, tailStart, count);
            // After the shift the tail still holds samples of the previous window, so whatever the
            // source cannot supply has to be zeroed. With 13 samples in all, the example above
            // reads sample 12 and writes one zero.
            std::fill(buffer + kept + count, buffer + windowSamples, 0.0f);
        } else {
            const std::int64_t count =
                start < totalSamples ? std::min(windowSamples, totalSamples - start) : 0;
            if (count > 0) audioSource.copySamples(buffer, start, count);
            std::fill(buffer + count, buffer + windowSamples, 0.0f);
        }
        lastFilledStart = start;
    };

    std::vector<std::vector<std::vector<float>>> allLogProbs, allWeights;
    std::vector<double> chunkOffsets;
    allLogProbs.reserve(static_cast<std::size_t>(totalWindows));
    allWeights.reserve(static_cast<std::size_t>(totalWindows));
    chunkOffsets.reserve(static_cast<std::size_t>(totalWindows));
    std::vector<float> scratch, probabilities;
    // windowsSent counts windows given to the model and windowsRead those decoded from its output;
    // they differ if an output holds fewer windows than its input.
    std::int64_t frames = 0, windowsRead = 0, windowsSent = 0, nextWindow = 0;
    bool handlerStopped = false;
    std::array<std::int64_t, 3> chunkZeroCounts{};

    while (true) {
        platform::dispatch::checkCancellation(stop);
        // The last batch may be smaller: ten windows with a limit of 4 go out as 4, 4 and 2.
        const std::int64_t count = std::min(batchLimit, totalWindows - nextWindow);
        if (count < 1) {
            if (nextWindow == 0)
                throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }

        const auto preparationStart = Clock::now();
        // The key carries both sizes, so a smaller last batch asks for an array of its own shape
        // instead of one pooled for a full batch.
        auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(count) + "_" + std::to_string(windowSamples),
            {count, 1, windowSamples}, MLMultiArrayDataType::float32);
        float* rows = input->data<float>();
        // Rows are placed by the array's own stride, which may be larger than the window length if
        // the storage is padded.
        const std::int64_t rowStride = input->strides()[0];
        for (std::int64_t i = 0; i < count; ++i) {
            populateWindow((nextWindow + i) * hop);
            std::memcpy(rows + i * rowStride, window.data(),
                        static_cast<std::size_t>(windowSamples) * sizeof(float));
        }
        preparationSeconds += secondsSince(preparationStart);

        std::shared_ptr<platform::coreml::MLFeatureProvider> output;
        {
            const auto predictionStart = Clock::now();
            auto interval = signposter_.beginInterval("Segmentation Model Prediction");
            // Filling the inputs reads audio and can take a while, so a stop that came in
            // meanwhile is honoured before the costly prediction.
            platform::dispatch::checkCancellation(stop);
            output = OfflineModelRuns::prediction(segmentationModel, audioProvider(input));
            interval.end();
            predictionSeconds += secondsSince(predictionStart);
        }
        windowsSent += count;

        const auto array = segmentationArray(*output);
        const auto& shape = array->shape();
        std::int64_t outputWindows = 0, classes = 0;
        // A rank of 2 is one window without a batch axis, {frames, classes}; a rank of 3 is
        // {windows, frames, classes}.
        if (shape.size() == 2) {
            outputWindows = 1;
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            outputWindows = shape[0];
            frames = shape[1];
            classes = shape[2];
        }
        // No class at all leaves nothing to decode; it is refused like a wrong rank.
        if ((shape.size() != 2 && shape.size() != 3) || classes < 1)
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            shapeText(shape));
        // Too many classes are reported but not refused: all of them take part in the
        // normalisation, and a winner past the table is read as its last row.
        if (classes > static_cast<std::int64_t>(kPowersetRows))
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(kPowersetRows) + " powerset entries available");

        const std::span<const float> scores = OfflineModelRuns::floats(*array, scratch);
        const auto K = static_cast<std::size_t>(classes);
        const std::size_t countedClasses = std::min(K, kPowersetRows);
        probabilities.resize(K);
        // Bounded on both sides: surplus output windows are ignored, and a short output is read
        // only as far as it goes.
        const std::int64_t readable = std::min(outputWindows, count);
        for (std::int64_t w = 0; w < readable; ++w) {
            const std::int64_t k = windowsRead;
            // The time comes from the window's place in the recording, not from the number decoded
            // so far, so it stays right after a short output. Window 2 with a hop of 32000 at
            // 16000 samples per second starts at 4.0 s.
            const double offset = static_cast<double>((nextWindow + w) * hop) / sampleRate;
            chunkOffsets.push_back(offset);
            std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
            std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames));
            for (std::int64_t f = 0; f < frames; ++f) {
                // Scores lie window by window, then frame by frame. With 100 frames and 7 classes,
                // frame 2 of window 1 starts at (100 + 2) * 7 = 714.
                const float* x = scores.data() + static_cast<std::size_t>((w * frames + f) * classes);
                const std::size_t best = winningClass({x, K});
                // Subtracting the log of the summed exponentials is a log-softmax, so the
                // probabilities add up to 1 whether the model returns raw scores or
                // log-probabilities. Two equal scores of 0 give a normaliser of 0.693 and a
                // probability of 0.5 each.
                const float normaliser = VDSPOperations::logSumExp({x, K});
                auto& row = logProbs[static_cast<std::size_t>(f)];
                row.resize(K);
                for (std::size_t j = 0; j < K; ++j) {
                    row[j] = x[j] - normaliser;
                    probabilities[j] = std::exp(row[j]);
                }
                for (std::size_t j = 0; j < countedClasses; ++j)
                    stats.classProbabilitySums[j] += probabilities[j];
                if (best < kPowersetRows) ++stats.winningClassCounts[best];
                // Keeps the table lookup in range when the model has more classes than the table
                // has rows.
                const std::size_t used = std::min(best, kPowersetRows - 1);
                auto& weightRow = weights[static_cast<std::size_t>(f)];
                // Each row starts as three zeros and the winning class's speakers are set to 1;
                // class 4, speakers {0, 1}, gives 1, 1, 0.
                weightRow.assign(3, 0.0f);
                const auto& speakers = table[used];
                for (int s : speakers) {
                    if (s >= 0 && s <= 2) weightRow[static_cast<std::size_t>(s)] = 1.0f;
                }
                if (!speakers.empty()) {
                    const float q = probabilities[used];
                    ++stats.speechFrames;
                    stats.winningProbabilitySum += q;
                    stats.emptyClassSum += probabilities[0];
                    stats.minWinning = std::min(stats.minWinning, q);
                    stats.maxWinning = std::max(stats.maxWinning, q);
                    for (std::size_t t = 0; t < kWinningThresholds.size(); ++t) {
                        if (q >= kWinningThresholds[t]) ++stats.thresholdCounts[t];
                    }
                }
                // Every class but the empty one means speech, so one subtraction gives its total.
                // The clamp removes rounding that would fall just outside 0 to 1.
                const float speech = std::clamp(1.0f - probabilities[0], 0.0f, 1.0f);
                if (speech >= settings.speechOnsetThreshold) ++stats.maskSpeechFrames;
                if (k == 0) {
                    for (std::size_t s = 0; s < 3; ++s) {
                        // Weights are exactly 0 or 1, so with a threshold above 0 and up to 1 this
                        // counts the frames in which the speaker is active.
                        if (weightRow[s] >= settings.speechOnsetThreshold) ++chunkZeroCounts[s];
                    }
                }
            }
            ++windowsRead;
            // A stop answer only ends the calls to the handler; the remaining windows are still
            // predicted and returned. The call has to come before logProbs and weights are moved
            // into the collected results below.
            if (chunkHandler && !handlerStopped) {
                const SegmentationChunk chunk{k, offset,
                                              settings.windowDurationSeconds / static_cast<double>(frames),
                                              logProbs, weights};
                handlerStopped = chunkHandler(chunk) == SegmentationChunkContinuation::stop;
            }
            allLogProbs.push_back(std::move(logProbs));
            allWeights.push_back(std::move(weights));
            if (k == 0) {
                logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(chunkZeroCounts[0]) + ", " +
                              std::to_string(chunkZeroCounts[1]) + ", " + std::to_string(chunkZeroCounts[2]) +
                              "]");
            }
        }
        // Advances by the windows sent, not by those decoded, so a short or empty output cannot
        // make the loop repeat a batch forever.
        nextWindow += count;
        platform::dispatch::checkCancellation(stop);
    }

    std::int64_t totalCounted = 0;
    for (auto c : stats.winningClassCounts) totalCounted += c;
    if (totalCounted > 0) {
        const double total = static_cast<double>(totalCounted);
        logger_.debug(
            "Segmentation histogram: speechFrames=" +
            std::to_string(totalCounted - stats.winningClassCounts[0]) +
            " totalFrames=" + std::to_string(totalCounted) + " speechRatio=" +
            fixedDecimal(static_cast<double>(totalCounted - stats.winningClassCounts[0]) / total, 3) +
            " avgNonSpeechProb=" + fixedDecimal(stats.classProbabilitySums[0] / total, 3));
    }
    // `frames` holds the value from the last batch, so this total relies on the model returning
    // the same number of frames per window throughout.
    const std::int64_t frameSlots = frames * windowsRead;
    const double frameDuration =
        frames > 0 ? settings.windowDurationSeconds / static_cast<double>(frames) : 0.0;
    if (frameSlots >= 1) {
        logger_.debug(
            "Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
            std::to_string(frameSlots) + " (ratio=" +
            fixedDecimal(static_cast<double>(stats.maskSpeechFrames) / static_cast<double>(frameSlots), 3) +
            ", speechSeconds\u2248" +
            fixedDecimal(frameDuration * static_cast<double>(stats.maskSpeechFrames), 1) + "s)");
    }
    // The averages divide by the number of speech frames, so a recording without any prints none
    // of these lines.
    if (stats.speechFrames > 0) {
        const double speech = static_cast<double>(stats.speechFrames);
        logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                      ", avg=" + fixedDecimal(stats.winningProbabilitySum / speech, 3) + ", min=" +
                      fixedDecimal(stats.minWinning, 3) + ", max=" + fixedDecimal(stats.maxWinning, 3));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t t = 0; t < kWinningThresholds.size(); ++t) {
            distribution += (t ? ", \u2265" : "\u2265") + fixedDecimal(kWinningThresholds[t], 3) + ":" +
                            std::to_string(stats.thresholdCounts[t]);
        }
        logger_.debug(distribution);
        logger_.debug("Empty-class probability on speech frames: avg=" +
                      fixedDecimal(stats.emptyClassSum / speech, 3));
    }
    if (windowsSent > 0) {
        const double sent = static_cast<double>(windowsSent);
        const std::string line = "Segmentation timings: windows=" + std::to_string(windowsSent) +
                                 " prepareTotal=" + fixedDecimal(preparationSeconds * 1000.0, 2) +
                                 "ms (perWindow=" + fixedDecimal(preparationSeconds * 1000.0 / sent, 4) +
                                 "ms) predictionTotal=" + fixedDecimal(predictionSeconds * 1000.0, 2) +
                                 "ms (perWindow=" + fixedDecimal(predictionSeconds * 1000.0 / sent, 4) +
                                 "ms)";
        logger_.debug(line);
        OfflineModelRuns::emitProfileLog(line, profilingLogger());
    }
    // Written only on a normal return; after an exception the caller's struct is left as it was.
    if (timings) *timings = {preparationSeconds, predictionSeconds, windowsRead};

    SegmentationOutput result;
    result.logProbs = std::move(allLogProbs);
    result.speakerWeights = std::move(allWeights);
    result.numChunks = windowsRead;
    result.numFrames = frames;
    // Matches the width of each weight row, whatever the number of classes the model returned.
    result.numSpeakers = 3;
    result.chunkOffsets = std::move(chunkOffsets);
    result.frameDuration = frameDuration;
    return result;
}

}  // namespace aurelon
