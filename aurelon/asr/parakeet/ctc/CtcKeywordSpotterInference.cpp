// The inference half of the keyword spotter: audio to per-frame CTC log-probabilities.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/MLMultiArrayExtensions.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace aurelon {

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The log of a zero probability. It occurs in real rows, because a post-softmax output of exactly
// 0 goes through a log in makeLogProbs.
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
// Natural log of 2. Subtracting it from a log-form sum halves that sum, which turns the sum of two
// probabilities into their mean.
constexpr float ln2 = 0.6931472f;

std::shared_ptr<MLMultiArray> lengthArray(std::int64_t value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// The mean in probability space of two log-probabilities, kept in log form.
float averageInProbabilitySpace(float a, float b) {
    // The larger value is factored out, so one exponent is exactly 0 and the other at most 0.
    // Without this, two very unlikely values would both underflow: exp(-200) is 0 in float, and
    // the log of 0 + 0 would be minus infinity, whereas here -200 and -200 give -200 + ln 2 - ln 2
    // = -200.
    const float m = std::max(a, b);
    // With both inputs at minus infinity, a - m would be infinity minus infinity, which is NaN.
    // When just one of them is, its exp is 0 and the result is the other value less ln 2.
    if (m == minusInfinity) return minusInfinity;
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - ln2;
}

}  // namespace

// Ranges are half-open and start one stride apart, the stride being the window less the overlap:
// 240000 - 32000 = 208000. For 300000 samples this gives (0, 240000) and (208000, 300000). The
// loop advances only because the overlap is smaller than the window, so keep that true when
// changing either size.
std::vector<std::pair<int, int>> CtcKeywordSpotter::windowPlan(int sampleCount) const {
    std::vector<std::pair<int, int>> windows;
    if (sampleCount <= 0) return windows;
    const int W = maxModelSamples_;
    const int S = W - chunkOverlapSamples_;
    int start = 0;
    while (true) {
        windows.emplace_back(start, std::min(sampleCount, start + W));
        // Stops as soon as a window reaches the end of the audio. Otherwise exactly 240000 samples
        // would get a second window, (208000, 240000), made wholly of audio already covered. It
        // also means that a window after the first holds more than the 32000 overlap samples, so
        // it brings new audio.
        if (start + W >= sampleCount) break;
        start += S;
        if (start >= sampleCount) break;
    }
    return windows;
}

// Runs the windows one after another and hands them to joinWindows in time order, which that
// method relies on. Empty audio gives an empty plan, so no model is called and the result is a
// default one. An exception from one window ends the whole computation, with no partial result.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
    const int N = static_cast<int>(audioSamples.size());
    const auto plan = windowPlan(N);
    if (debugMode_) {
        logger_.debug("=== Chunked CTC Processing ===");
        logger_.debug("Total samples: " + std::to_string(N) + " (" +
                      fixedDecimal(static_cast<double>(N) / sampleRate_, 2) + "s)");
        logger_.debug("Chunk size: " + std::to_string(maxModelSamples_) +
                      ", overlap: " + std::to_string(chunkOverlapSamples_) +
                      ", stride: " + std::to_string(maxModelSamples_ - chunkOverlapSamples_));
        logger_.debug("Number of chunks: " + std::to_string(plan.size()));
    }
    std::vector<CtcLogProbResult> windows;
    windows.reserve(plan.size());
    for (std::size_t index = 0; index < plan.size(); ++index) {
        const auto [start, end] = plan[index];
        if (debugMode_)
            logger_.debug("  Chunk " + std::to_string(index + 1) + "/" + std::to_string(plan.size()) +
                          ": samples [" + std::to_string(start) + "-" + std::to_string(end) + "] = [" +
                          fixedDecimal(static_cast<double>(start) / sampleRate_, 2) + "-" +
                          fixedDecimal(static_cast<double>(end) / sampleRate_, 2) + "s]");
        // The window is copied out, so the models see its first sample as time zero. Frame indices
        // are therefore relative to the window until joinWindows places them on the whole audio.
        const std::vector<float> slice(audioSamples.begin() + start, audioSamples.begin() + end);
        windows.push_back(computeWithStagedModels(slice));
        if (debugMode_)
            logger_.debug("    -> " + std::to_string(windows.back().totalFrames) +
                          " frames, frameDuration=" + fixedDecimal(windows.back().frameDuration, 4) + "s");
    }
    auto joined = joinWindows(windows, N);
    if (debugMode_ && !windows.empty() && windows.front().frameDuration > 0) {
        // Same formula as in joinWindows, so change both together. It is the upper limit per
        // boundary; a window with fewer rows averages fewer.
        const int K = static_cast<int>(static_cast<double>(chunkOverlapSamples_) / sampleRate_ /
                                       windows.front().frameDuration);
        logger_.debug("Concatenated: " + std::to_string(joined.totalFrames) + " total frames");
        logger_.debug("Overlap frames averaged: " + std::to_string(K) + " per boundary");
        logger_.debug("==============================");
    }
    return joined;
}

