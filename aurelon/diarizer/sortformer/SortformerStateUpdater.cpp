/*
 * Advances the streaming memory by one model step and returns the probabilities that step settles.
 * streamingUpdate drives the rest: it checks the sizes, cuts the chunk's predictions, appends the
 * core to the FIFO and, when the FIFO overflows, pops its oldest frames into the speaker cache.
 * Popped frames feed the silence mean first, because compression may fill cache rows with that
 * mean. Compression then runs as a chain: score, disable, boost, select the top k, rebuild. Frame
 * counts and value counts are kept apart throughout, so an offset is a frame number times the
 * speakers or the embedding dimensions per frame.
 */
#include "aurelon/diarizer/sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "aurelon/diarizer/sortformer/SortformerError.h"

namespace aurelon {

namespace {

// Marks a score that must not be selected. Adding a finite boost leaves it at -infinity, so an
// excluded frame cannot come back later in the chain.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float kPositiveInfinity = std::numeric_limits<float>::infinity();

// A score that takes part in a selection: NaN ranks with -infinity, below every number.
float ranked(float score) {
    // A raw NaN would break the strict ordering that the partial sorts require, since it compares
    // false with everything.
    return std::isnan(score) ? kNegativeInfinity : score;
}

std::size_t at(std::int64_t index) {
    return static_cast<std::size_t>(index);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    // Both lengths are read before the FIFO grows, because the offsets into preds follow the
    // layout the model was given: L cache frames, F FIFO frames, then the chunk.
    const std::int64_t L = state.spkcacheLength;
    const std::int64_t F = state.fifoLength;
    const auto available = static_cast<std::int64_t>(preds.size());

    // The model predicted the FIFO frames again with this chunk's context: keep the newer view.
    if (F > 0) {
        if (available < S * (L + F)) {
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for FIFO in streaming update: " + std::to_string(S * (L + F)) +
                " > " + std::to_string(available));
        }
        state.fifoPreds.emplace(preds.begin() + S * L, preds.begin() + S * (L + F));
    }

