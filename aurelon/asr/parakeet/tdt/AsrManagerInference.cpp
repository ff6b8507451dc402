// The inference pipeline of one model window: preprocessor, encoder (or a ladder function), the TDT
// loop, and the empty-decode recovery of the v3 family.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderV2.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderV3.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/MLArrayCache.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// A length a model output holds in its first element; nothing when it is no number an integer can
// hold (NaN, infinite), which no length is.
std::optional<std::int64_t> firstElement(const MLMultiArray& array) {
    // An empty array counts as length 0 and not as an invalid one; only a value that is no whole
    // number makes the callers throw.
    if (array.count() < 1) return 0;
    switch (array.dataType()) {
        case MLMultiArrayDataType::int32:
            return static_cast<const std::int32_t*>(array.dataPointer())[0];
        case MLMultiArrayDataType::float32:
            return ModelOutputs::wholeNumber(static_cast<const float*>(array.dataPointer())[0]);
        default:
            return ModelOutputs::wholeNumber(array.value(std::int64_t{0}));
    }
}

// Gathers the features into a map in which a caller can replace one entry and wrap the result in a
// new provider, leaving the given provider as it was. Names without a value are left out.
std::map<std::string, MLFeatureValue> allFeatures(const MLFeatureProvider& provider) {
    std::map<std::string, MLFeatureValue> features;
    for (const auto& name : provider.featureNames()) {
        if (auto value = provider.featureValue(name)) features.emplace(name, *value);
    }
    return features;
}

const char* caseNameOf(AsrModelVersion version) {
    return AsrModelVersionInfo::caseName(version);
}

}  // namespace

// The order matters: executeMLInferenceWithTimings stops at the first policy whose result is
// credible, so single changes come before the combined ones. With five entries, a window that
// stays empty costs up to six inference passes.
const std::vector<InferenceLengthPolicy>& AsrManager::emptyDecodeRecoveryPolicies() {
    static const std::vector<InferenceLengthPolicy> policies{
        InferenceLengthPolicy::encoderFull,
        InferenceLengthPolicy::preprocessorFull,
        InferenceLengthPolicy::trimmedTail,
        InferenceLengthPolicy{InferenceLengthPolicy::encoderFull, InferenceLengthPolicy::trimmedTail},
        InferenceLengthPolicy{InferenceLengthPolicy::preprocessorFull, InferenceLengthPolicy::trimmedTail},
    };
    return policies;
}

// Copies the samples and, if allowed, pads them with zeros to a whole number of encoder frames,
// returning the new length beside them. With frames of 1280 samples, 20000 becomes 16 x 1280 =
// 20480. Audio that is already aligned, empty, or would grow past maxModelSamples comes back
// unpadded with its own count.
std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::span<const float> samples,
                                                                          bool allowAlignment) {
    std::vector<float> copy(samples.begin(), samples.end());
    const auto c = static_cast<std::int64_t>(copy.size());
    if (allowAlignment) {
        const std::int64_t d =
            (c + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame * samplesPerEncoderFrame;
        if (c < d && d <= maxModelSamples) {
            copy.resize(static_cast<std::size_t>(d), 0.0f);
            return {std::move(copy), d};
        }
    }
    return {std::move(copy), c};
}

// Tells whether an empty result is suspicious: at least 32000 samples (2 s at 16 kHz) whose root
// mean square is 0.003 or more. Only the real audio counts, so padding after actualLength neither
// lengthens the window nor lowers its level.
bool AsrManager::shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength) {
    const std::int64_t n = std::min(static_cast<std::int64_t>(samples.size()), actualLength);
    if (n < 32000) return false;
    double sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        // Squared in single precision and widened only for the sum. Squaring in double could tip a
        // window that lies right at the threshold.
        const float square = samples[static_cast<std::size_t>(k)] * samples[static_cast<std::size_t>(k)];
        sum += static_cast<double>(square);
    }
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