// Expects the windows in the order of windowPlan. The first window's frame duration stands for the
// whole result: with several windows the first is a full one, while a short last window has a
// slightly different duration from rounding up its frames. With 1200 samples a frame, 32001
// samples count as 27 frames, about 0.0741 s each instead of 0.075 s.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::joinWindows(
    const std::vector<CtcLogProbResult>& windows, int sampleCount) const {
    // Written as a negated comparison so that a NaN duration is rejected along with zero and
    // negative ones. The duration is a divisor below. The first window decides alone: if it is
    // unusable the result is empty, whatever the later windows hold.
    if (windows.empty() || !(windows.front().frameDuration > 0)) return {};
    const double d0 = windows.front().frameDuration;
    // Overlap in whole frames, rounded down: 2 s at 0.075 s a frame is 26.67, so 26 rows are
    // averaged.
    const int K = static_cast<int>(static_cast<double>(chunkOverlapSamples_) / sampleRate_ / d0);
    CtcLogProbMatrix joined;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto& rows = windows[w].logProbs;
        if (rows.empty()) continue;
        // With no rows joined so far there is nothing to average against, so the window goes in
        // whole.
        if (w == 0 || joined.empty()) {
            joined.insert(joined.end(), rows.begin(), rows.end());
            continue;
        }
        // Limited by both row counts, so neither the tail of the joined rows nor the head of the
        // new ones is indexed out of range. The inner max keeps a negative count from turning into
        // a huge unsigned one.
        const std::size_t k =
            std::min({static_cast<std::size_t>(std::max(K, 0)), joined.size(), rows.size()});
        for (std::size_t j = 0; j < k; ++j) {
            // Pairs the last k joined rows with the first k new ones. With 200 rows joined and k =
            // 26, the new row 0 meets joined row 174. The joined size must not change during this
            // loop, which is why the remaining rows are appended after it.
            auto& target = joined[joined.size() - k + j];
            const auto& incoming = rows[j];
            // Rows of unequal length are cut to the shorter one. If either is empty, the joined
            // row stays as it was.
            const std::size_t length = std::min(target.size(), incoming.size());
            if (length == 0) continue;
            std::vector<float> averaged(length);
            for (std::size_t v = 0; v < length; ++v)
                averaged[v] = averageInProbabilitySpace(target[v], incoming[v]);
            target = std::move(averaged);
        }
        // Skips the k rows already merged, so the overlap is not counted twice: 200 rows and then
        // 28 with k = 26 make 202.
        joined.insert(joined.end(), rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end());
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(joined.size());
    result.logProbs = std::move(joined);
    result.frameDuration = d0;
    result.audioSamplesUsed = sampleCount;
    return result;
}

// The shape has a leading 1 for rank 2 and is flat for any other rank; that 1 adds no elements, so
// the copy is the same in both cases. Data types other than float16 are written as 32-bit floats,
// so callers must pass float16 or float32.
std::pair<std::shared_ptr<MLMultiArray>, int> CtcKeywordSpotter::makePaddedAudioArray(
    const std::vector<float>& samples, int maxSamples, int rank, MLMultiArrayDataType dataType) {
    std::vector<std::int64_t> shape =
        rank == 2 ? std::vector<std::int64_t>{1, maxSamples} : std::vector<std::int64_t>{maxSamples};
    auto array = MLMultiArray::create(std::move(shape), dataType);
    // The copy below fills just the first n elements. The zeros written here are what the model
    // hears as silence after a short window.
    resetData(*array, 0);
    // Samples beyond the window are dropped without an error. The returned count is how the caller
    // learns how many were used.
    const int n = std::min(maxSamples, static_cast<int>(samples.size()));
    if (dataType == MLMultiArrayDataType::float16) {
        platform::accelerate::convertFloatToHalf(samples.data(), array->data<std::uint16_t>(),
                                                 static_cast<std::size_t>(n));
    } else {
        std::memcpy(array->data<float>(), samples.data(), static_cast<std::size_t>(n) * sizeof(float));
    }
    return {array, n};
}