    const auto chunkValues = static_cast<std::int64_t>(chunk.size());
    const std::int64_t T = D > 0 ? chunkValues / D : 0;
    // With 14 frames and contexts of 1 and 7 the core is 6. A core of zero is accepted and adds no
    // frames.
    const std::int64_t core = T - leftContext - rightContext;
    if (chunkValues < (T - rightContext) * D) {
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " + std::to_string((T - rightContext) * D) +
            " > " + std::to_string(chunkValues));
    }
    if (core < 0) {
        // Fewer frames than the two contexts leave no core to take: refused like a short chunk.
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       std::to_string((leftContext + rightContext) * D) +
                                                       " > " + std::to_string(chunkValues));
    }

    // A, B and E bound the core and the right context inside preds. With S = 4, L = 0, F = 12, a
    // left context of 1, a core of 6 and T = 14 they are 52, 76 and 104. The left context's
    // predictions lie before A and are not returned.
    const std::int64_t A = S * (L + F + leftContext);
    const std::int64_t B = S * (L + F + leftContext + core);
    const std::int64_t E = S * (L + F + T);
    // For non-negative contexts E is the largest offset, so this one test covers both slices
    // below; the inner test only chooses which shortage to report.
    if (available < E) {
        if (available >= B) {
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " + std::to_string(E) +
                " > " + std::to_string(available));
        }
        throw SortformerError::insufficientPredsLength(
            "Not enough predictions for chunk in streaming update: " + std::to_string(B) + " > " +
            std::to_string(available));
    }

    StreamingUpdateResult result;
    result.numSpeakers = S;
    result.confirmed.assign(preds.begin() + A, preds.begin() + B);
    result.tentative.assign(preds.begin() + B, preds.begin() + E);

    // The core frames join the FIFO with their final probabilities.
    state.fifo.insert(state.fifo.end(), chunk.begin() + leftContext * D,
                      chunk.begin() + (leftContext + core) * D);
    state.fifoLength += core;
    // With an empty FIFO the refresh above is skipped, so on a first step there may be no
    // probabilities to extend. Either way the rows must stay in step with the frames in the FIFO.
    if (state.fifoPreds) {
        state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
    } else {
        state.fifoPreds = result.confirmed;
    }

    if (state.fifoLength > config_.fifoLen) {
        // Pops at least the update period, more if the overflow is larger, and never more than the
        // FIFO holds. With 42 frames, a capacity of 40 and a period of 31, max(31, 2) = 31 frames
        // leave and 11 stay. Popping in large batches makes the costly compression rarer.
        const std::int64_t P = std::min(
            state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        // The clamps keep the spans and the erases inside the stored values if an array is shorter
        // than its frame count says.
        const std::int64_t poppedEmbeddingValues =
            std::min(P * D, static_cast<std::int64_t>(state.fifo.size()));
        const std::int64_t poppedPredValues =
            std::min(P * S, static_cast<std::int64_t>(state.fifoPreds->size()));
        // These spans look directly into the FIFO's storage, so everything that reads them has to
        // run before the erases below.
        const std::span<const float> poppedEmbeddings(state.fifo.data(), at(poppedEmbeddingValues));
        const std::span<const float> poppedPreds(state.fifoPreds->data(), at(poppedPredValues));

        updateSilenceProfile(state, poppedEmbeddings, poppedPreds, P);

        // Into the cache, then out of the FIFO.
        state.spkcache.insert(state.spkcache.end(), poppedEmbeddings.begin(), poppedEmbeddings.end());
        state.spkcacheLength += P;
        // Cache probabilities are first needed when the cache overflows, so they are created here.
        // L is still the length before the pop: 186 cache rows from the model plus 31 popped rows
        // match the new length of 217. From then on they are extended by each pop and not read
        // from the model again.
        if (state.spkcacheLength > config_.spkcacheLen && !state.spkcachePreds) {
            // The cache frames' probabilities as the model sees them now, then the popped frames'.
            std::vector<float> cachePreds(preds.begin(), preds.begin() + S * L);
            cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
            state.spkcachePreds = std::move(cachePreds);
        } else if (state.spkcachePreds) {
            state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        }
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + poppedEmbeddingValues);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + poppedPredValues);
        state.fifoLength -= P;

        // Runs last, when the cache embeddings, their probabilities and the length all include the
        // popped frames.
        if (state.spkcacheLength > config_.spkcacheLen) compressSpkcache(state);
    }
    return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  std::span<const float> embs, std::span<const float> preds,
                                                  std::int64_t frameCount) const {
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    if (state.meanSilenceEmbedding.size() < at(D)) state.meanSilenceEmbedding.resize(at(D), 0.0f);
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        for (std::int64_t s = 0; s < S; ++s) {
            const std::int64_t index = i * S + s;
            if (index < static_cast<std::int64_t>(preds.size())) sum += preds[at(index)];
        }
        // Written as a negation so that a NaN sum also counts as not silent. A sum equal to the
        // threshold is not silent either.
        if (!(sum < config_.silenceThreshold)) continue;
        // The count before this frame weights the old mean, so it is raised only after all
        // dimensions are done. A mean of 2 over one frame and a new value of 4 give (2 x 1 + 4) /
        // 2 = 3.
        const auto n = static_cast<float>(state.silenceFrameCount);
        for (std::int64_t j = 0; j < D; ++j) {
            const std::int64_t index = i * D + j;
            if (index >= static_cast<std::int64_t>(embs.size())) break;
            float& mean = state.meanSilenceEmbedding[at(j)];
            mean = (mean * n + embs[at(index)]) / (n + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
    const std::int64_t S = config_.numSpeakers;
    const float theta = config_.predScoreThreshold;
    const float ln2 = std::log(2.0f);
    // Frames that preds does not cover keep -infinity and so cannot be selected.
    std::vector<float> scores(at(std::max<std::int64_t>(0, frameCount * S)), kNegativeInfinity);
    const std::int64_t frames = S > 0 ? std::min(frameCount, static_cast<std::int64_t>(preds.size()) / S) : 0;
    std::vector<float> log1m(at(S));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float* row = preds.data() + i * S;
        float sumLog1m = 0.0f;
        for (std::int64_t s = 0; s < S; ++s) {
            // A NaN probability stays NaN through the clip and the logarithms.
            log1m[at(s)] = std::log(1.0f - std::clamp(row[s], 0.0f, 1.0f - theta));
            // The sum needs the whole row, hence two passes; subtracting the speaker's own term
            // later leaves only the others. One NaN turns the scores of the whole frame into NaN.
            sumLog1m += log1m[at(s)];
        }
        for (std::int64_t s = 0; s < S; ++s)
            scores[at(i * S + s)] = std::log(std::max(row[s], theta)) - log1m[at(s)] + ln2 + sumLog1m;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds,
                                                            std::vector<float> scores,
                                                            std::int64_t frameCount,
                                                            std::int64_t minPosScores) const {
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t frames = std::min({frameCount, S > 0 ? static_cast<std::int64_t>(preds.size()) / S : 0,
                                          S > 0 ? static_cast<std::int64_t>(scores.size()) / S : 0});
    // Counting has to finish before the next loop, which overwrites the scores it depends on. With
    // two positive scores, a minimum of 2 drops the speaker's non-positive ones, while a minimum
    // of 3 keeps them so that a speaker with little clear speech still has candidates.
    std::vector<std::int64_t> positive(at(std::max<std::int64_t>(S, 0)), 0);
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::int64_t s = 0; s < S; ++s)
            if (preds[at(i * S + s)] > 0.5f && scores[at(i * S + s)] > 0.0f) ++positive[at(s)];
    for (std::int64_t i = 0; i < frames; ++i) {
        for (std::int64_t s = 0; s < S; ++s) {
            float& score = scores[at(i * S + s)];
            if (preds[at(i * S + s)] <= 0.5f) {
                score = kNegativeInfinity;
            } else if (score <= 0.0f && positive[at(s)] >= minPosScores) {
                score = kNegativeInfinity;
            }
        }
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::boostTopKScores(std::vector<float> scores, std::int64_t frameCount,
                                                           std::int64_t k, float scaleFactor) const {
    const std::int64_t S = config_.numSpeakers;
    if (S <= 0 || k <= 0) return scores;
    const std::int64_t frames = std::min(frameCount, static_cast<std::int64_t>(scores.size()) / S);
    std::vector<std::int64_t> candidates;
    candidates.reserve(at(frames));
    for (std::int64_t s = 0; s < S; ++s) {
        candidates.clear();
        // Leaving out NaN here is what lets the comparison below use the raw scores.
        for (std::int64_t i = 0; i < frames; ++i)
            if (ranked(scores[at(i * S + s)]) != kNegativeInfinity) candidates.push_back(i);
        // Limits the sort and the boost to the candidates that exist when a speaker has fewer than
        // k.
        const auto chosen = std::min(static_cast<std::int64_t>(candidates.size()), k);
        // Best score first; of equal scores the earlier frame.
        std::partial_sort(candidates.begin(), candidates.begin() + chosen, candidates.end(),
                          [&](std::int64_t a, std::int64_t b) {
                              const float x = scores[at(a * S + s)], y = scores[at(b * S + s)];
                              return x > y || (x == y && a < b);
                          });
        for (std::int64_t r = 0; r < chosen; ++r) scores[at(candidates[at(r)] * S + s)] += scaleFactor;
    }
    return scores;
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const {
    if (k < 1) return {};
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t M = frameCount;
    const std::int64_t pairs = std::max<std::int64_t>(0, M * S);
    // Fewer than k pairs may exist; the result still has k entries, and the remainder is filled as
    // disabled.
    const std::int64_t kk = std::min(pairs, k);

    // Flat index s x M + i names frame i of speaker s (speaker-major order).
    const auto value = [&](std::int64_t flat) {
        const std::int64_t s = flat / M, i = flat % M;
        const std::int64_t index = i * S + s;
        return index < static_cast<std::int64_t>(scores.size()) ? ranked(scores[at(index)])
                                                                : kNegativeInfinity;
    };
    std::vector<std::pair<float, std::int64_t>> ordered;
    ordered.reserve(at(pairs));
    for (std::int64_t flat = 0; flat < pairs; ++flat) ordered.emplace_back(value(flat), flat);
    std::partial_sort(ordered.begin(), ordered.begin() + kk, ordered.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    });

    // maxIndex stands for "no pair". It has to be larger than every real flat index, so that the
    // sort below moves these entries to the end.
    std::vector<std::int64_t> entries(at(k), config_.maxIndex);
    for (std::int64_t r = 0; r < kk; ++r)
        entries[at(r)] = ordered[at(r)].first == kNegativeInfinity ? config_.maxIndex : ordered[at(r)].second;
    // Returns from score order to speaker blocks with frames in ascending order. This must happen
    // before the modulo below, which discards the speaker.
    std::sort(entries.begin(), entries.end());

    std::vector<bool> disabled(at(k), false);
    for (std::int64_t r = 0; r < k; ++r) {
        std::int64_t& entry = entries[at(r)];
        if (entry == config_.maxIndex) {
            disabled[at(r)] = true;
        } else {
            // With M = 5 and two silence slots, flat indices 1, 13 and 17 become frames 1, 3 and
            // 2; frame 3 is at or beyond 5 - 2 and is disabled.
            entry = M > 0 ? entry % M : 0;
            // The silence slots close each speaker's block.
            if (entry >= M - config_.spkcacheSilFramesPerSpk) disabled[at(r)] = true;
        }
        // Zero is also a real frame number, so a caller must look at the disabled flag before
        // using the index.
        if (disabled[at(r)]) entry = 0;
    }
    return {std::move(entries), std::move(disabled)};
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t D = config_.preEncoderDims;
    const std::int64_t C = config_.spkcacheLen;
    const std::int64_t Z = config_.spkcacheSilFramesPerSpk;
    const std::int64_t N = state.spkcacheLength;
    // R refers to the probabilities inside the state, so they may be replaced only after the last
    // read at the end.
    const std::vector<float>& R = *state.spkcachePreds;

    // Each speaker's even share of the capacity, less its silence rows. For C = 16, S = 4 and Z =
    // 1 it is 3, and rates of 0.75, 1.5 and 0.5 truncate to 2, 4 and 1 frames.
    const std::int64_t perSpk = S > 0 ? C / S - Z : 0;
    const auto share = [&](float rate) {
        return static_cast<std::int64_t>(static_cast<float>(perSpk) * rate);
    };
    const std::int64_t strongK = share(config_.strongBoostRate);
    const std::int64_t weakK = share(config_.weakBoostRate);
    const std::int64_t minPos = share(config_.minPosScoresRate);

    std::vector<float> scores = getLogPredScores(R, N);
    scores = disableLowScores(R, std::move(scores), N, minPos);
    // The newest frames, beyond the capacity, get a small advantage.
    for (std::int64_t i = C; i < N; ++i)
        for (std::int64_t s = 0; s < S; ++s) scores[at(i * S + s)] += config_.scoresBoostLatest;
    if (S > 0 && N > 0) {
        // The strong boost goes first and the weak one ranks the raised scores, so a speaker's top
        // frames can collect both. Boosting per speaker keeps one with many good frames from
        // easily crowding out the others.
        if (strongK > 0)
            scores = boostTopKScores(std::move(scores), N, std::min(N, strongK), 2.0f * std::log(2.0f));
        if (weakK > 0) scores = boostTopKScores(std::move(scores), N, std::min(N, weakK), std::log(2.0f));
    }
    // Silence slots, certain to be chosen: they end every speaker's block.
    scores.resize(at((N + std::max<std::int64_t>(Z, 0)) * S), kPositiveInfinity);

    // Asking for exactly C entries fixes the new cache size. The silence slots take Z x S of them,
    // so 4 of 16 in the example above leaves 12 for real frames.
    const auto [indices, disabled] = getTopKIndices(scores, N + std::max<std::int64_t>(Z, 0), C);

    // Built beside the old cache because the rows are copied out of it. Rows that receive nothing
    // stay zero.
    std::vector<float> cache(at(C * D), 0.0f);
    std::vector<float> cachePreds(at(C * S), 0.0f);
    const bool haveSilence = state.meanSilenceEmbedding.size() >= at(D);
    for (std::int64_t j = 0; j < C && j < static_cast<std::int64_t>(indices.size()); ++j) {
        float* row = cache.data() + j * D;
        // Covers the silence slots and also places for which no usable frame was left. Their
        // probabilities stay zero, so a later compression will not score them as speech.
        if (disabled[at(j)]) {
            if (haveSilence) std::copy_n(state.meanSilenceEmbedding.begin(), D, row);
            continue;
        }
        // A frame chosen for two speakers appears once in each block, so the cache can hold
        // duplicates.
        const std::int64_t f = indices[at(j)];
        if ((f + 1) * D <= static_cast<std::int64_t>(state.spkcache.size()))
            std::copy_n(state.spkcache.begin() + f * D, D, row);
        if ((f + 1) * S <= static_cast<std::int64_t>(R.size()))
            std::copy_n(R.begin() + f * S, S, cachePreds.begin() + j * S);
    }
    state.spkcache = std::move(cache);
    // The length is the full capacity even when silence rows fill part of it, matching the sizes
    // of both new arrays.
    state.spkcacheLength = C;
    state.spkcachePreds = std::move(cachePreds);
}

}  // namespace aurelon