// A retry must give at least two tokens with a mean confidence of 0.7 or more, so that a changed
// length does not turn noise into a stray word. Confidences of 0.9 and 0.6 pass with 0.75, while
// 0.8 and 0.5 fail with 0.65. The check for an empty list also keeps the division from having a
// zero divisor.
bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (float confidence : hypothesis.tokenConfidences) sum += confidence;
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= 0.7f;
}

// Collects what the encoder declares as its inputs. The preprocessor's output comes first, and a
// name it lacks is taken from the preprocessor's own input. An input found in neither place
// throws, with both lists of names in the message.
std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(
    const platform::coreml::MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const MLFeatureProvider& originalInput) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    bool complete = true;
    for (const auto& [name, description] : inputs) {
        if (!preprocessorOutput->featureValue(name)) {
            complete = false;
            break;
        }
    }
    // The usual case passes the same provider on without building a map. It may hold more features
    // than the encoder asks for.
    if (complete) return preprocessorOutput;
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, description] : inputs) {
        if (auto value = preprocessorOutput->featureValue(name)) {
            features.emplace(name, *value);
        } else if (auto fallback = originalInput.featureValue(name)) {
            features.emplace(name, *fallback);
        } else {
            auto join = [](const std::set<std::string>& names) {
                std::string text;
                for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
                return text;
            };
            throw ASRError::processingFailed(
                "Missing required encoder input: " + name +
                ". Available inputs: " + join(preprocessorOutput->featureNames()) + ", " +
                "fallback inputs: " + join(originalInput.featureNames()));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Cuts the mel to its first k frames for an encoder function of that fixed size. A provider
// without a three-dimensional mel, or with one of exactly k frames, is returned as it is. This can
// only shorten: a mel with fewer than k frames throws. The mel_length feature is not touched.
std::shared_ptr<MLFeatureProvider> AsrManager::slicingMel(const std::shared_ptr<MLFeatureProvider>& provider,
                                                          std::int64_t k) {
    auto value = provider->featureValue("mel");
    auto mel = value ? value->multiArrayValue() : nullptr;
    if (!mel || mel->shape().size() != 3 || mel->shape()[2] == k) return provider;
    const auto& shape = mel->shape();
    // The copy below reads floats and walks a single batch entry, so another element type or batch
    // size must stop here.
    if (shape[0] != 1 || shape[2] < k || mel->dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Cannot slice mel " + ModelOutputs::shapeText(shape) + " of type " +
                                         std::to_string(static_cast<std::int64_t>(mel->dataType())) + " to " +
                                         std::to_string(k) + " frames");
    }
    const std::int64_t bins = shape[1];
    auto cut = MLMultiArray::create({1, bins, k}, MLMultiArrayDataType::float32);
    const auto& strides = mel->strides();
    const float* source = static_cast<const float*>(mel->dataPointer());
    float* destination = static_cast<float*>(cut->dataPointer());
    for (std::int64_t b = 0; b < bins; ++b) {
        // Strides count elements, since they are added to a float pointer. The source may have
        // gaps between its rows, so the step is strides[1] and not the number of frames; the rows
        // of the new array lie k apart.
        const float* row = source + b * strides[1];
        float* out = destination + b * k;
        // Whole rows can be copied at once only when neighbouring frames are adjacent in memory;
        // otherwise each value is picked by its stride.
        if (strides[2] == 1) {
            std::memcpy(out, row, static_cast<std::size_t>(k) * sizeof(float));
        } else {
            for (std::int64_t f = 0; f < k; ++f) out[f] = row[f * strides[2]];
        }
    }
    auto features = allFeatures(*provider);
    features["mel"] = MLFeatureValue(cut);
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Makes the encoder treat all frames of the mel as audio, including those beyond the real length.
// The length goes into a new array of the same shape and type, because the old one still belongs
// to the preprocessor's output. Without a three-dimensional mel or a length, the provider comes
// back unchanged.
std::shared_ptr<MLFeatureProvider> AsrManager::declaringFullMelLength(
    const std::shared_ptr<MLFeatureProvider>& provider) {
    auto melValue = provider->featureValue("mel");
    auto lengthValue = provider->featureValue("mel_length");
    auto mel = melValue ? melValue->multiArrayValue() : nullptr;
    auto length = lengthValue ? lengthValue->multiArrayValue() : nullptr;
    if (!mel || !length || mel->shape().size() != 3) return provider;
    auto declared = MLMultiArray::create(length->shape(), length->dataType());
    if (declared->count() > 0) declared->setValue(std::int64_t{0}, static_cast<double>(mel->shape()[2]));
    auto features = allFeatures(*provider);
    features["mel_length"] = MLFeatureValue(declared);
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Runs one attempt under one length policy. The policy changes the lengths that the models are
// told and, for trimmedTail, the samples too. decoderState is handed to the decoder by reference
// and advances with it, so a caller that may want to repeat the window must copy it first.
AsrManager::InferenceResult AsrManager::runInference(
    std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy,
    TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment, bool isLastChunk,
    std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
    std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const {
    // Models, vocabulary and punctuation ids all come from this one snapshot, so the whole attempt
    // works with a single model set. It also keeps alive the vocabulary that the decoder gets as a
    // raw pointer.
    const Installed installed = snapshot();
    const auto count = static_cast<std::int64_t>(samples.size());
    // The length of the real audio; samples may be longer when the caller has padded them.
    const std::int64_t a = originalLength.value_or(count);

    // The attempt's own copy: the caller's samples are never changed.
    std::vector<float> trimmed;
    std::span<const float> input = samples;
    std::int64_t d = a;
    std::int64_t trimmedLength = 0;
    const bool trimTail = lengthPolicy.contains(InferenceLengthPolicy::trimmedTail);
    if (trimTail) {
        // Drops the last 3200 samples (0.2 s), but keeps at least 32000, and rounds down to whole
        // encoder frames. With frames of 1280 samples, 38400 gives 35200 and then 27 x 1280 =
        // 34560, while 32000 stays 32000.
        trimmedLength =
            std::max<std::int64_t>(a - 3200, 32000) / samplesPerEncoderFrame * samplesPerEncoderFrame;
        if (trimmedLength < count) {
            trimmed.assign(samples.begin(), samples.end());
            const std::int64_t end = std::min(a, count);
            // The cut part is silenced and not removed, so the input keeps its size. The bound is
            // the smaller of both lengths, as the stated one may exceed the samples at hand.
            for (std::int64_t k = trimmedLength; k < end; ++k) trimmed[static_cast<std::size_t>(k)] = 0.0f;
            input = trimmed;
        }
        d = trimmedLength;
    }

    auto preprocessorInput =
        preparePreprocessorInput(input, lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull)
                                            ? std::nullopt
                                            : std::optional<std::int64_t>(d));
    auto signal = preprocessorInput->featureValue("audio_signal")->multiArrayValue();
    // Gives the audio array back to the shared cache on every way out, exceptions and cancellation
    // included. It holds on until the function ends because the encoder may still take inputs from
    // preprocessorInput.
    struct ReturnToCache {
        std::shared_ptr<MLMultiArray> array;
        ~ReturnToCache() { sharedMLArrayCache().returnArray(std::move(array)); }
    } returned{signal};

    const auto& models = installed.models;
    if (!models || !models->preprocessor) throw ASRError::notInitialized();
    platform::dispatch::checkCancellation(stop);
    auto preprocessorOutput = models->preprocessor->prediction(*preprocessorInput, predictionOptions_);

    // A set without a separate encoder must deliver the features "encoder" and "encoder_length"
    // from its preprocessor, since they are read from here below.
    std::shared_ptr<MLFeatureProvider> encoded = preprocessorOutput;
    if (models->encoder) {
        // Without a mel_length the largest value stands in, so no smaller ladder function is taken
        // for audio of unknown length and the full encoder runs.
        std::int64_t melLength = std::numeric_limits<std::int64_t>::max();
        if (auto value = preprocessorOutput->featureValue("mel_length"); value && value->multiArrayValue()) {
            const std::optional<std::int64_t> given = firstElement(*value->multiArrayValue());
            if (!given) throw ASRError::processingFailed("Invalid mel_length");
            melLength = *given;
        }
        const EncoderLadderFunction* chosen = nullptr;
        // The first function that is long enough wins, so the ladder has to be sorted by rising
        // melFrames for this to be the smallest fit. If none fits, the full encoder is used.
        for (const auto& function : models->encoderLadder) {
            if (function.melFrames >= melLength) {
                chosen = &function;
                break;
            }
        }
        const auto& encoder = chosen ? *chosen->model : *models->encoder;
        auto encoderInput = prepareEncoderInput(encoder, preprocessorOutput, *preprocessorInput);
        // No real audio is lost by the cut, because the chosen function has at least melLength
        // frames. It must come before the full length is declared, which would otherwise name the
        // uncut size.
        if (chosen) encoderInput = slicingMel(encoderInput, chosen->melFrames);
        if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull))
            encoderInput = declaringFullMelLength(encoderInput);
        platform::dispatch::checkCancellation(stop);
        encoded = encoder.prediction(*encoderInput, predictionOptions_);
    }
    auto encoderOutput = extractFeatureValue(*encoded, "encoder", "Invalid encoder output");
    auto encoderLength = extractFeatureValue(*encoded, "encoder_length", "Invalid encoder output length");
    const std::optional<std::int64_t> givenLength = firstElement(*encoderLength);
    // A length of NaN must end the window here. Read as zero, it would look like a window in which
    // nothing was said.
    if (!givenLength) throw ASRError::processingFailed("Invalid encoder output length");
    const std::int64_t encoderSequenceLength = *givenLength;

    std::int64_t frames;
    // The trimmed length goes before the caller's frame count, which still describes the untrimmed
    // audio. Without either, the real length is rounded up: 20000 samples at 1280 per frame are
    // 15.6, so 16 frames.
    if (trimTail) {
        frames = (trimmedLength + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame;
    } else if (actualAudioFrames) {
        frames = *actualAudioFrames;
    } else {
        frames = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(a) / static_cast<double>(samplesPerEncoderFrame)));
    }

    if (!models->decoder || !models->joint) throw ASRError::notInitialized();
    const AsrModelVersion version = models->version;
    ASRConfig adapted = config_;
    const std::int64_t blank = AsrModelVersionInfo::blankId(version);
    const std::int64_t hidden = AsrModelVersionInfo::encoderHiddenSize(version);
    // The loaded version decides the blank id and the encoder width, whatever the configuration
    // says. All other settings are passed on one by one, so a setting added to ASRConfig must be
    // added here too or it is lost in this copy.
    if (adapted.tdtConfig.blankId != blank || adapted.encoderHiddenSize != hidden) {
        TdtConfig tdt = adapted.tdtConfig;
        tdt.blankId = blank;
        adapted = ASRConfig(adapted.sampleRate, tdt, hidden, adapted.parallelChunkConcurrency,
                            adapted.streamingEnabled, adapted.streamingThreshold,
                            adapted.melChunkContextOverride, adapted.dualDecodeArbitration,
                            adapted.seamGapRepair, adapted.seamGapRepairMinGapSeconds,
                            adapted.seamTimingRealignment, adapted.resamplerQuality);
    }

    std::optional<Language> decoderLanguage;
    const AsrVocabulary* vocabulary = nullptr;
    std::optional<bool> flush = flushPendingTokens;
    // Only this family gets the language and the vocabulary, which script filtering needs. For the
    // others both stay empty, and a hint is merely logged.
    if (AsrModelVersionInfo::isV3Family(version)) {
        decoderLanguage = language;
        vocabulary = installed.vocabulary.get();
    } else if (version == AsrModelVersion::tdtJa) {
        if (language) {
            logger_.debug(
                "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                "only; "
                "Japanese output is always kept.");
        }
    } else {
        // The remaining versions run through the same TdtDecoderV3 below, but with an adapted
        // configuration and without the caller's flush choice. tdtJa skips this step and keeps
        // both as given.
        adapted = TdtDecoderV2::adaptConfigForV2(adapted);
        flush.reset();
        if (language) {
            logger_.debug(
                std::string("Ignoring `language` hint: script filtering requires the v3 joint decoder; "
                            "loaded model is ") +
                caseNameOf(version) + ".");
        }
    }

    TdtDecoderV3 decoder(std::move(adapted));
    decoder.modelInference.predictionOptions = AsrModels::optimizedPredictionOptions();
    TdtHypothesis hypothesis = decoder.decodeWithTimings(
        encoderOutput, encoderSequenceLength, frames, *models->decoder, *models->joint, decoderState,
        contextFrameAdjustment, isLastChunk, flush, globalFrameOffset, decoderLanguage, vocabulary,
        &installed.punctuationTokenIds, emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    return {std::move(hypothesis), encoderSequenceLength};
}

// Runs the window once as it is and, only if a v3-family model returns nothing for a long and loud
// enough window, again under each recovery policy in turn. An exception in any attempt ends the
// whole call.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
    std::int64_t contextFrameAdjustment, bool isLastChunk, std::optional<bool> flushPendingTokens,
    std::int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<std::int64_t> emitTokensAfterGlobalFrame,
    std::optional<std::int64_t> initialTimeIndexOverride, std::stop_token stop) const {
    const std::int64_t actualLength = originalLength.value_or(static_cast<std::int64_t>(samples.size()));
    const auto version = modelVersion();
    std::optional<TdtDecoderState> snapshotState;
    // The copy must be taken before the first attempt, which already changes decoderState. Its
    // presence also marks the window as one that may be retried.
    if (version && AsrModelVersionInfo::isV3Family(*version) &&
        shouldRecoverEmptyDecode(samples, actualLength))
        snapshotState = TdtDecoderState::from(decoderState);

    InferenceResult first =
        runInference(samples, originalLength, actualAudioFrames, InferenceLengthPolicy(), decoderState,
                     contextFrameAdjustment, isLastChunk, flushPendingTokens, globalFrameOffset, language,
                     emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    // Suppressed tokens mean that the decoder did find something and held it back, so such a
    // window does not count as empty.
    if (!snapshotState || !first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty())
        return first;

    for (const auto& policy : emptyDecodeRecoveryPolicies()) {
        // Each retry starts from the state before the window, so nothing a rejected attempt left
        // behind reaches the next one.
        TdtDecoderState retryState = TdtDecoderState::from(*snapshotState);
        InferenceResult retry =
            runInference(samples, originalLength, actualAudioFrames, policy, retryState,
                         contextFrameAdjustment, isLastChunk, flushPendingTokens, globalFrameOffset, language,
                         emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
        if (!recoveryIsCredible(retry.hypothesis)) continue;
        logger_.info("Empty decode of " + fixedDecimal(static_cast<double>(actualLength) / 16000.0, 1) +
                     " s of speech recovered with the " + policy.description() +
                     " length policy: " + std::to_string(retry.hypothesis.ySequence.size()) + " tokens");
        // The caller's state moves on only with the accepted retry, so the following window
        // continues from the tokens that are really returned.
        decoderState = retryState;
        return retry;
    }
    // No policy gave a credible result: the empty one stands, and decoderState is as the first
    // attempt left it.
    return first;
}

}  // namespace aurelon