// Shapes the audio to what the mel model declares for its "audio" input. A model that does not
// describe that input, or gives it no array constraint, gets a flat float32 array.
std::pair<std::shared_ptr<MLMultiArray>, int> CtcKeywordSpotter::prepareAudioArray(
    const std::vector<float>& samples) const {
    int rank = 1;
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
    if (const auto found = inputs.find("audio");
        found != inputs.end() && found->second.multiArrayConstraint) {
        rank = static_cast<int>(found->second.multiArrayConstraint->shape.size());
        if (found->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
            type = MLMultiArrayDataType::float16;
    }
    return makePaddedAudioArray(samples, maxModelSamples_, rank, type);
}

// Control runs from the padded audio through the mel model and the encoder, then makeLogProbs and
// trimLogProbs. The models work on a full-size window, so the real sample count n is carried along
// to tell audio from padding: it goes to the mel model, the trimming and the frame duration.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    const std::vector<float>& audioSamples) const {
    const auto [audio, n] = prepareAudioArray(audioSamples);
    if (debugMode_) {
        float absMax = 0;
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            absMax = std::max(absMax, std::fabs(audioSamples[static_cast<std::size_t>(i)]));
            sum += audioSamples[static_cast<std::size_t>(i)];
        }
        logger_.debug("  Audio input: count=" + std::to_string(n) + "/" + std::to_string(maxModelSamples_) +
                      ", abs_max=" + fixedDecimal(static_cast<double>(absMax), 4) +
                      ", mean=" + fixedDecimal(n > 0 ? sum / n : 0.0, 6));
        std::string middle;
        // Up to five samples from the middle of the real audio; the upper bound keeps very short
        // input in range.
        for (int i = n / 2; i < std::min(n, n / 2 + 5); ++i)
            middle += (middle.empty() ? "" : ", ") +
                      fixedDecimal(static_cast<double>(audioSamples[static_cast<std::size_t>(i)]), 4);
        logger_.debug("  mid_5=[" + middle + "]");
    }

    const platform::coreml::MLPredictionOptions options;  // no output backings
    const MLDictionaryFeatureProvider melInput(
        {{"audio", MLFeatureValue(audio)}, {"audio_length", MLFeatureValue(lengthArray(n))}});
    const auto melOutput = models_.melSpectrogram->prediction(melInput, options);
    const auto features = ModelOutputs::optionalArray(*melOutput, "melspectrogram_features");
    if (!features)
        throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    // The length comes from the first element of mel_length when that output exists and is not
    // empty, otherwise from the last axis of the features. For features of shape [1, 1, 200]
    // without a length output, that is 200.
    std::optional<std::int64_t> melLength;
    if (const auto length = ModelOutputs::optionalArray(*melOutput, "mel_length");
        length && length->count() > 0)
        melLength = ModelOutputs::wholeNumber(length->value(0));
    else if (!features->shape().empty())
        melLength = features->shape().back();
    // Four-axis features carry time on the third axis, and this takes precedence even over a
    // mel_length output.
    if (features->rank() == 4) melLength = features->shape()[2];
    if (debugMode_)
        logger_.debug("Mel features shape: " + ModelOutputs::shapeText(features->shape()) +
                      ", mel_length: " + (melLength ? std::to_string(*melLength) : std::string("nil")));
    // Checked before the encoder runs, so a zero or absent length is reported as a processing
    // error of the mel stage.
    if (!melLength || *melLength < 1)
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    std::map<std::string, MLFeatureValue> encoderFeatures{
        {"melspectrogram_features", MLFeatureValue(features)},
        {"mel_length", MLFeatureValue(lengthArray(*melLength))}};
    // The extra input is added to the map only once its array has been built, so a failure here
    // leaves the two main inputs intact.
    try {
        auto flag = MLMultiArray::create({1, 1, 1, 1}, MLMultiArrayDataType::float16);
        flag->setValue(0, 1.0);
        encoderFeatures.emplace("input_1", MLFeatureValue(flag));
    } catch (const std::exception&) {
        // The encoder may do without it; a missing input is reported by the prediction itself.
    }
    const auto encoderOutput =
        models_.encoder->prediction(MLDictionaryFeatureProvider(encoderFeatures), options);
    if (debugMode_) {
        const bool raw = ModelOutputs::optionalArray(*encoderOutput, "ctc_head_raw_output") != nullptr;
        const bool post = ModelOutputs::optionalArray(*encoderOutput, "ctc_head_output") != nullptr;
        logger_.debug(std::string("CTC outputs available: ctc_head_raw_output=") + (raw ? "true" : "false") +
                      ", ctc_head_output=" + (post ? "true" : "false"));
        if (raw || post) {
            logger_.debug(
                "CTC raw output shape: " +
                ModelOutputs::shapeText(ModelOutputs::optionalArray(
                                            *encoderOutput, raw ? "ctc_head_raw_output" : "ctc_head_output")
                                            ->shape()));
            logger_.debug(std::string("Using output: ") +
                          (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
        }
    }
    auto logProbs = makeLogProbs(*encoderOutput, temperature_, blankBias_, blankId_);
    // Counted before the matrix is moved into trimLogProbs on the next line; logProbs must not be
    // read after that.
    const int totalFrames = static_cast<int>(logProbs.size());
    auto [kept, valid] = trimLogProbs(std::move(logProbs), n);
    if (debugMode_)
        logger_.debug("Log-probs: " + std::to_string(kept.size()) +
                      " frames (total: " + std::to_string(totalFrames) +
                      "), vocab size: " + std::to_string(kept.empty() ? 0 : kept.front().size()));
    CtcLogProbResult result;
    // Divides by the valid frames, not the kept ones, because the extra kept frame stands for no
    // audio of its own. For 4800 samples with 4 valid and 5 kept frames this gives 4800 / 4 /
    // 16000 = 0.075 s; dividing by 5 would give 0.06 s and shift every time computed from it. No
    // valid frames give 0, which joinWindows treats as unusable in a first window.
    result.frameDuration = valid > 0 ? static_cast<double>(n) / valid / sampleRate_ : 0.0;
    result.totalFrames = static_cast<int>(kept.size());
    result.logProbs = std::move(kept);
    result.audioSamplesUsed = n;
    return result;
}

// Raw logits win when the encoder offers both outputs. The flag passed on records which kind was
// found, since the two need different arithmetic.
CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const platform::coreml::MLFeatureProvider& encoderOutput,
                                                 float temperature, float blankBias, int blankId) {
    if (const auto raw = ModelOutputs::optionalArray(encoderOutput, "ctc_head_raw_output"))
        return makeLogProbs(*raw, false, temperature, blankBias, blankId);
    if (const auto post = ModelOutputs::optionalArray(encoderOutput, "ctc_head_output"))
        return makeLogProbs(*post, true, temperature, blankBias, blankId);
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
}

