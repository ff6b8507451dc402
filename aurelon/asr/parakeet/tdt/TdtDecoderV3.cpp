/*
 * Turns the encoder frames of one window into tokens with global timestamps, durations and scores.
 * decodeWithTimings picks a start frame from the state, takes joint-network decisions until the
 * frames or the token cap run out, optionally flushes pending tokens, and writes the last token
 * and time jump back to the state. The prediction network runs only after a token or when no
 * cached output exists, so a further blank costs just one joint call.
 */
#include "aurelon/asr/parakeet/tdt/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ANEMemoryUtils.h"
#include "aurelon/shared/MLMultiArrayExtensions.h"
#include "aurelon/shared/TokenLanguageFilter.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

using platform::coreml::MLFeatureProvider;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // "▁"

// Keeps scores within 0 to 1 and turns NaN and infinity into 0, because emit adds each score to a
// running total that one NaN would spoil.
float clampedScore(float probability) {
    if (!std::isfinite(probability)) return 0;
    const float score = std::min(probability, 1.0f);
    return score < 0 ? 0 : score;
}

std::shared_ptr<MLMultiArray> decoderOutput(const MLFeatureProvider& output) {
    auto value = output.featureValue("decoder");
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
    return value->multiArrayValue();
}

bool startsWord(const std::string& piece) {
    return piece.compare(0, kWordBoundary.size(), kWordBoundary) == 0 || (!piece.empty() && piece.front() == ' ');
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger("TDT"), config(std::move(config)) {}

const std::set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                   5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                   4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                   547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

const std::set<int>& TdtDecoderV3::defaultPunctuationTokenIds() {
    static const std::set<int> ids{7883, 7956, 8020};
    return ids;
}

// Changes label and score together or not at all: without an acceptable candidate both keep their
// values. Ids beyond the shorter list have no partner and cannot be chosen.
void TdtDecoderV3::applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                         const std::vector<float>& topKLogits, const AsrVocabulary& vocabulary,
                                         std::int64_t blankId) {
    const auto& blocklist = englishBlocklistIds();
    if (label == blankId || !blocklist.count(static_cast<int>(label))) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t id = topKIds[k];
        if (id == blankId || blocklist.count(static_cast<int>(id))) continue;
        auto piece = vocabulary.find(static_cast<int>(id));
        if (piece == vocabulary.end()) continue;
        if (!TokenLanguageFilter::matches(piece->second, Script::latin)) continue;
        if (!best || topKLogits[k] > topKLogits[*best]) best = k;
    }
    if (!best) return;
    // The share is taken over every logit the model returned, not only the paired ones.
    const float m = *std::max_element(topKLogits.begin(), topKLogits.end());
    // Subtracting the largest logit keeps exp from overflowing and leaves the shares unchanged.
    // With logits 2, 1, 0 and the second chosen, the sum is 1 + 0.368 + 0.135 = 1.503 and the
    // score 0.368 / 1.503, about 0.245.
    float sum = 0;
    for (float logit : topKLogits) sum += std::exp(logit - m);
    label = topKIds[*best];
    score = sum > 0 ? std::exp(topKLogits[*best] - m) / sum : 0.0f;
}