// Reads the first batch entry, and in the four-axis layout index 0 of the third axis, because
// offsets are built from the time and vocabulary axes alone. The result is one row per frame,
// whichever axis order the model uses.
CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output, bool postSoftmax,
                                                 float temperature, float blankBias, int blankId) {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    std::size_t timeAxis = 0, vocabularyAxis = 0;
    if (shape.size() == 3) {
        timeAxis = 1;
        vocabularyAxis = 2;
    } else if (shape.size() == 4) {
        timeAxis = 3;
        vocabularyAxis = 1;
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + ModelOutputs::shapeText(shape));
    }
    const std::int64_t F = shape[timeAxis];
    const std::int64_t V = shape[vocabularyAxis];
    // An empty axis (a batch of none, or the third axis of the four-axis layout) holds no value,
    // however many frames and classes the others name.
    if (F < 1 || V < 1 || output.count() == 0) return {};
    const std::int64_t timeStride = strides[timeAxis];
    const std::int64_t vocabularyStride = strides[vocabularyAxis];

    // Declared outside the switch because floats may point into it for the whole loop below.
    std::vector<float> converted;
    const float* floats = nullptr;
    switch (output.dataType()) {
        case MLMultiArrayDataType::float32:
            floats = output.data<float>();
            break;
        case MLMultiArrayDataType::float16: {
            // Converts the entire storage, padding between rows included, so that the strides of
            // the original array also index the converted buffer.
            const std::size_t count = output.storageByteCount() / sizeof(std::uint16_t);
            converted.resize(count);
            platform::accelerate::convertHalfToFloat(output.data<std::uint16_t>(), converted.data(), count);
            floats = converted.data();
            break;
        }
        // These types leave floats null, and the loop converts their values one at a time.
        case MLMultiArrayDataType::float64:
        case MLMultiArrayDataType::int32:
            break;
    }

    CtcLogProbMatrix rows(static_cast<std::size_t>(F));
    std::vector<float> row(static_cast<std::size_t>(V));
    for (std::int64_t i = 0; i < F; ++i) {
        for (std::int64_t j = 0; j < V; ++j) {
            // Strides, not the shape, locate a value, since rows may be padded. With 3 classes but
            // a time stride of 4, class 2 of frame 1 lies at 1 * 4 + 2 * 1 = 6, not 5.
            const std::int64_t offset = i * timeStride + j * vocabularyStride;
            float value;
            if (floats)
                value = floats[offset];
            else if (output.dataType() == MLMultiArrayDataType::float64)
                value = static_cast<float>(output.data<double>()[offset]);
            else
                value = static_cast<float>(output.data<std::int32_t>()[offset]);
            row[static_cast<std::size_t>(j)] = value;
        }
        std::vector<float> result;
        if (postSoftmax) {
            // Already probabilities: their log is the log-probability; a second log-softmax would
            // flatten the distribution towards uniform.
            result.resize(row.size());
            for (std::size_t j = 0; j < row.size(); ++j) result[j] = std::log(row[j]);
            // Log-probabilities differ from the logits by one constant per row, which softmax
            // ignores. Dividing them and normalising again therefore gives the same row as
            // applying the temperature to the logits.
            if (temperature != 1.0f) result = logSoftmax(result, temperature);
        } else {
            result = logSoftmax(row, temperature);
        }
        if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < result.size())
            result[static_cast<std::size_t>(blankId)] -= blankBias;
        rows[static_cast<std::size_t>(i)] = std::move(result);
    }
    return rows;
}

// The temperature must not be zero, as it divides every value. Above 1 it flattens the
// distribution, and between 0 and 1 it sharpens it.
std::vector<float> CtcKeywordSpotter::logSoftmax(const std::vector<float>& row, float temperature) {
    if (row.empty()) return {};
    std::vector<float> x = row;
    if (temperature != 1.0f)
        for (auto& v : x) v /= temperature;
    // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. Logits
    // 100 and 99 become 0 and -1, the sum is 1.368, its log 0.313, and the results are -0.313 and
    // -1.313; exp(100) itself does not fit in a float. The empty row has to return earlier because
    // there would be no maximum to read.
    const float m = *std::max_element(x.begin(), x.end());
    float sum = 0;
    for (float v : x) sum += std::exp(v - m);
    const float logSum = std::log(sum);
    for (auto& v : x) v = v - m - logSum;
    return x;
}

// Must stay in step with the raw-logit path of makeLogProbs, so that a matrix scores the same
// whichever way it was produced. The blank is checked against each row's own length, as rows may
// differ.
CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId,
                                                    float temperature, float blankBias) {
    CtcLogProbMatrix rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        auto row = logSoftmax(raw, temperature);
        if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size())
            row[static_cast<std::size_t>(blankId)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Assumes that the rows span a whole padded window, so the frames share maxModelSamples_ evenly.
// With 200 frames, one covers 1200 samples, and 30000 samples give 25 valid frames and 26 kept. It
// must therefore see one window's rows, before any joining.
std::pair<CtcLogProbMatrix, int> CtcKeywordSpotter::trimLogProbs(CtcLogProbMatrix logProbs,
                                                                 int audioSampleCount) const {
    const int T = static_cast<int>(logProbs.size());
    if (T == 0) return {std::move(logProbs), 0};
    if (audioSampleCount >= maxModelSamples_) return {std::move(logProbs), T};
    const double samplesPerFrame = static_cast<double>(maxModelSamples_) / T;
    // Rounded up, so a last frame that is only partly filled with audio still counts as valid.
    const double unclamped = std::ceil(audioSampleCount / samplesPerFrame);
    // The lower limit of 1 keeps a frame even for zero samples and gives the caller a usable
    // divisor.
    const int valid = static_cast<int>(std::clamp(unclamped, 1.0, static_cast<double>(T)));
    // One frame beyond the valid ones stays: a word ending right at the audio's end spills into it.
    const int keep = std::min(T, valid + 1);
    if (debugMode_) {
        logger_.debug("[DEBUG] Trimming CTC frames:");
        logger_.debug("[DEBUG]   totalFrames=" + std::to_string(T) +
                      ", sampleCount=" + std::to_string(audioSampleCount) +
                      ", maxModelSamples=" + std::to_string(maxModelSamples_));
        logger_.debug("[DEBUG]   samplesPerFrame=" + fixedDecimal(samplesPerFrame, 2) +
                      ", validFrames=" + std::to_string(static_cast<long long>(unclamped)) +
                      ", keptFrames=" + std::to_string(keep));
    }
    // Can only shrink the matrix, since keep never exceeds the row count; growing it would add
    // empty rows.
    logProbs.resize(static_cast<std::size_t>(keep));
    return {std::move(logProbs), valid};
}

}  // namespace aurelon