// Punctuation is tested first, so it passes even without a vocabulary. A token whose piece cannot
// be looked up is refused, as nothing shows that it continues a word.
bool TdtDecoderV3::interiorFlushKeeps(std::int64_t token, const AsrVocabulary* vocabulary,
                                      const std::set<int>* punctuationTokenIds) {
    if (punctuationTokenIds && punctuationTokenIds->count(static_cast<int>(token))) return true;
    if (!vocabulary || vocabulary->empty()) return false;
    auto piece = vocabulary->find(static_cast<int>(token));
    if (piece == vocabulary->end()) return false;
    return !startsWord(piece->second);
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(
    const std::shared_ptr<MLMultiArray>& encoderOutput, std::int64_t encoderSequenceLength,
    std::int64_t actualAudioFrames, const platform::coreml::MLModel& decoderModel,
    const platform::coreml::MLModel& jointModel, TdtDecoderState& state, std::int64_t contextFrameAdjustment,
    bool isLastChunk, std::optional<bool> flushPendingTokens, std::int64_t globalFrameOffset,
    std::optional<Language> language, const AsrVocabulary* vocabulary, const std::set<int>* punctuationTokenIds,
    std::optional<std::int64_t> emitTokensAfterGlobalFrame, std::optional<std::int64_t> initialTimeIndexOverride,
    std::stop_token stop) {
    TdtHypothesis hypothesis;
    if (encoderSequenceLength < 2) {
        hypothesis.decState = state;
        return hypothesis;
    }
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);
    const TdtConfig& tdt = config.tdtConfig;
    const std::int64_t blank = tdt.blankId;

    // An override wins and ignores the time jump. Without a jump, decoding starts at the context
    // adjustment; with one, at their sum, so 3 and 5 give frame 8, while -1 and 0 are raised to
    // frame 0. A jump of 0 with no adjustment starts at frame 25.
    std::int64_t t;
    if (initialTimeIndexOverride) {
        t = *initialTimeIndexOverride;
    } else if (!state.timeJump) {
        t = contextFrameAdjustment;
    } else if (*state.timeJump == 0 && contextFrameAdjustment == 0) {
        t = 25;
    } else {
        t = std::max<std::int64_t>(*state.timeJump + contextFrameAdjustment, 0);
    }
    const std::int64_t F = std::min(actualAudioFrames, encoderSequenceLength);
    const std::int64_t last = F - 1;
    if (t >= F) {
        hypothesis.decState = state;
        return hypothesis;
    }
    // t is the position in time and may run past the window; cur is the same position capped at
    // the last usable frame, the one the joint network reads. The two must move together.
    std::int64_t cur = std::min(last, t);

    // The working set of the whole call; the steps below only overwrite it.
    auto targets = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    auto targetLength = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(targetLength->dataPointer())[0] = 1;
    auto encoderStep =
        ANEMemoryUtils::createAlignedArray({1, config.encoderHiddenSize, 1}, MLMultiArrayDataType::float32, true);
    auto decoderStep = ANEMemoryUtils::createAlignedArray({1, TdtModelInference::decoderWidth, 1},
                                                          MLMultiArrayDataType::float32, true);
    // The provider is built once around these two arrays. prepareDecoderStep and jointAt refill
    // them in place, so neither may be replaced during the call.
    const ReusableJointInputProvider jointInput(encoderStep, decoderStep);
    float* encoderDest = static_cast<float*>(encoderStep->dataPointer());
    const std::int64_t encoderDestStride = encoderStep->strides()[1];
    auto tokenIdBacking = MLMultiArray::create({1, 1, 1}, MLMultiArrayDataType::int32);
    auto tokenProbBacking = MLMultiArray::create({1, 1, 1}, MLMultiArrayDataType::float32);
    auto durationBacking = MLMultiArray::create({1, 1, 1}, MLMultiArrayDataType::int32);
    const auto topKBackings = TdtModelInference::topKOutputBackings(jointModel);
    const bool needsTopK = language.has_value();

    auto jointAt = [&](std::int64_t frame) {
        return modelInference.runJointPrepared(frames, frame, jointModel, encoderDest, encoderDestStride, jointInput,
                                               tokenIdBacking, tokenProbBacking, durationBacking, topKBackings,
                                               needsTopK);
    };
    // Without a cached output, as after a flush or a sentence end in the previous window, the
    // network runs for the last label, or for the blank if there is none.
    auto prepareDecoderStep = [&](const std::optional<std::int64_t>& label) {
        std::shared_ptr<MLMultiArray> projection = state.predictorOutput;
        if (!projection) {
            auto output = modelInference.runDecoderStep(label.value_or(blank), state, decoderModel, targets,
                                                        targetLength);
            projection = decoderOutput(*output);
        }
        TdtModelInference::normalizeDecoderProjection(*projection, decoderStep);
    };
    // Without a hint, top-K data or a vocabulary the network's label stands. The script filter
    // runs first and the French blocklist then judges the label that results, so the order
    // matters. Only label and score change; the duration stays that of the original decision.
    auto applyLabelRules = [&](const TdtJointDecision& decision, std::int64_t& label, float& score) {
        if (!language || !decision.topKIds || !decision.topKLogits || !vocabulary) return;
        if (label != blank && !decision.topKIds->empty()) {
            auto piece = vocabulary->find(static_cast<int>(label));
            if (piece != vocabulary->end() && !TokenLanguageFilter::matches(piece->second, *language)) {
                std::vector<int> ids(decision.topKIds->begin(), decision.topKIds->end());
                auto candidate = TokenLanguageFilter::filterTopK(ids, *decision.topKLogits, *vocabulary, *language);
                if (candidate) {
                    label = candidate->tokenId;
                    score = clampedScore(candidate->probability);
                }
            }
        }
        if (*language == Language::french)
            applyEnglishBlocklist(label, score, *decision.topKIds, *decision.topKLogits, *vocabulary, blank);
    };
    // With an offset of 200 and a limit of 210, a token at frame 7 gets global frame 207 and is
    // suppressed, while one at frame 10 is kept. lastToken is set in both cases, so it agrees with
    // what the prediction network is fed.
    auto emit = [&](std::int64_t label, float score, std::int64_t frame, std::int64_t duration) {
        const std::int64_t g = globalFrameOffset + frame;
        if (!emitTokensAfterGlobalFrame || g >= *emitTokensAfterGlobalFrame) {
            hypothesis.ySequence.push_back(static_cast<int>(label));
            hypothesis.score += score;
            hypothesis.timestamps.push_back(static_cast<int>(g));
            hypothesis.tokenConfidences.push_back(score);
            hypothesis.tokenDurations.push_back(static_cast<int>(duration));
        } else {
            // Held back, yet still fed to the prediction network below.
            hypothesis.suppressedTokens.push_back(static_cast<int>(label));
            hypothesis.suppressedTimestamps.push_back(static_cast<int>(g));
        }
        hypothesis.lastToken = static_cast<int>(label);
    };
    auto feed = [&](std::int64_t label) {
        auto output = modelInference.runDecoderStep(label, state, decoderModel, targets, targetLength);
        state.predictorOutput = decoderOutput(*output);
    };

    // A fresh state starts from zeros and the prediction network's answer to the blank.
    if (!state.lastToken && !state.predictorOutput) {
        resetData(*state.hiddenState, 0);
        resetData(*state.cellState, 0);
        feed(blank);
    }
    std::optional<std::int64_t> currentLabel = state.lastToken;
    std::int64_t symbolsAtFrame = 0;
    std::int64_t lastEmissionFrame = -1;
    std::int64_t tokenCount = 0;
    std::optional<std::int64_t> cappedNext;

    while (t < F) {
        platform::dispatch::checkCancellation(stop);
        prepareDecoderStep(currentLabel);
        TdtJointDecision decision = jointAt(cur);
        std::int64_t label = decision.token;
        float score = clampedScore(decision.probability);
        applyLabelRules(decision, label, score);
        std::int64_t d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
        // A second token at the same frame must move on, or the loop would stall there.
        if (label != blank && d == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) d = 1;
        // A blank moves at least one frame, or the loop would never end; a token may stay. Two
        // tokens with duration 0 at frame 40 leave t at 40 after the first and at 41 after the
        // second, whose duration was raised to 1.
        std::int64_t advance = label != blank ? d : (d > 1 ? d : 1);
        std::int64_t next = t + advance;
        cur = std::min(last, next);

        // Blanks reuse the prepared decoder step: only the encoder frame changes.
        while (label == blank && next < F) {
            t = next;
            platform::dispatch::checkCancellation(stop);
            decision = jointAt(cur);
            label = decision.token;
            score = clampedScore(decision.probability);
            applyLabelRules(decision, label, score);
            d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            advance = label != blank ? d : (d > 1 ? d : 1);
            next = t + advance;
            cur = std::min(last, next);
        }
        // A token whose jump reaches the end is neither emitted nor fed: with F at 100, one at
        // frame 98 with duration 2 lands on 100 and only moves t. A flush then goes on from the
        // same decoder step.
        if (next >= F || label == blank) {
            t = next;
            continue;
        }
        // With a cap of 150 the 151st token is not emitted, but its landing frame is kept for the
        // time jump. Suppressed tokens count towards the cap too.
        if (++tokenCount > tdt.maxTokensPerChunk) {
            cappedNext = next;
            break;
        }
        emit(label, score, t, advance);
        currentLabel = label;
        feed(label);

        // The first token at a frame sets the count to 1 and a later one raises it. Control
        // reaches the forced step below once the count equals maxSymbolsPerStep, or at once if
        // that is 1.
        if (t == lastEmissionFrame) {
            ++symbolsAtFrame;
            if (symbolsAtFrame < tdt.maxSymbolsPerStep) {
                t = next;
                continue;
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmissionFrame = t;
            t = next;
            continue;
        }
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
        // One frame beyond the token's own landing, capped at the last frame: a landing on 41 goes
        // on at 42.
        const std::int64_t forced = std::min(last, next + 1);
        // Only a token that stays at the last frame is forced back onto that frame: read again, it
        // would give the same token until the window's token cap. Nothing is left to read there.
        if (forced == t) break;
        t = forced;
        cur = t;
    }
    const std::int64_t finalIndex = cappedNext.value_or(t);

    const bool flush = flushPendingTokens.value_or(isLastChunk);
    if (flush) {
        std::int64_t u = finalIndex;
        std::int64_t blanks = 0;
        const std::int64_t V = frames.count;
        for (std::int64_t k = 0; k < tdt.maxSymbolsPerStep && blanks < tdt.consecutiveBlankLimit; ++k) {
            platform::dispatch::checkCancellation(stop);
            prepareDecoderStep(currentLabel);
            // Three frames take turns: with F at 100, 120 frames in the view and u at 100, the
            // tries read frames 100, 99 and 98. The cap at V - 1 keeps reads inside the view, and
            // the floor of 0 covers an F of 1.
            const std::int64_t candidates[3] = {std::min(V - 1, u), std::min(V - 1, last),
                                                std::min(V - 1, std::max<std::int64_t>(0, F - 2))};
            const TdtJointDecision decision = jointAt(candidates[k % 3]);
            const std::int64_t label = decision.token;
            const float score = clampedScore(decision.probability);
            const std::int64_t d = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (label == blank) {
                ++blanks;
            } else {
                // The break comes before emit and feed, so a refused token leaves no trace in the
                // hypothesis or in lastToken.
                if (!isLastChunk && !interiorFlushKeeps(label, vocabulary, punctuationTokenIds)) break;
                // u may stand at or past F, so the timestamp is held at the last frame.
                emit(label, score, std::min(last, u), d);
                feed(label);
                blanks = 0;
                currentLabel = label;
            }
            u = std::min(F, u + std::max<std::int64_t>(1, d));
        }
        state.predictorOutput = nullptr;
    }

    if (hypothesis.lastToken) state.lastToken = *hypothesis.lastToken;
    // A null set falls back to the defaults here only; interiorFlushKeeps receives the null itself
    // and then counts no id as punctuation.
    const std::set<int>& punctuation = punctuationTokenIds ? *punctuationTokenIds : defaultPunctuationTokenIds();
    // The prediction network restarts cleanly after a sentence end.
    if (state.lastToken && punctuation.count(static_cast<int>(*state.lastToken))) state.predictorOutput = nullptr;
    if (isLastChunk) {
        state.timeJump.reset();
    } else {
        // A landing at 103 with F at 100 stores 3, and a stop on frame 99 stores -1. The position
        // reached by the flush does not count, because finalIndex was fixed before it.
        state.timeJump = finalIndex - F;
    }
    hypothesis.decState = state;
    return hypothesis;
}

}  // namespace aurelon
