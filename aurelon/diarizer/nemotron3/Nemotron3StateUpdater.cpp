/*
 * Carries the streaming diarizer's state from one inference step to the next and extracts the
 * step's new probabilities. The update method splits the packed predictions into cache, FIFO and
 * chunk rows, joins the FIFO with the chunk's core rows, and moves the oldest of them into the
 * speaker cache when the FIFO overflows or no core row arrived. When the cache would overflow,
 * compressSpkcache scores the rows per speaker, keeps the most telling ones and adds silence rows.
 * The lengths in the state must still be those used to pack the step, because the row offsets are
 * computed from them.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3StateUpdater.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace aurelon {

namespace {

constexpr float kLn2 = 0.6931472f;
// Marks a frame as unusable for a speaker. Adding a finite boost leaves it unchanged, so the mark
// survives the later scoring steps.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Given to the appended silence rows, so they rank ahead of real frames in the selection.
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Copies `rows` rows of `width` values from row `from` of `source` to `destination`; rows that lie
// past the source's end are zero.
void copyRows(std::span<const float> source, std::int64_t from, std::int64_t rows, std::int64_t width,
              float* destination) {
    if (rows <= 0) return;
    const auto begin = static_cast<std::size_t>(std::max<std::int64_t>(from, 0) * width);
    const auto wanted = static_cast<std::size_t>(rows * width);
    // Testing the start against the size first keeps the unsigned subtraction from wrapping. A
    // source that ends in the middle of the request is copied as far as it goes, and the rest is
    // zeroed.
    const std::size_t available = begin < source.size() ? std::min(wanted, source.size() - begin) : 0;
    if (available > 0) std::memcpy(destination, source.data() + begin, available * sizeof(float));
    std::fill(destination + available, destination + wanted, 0.0f);
}

void appendRows(std::vector<float>& out, std::span<const float> source, std::int64_t from, std::int64_t rows,
                std::int64_t width) {
    if (rows <= 0) return;
    const std::size_t at = out.size();
    // Growing the vector may move its storage, so the destination pointer is taken afterwards and
    // the source must not be a view of the same vector.
    out.resize(at + static_cast<std::size_t>(rows * width));
    copyRows(source, from, rows, width, out.data() + at);
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {}

// Example: with 3 cache rows, 2 FIFO rows, one context row on either side and 3 of 4 chunk rows
// valid, 2 core rows start at packed row 6. The joined FIFO then has 4 rows. If it may hold 3 and
// the update period is 2, then 2 rows are popped, 2 stay, and the cache grows to 5.
Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings,
                                                   std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims, U = config_.upsampleFactor;
    const std::int64_t E = config_.chunkEncFrames();
    const std::int64_t Lc = state.spkcacheLength, Lf = state.fifoLength;
    const std::int64_t coreCapacity = std::max<std::int64_t>(E - lc - rc, 0);
    // Core rows are those after the left context, limited so that right-context rows are not
    // emitted. A short chunk gives fewer, and one that ends within the left context gives 0 rather
    // than a negative count.
    const std::int64_t V = std::clamp<std::int64_t>(chunkEncLength - lc, 0, coreCapacity);
    const std::int64_t chunkStart = Lc + Lf + lc;

    Nemotron3ChunkResult result;
    result.numSpeakers = S;
    result.frameCount = V * U;
    // The fine predictions have U rows for each packed row, so both the start and the count are
    // scaled by U.
    appendRows(result.probabilities, highResPredictions, chunkStart * U, V * U, S);

    // The FIFO's probabilities always come from this step's predictions.
    const std::int64_t K = Lf + V;
    std::int64_t pop = 0;
    // A step without new core rows empties the whole FIFO into the cache.
    if (V == 0) {
        pop = Lf;
    } else if (K > config_.fifoLen) {
        // Pops at least a full update period, even for an overflow of one row, so that cache
        // updates come less often. A larger overflow is popped whole, and the count cannot exceed
        // the rows present.
        pop = std::min(std::max(K - config_.fifoLen, config_.spkcacheUpdatePeriod), K);
    }
    // Separate copies are needed because the state's FIFO is cleared and rewritten below, while
    // the popped rows are still to be moved into the cache.
    std::vector<float> joinedEmbs, joinedPreds;
    joinedEmbs.reserve(static_cast<std::size_t>(K * D));
    joinedPreds.reserve(static_cast<std::size_t>(K * S));
    appendRows(joinedEmbs, state.fifo, 0, Lf, D);
    appendRows(joinedEmbs, chunkEmbeddings, lc, V, D);
    appendRows(joinedPreds, predictions, Lc, Lf, S);
    appendRows(joinedPreds, predictions, chunkStart, V, S);

    // The amount popped covers any overflow, so what is kept fits the FIFO. Clearing the buffers
    // before the copy leaves zeros behind the valid rows.
    const std::int64_t kept = K - pop;
    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    copyRows(joinedEmbs, pop, std::min<std::int64_t>(kept, config_.fifoLen), D, state.fifo.data());
    copyRows(joinedPreds, pop, std::min<std::int64_t>(kept, config_.fifoLen), S, state.fifoPreds.data());
    state.fifoLength = std::min<std::int64_t>(kept, config_.fifoLen);

    const std::int64_t X = Lc + pop;
    // While there is room, popped rows are appended in time order along with this step's
    // probabilities. After a compression the cache is full, so this branch is then taken only when
    // nothing is popped.
    if (X <= config_.spkcacheLen) {
        if (pop > 0) {
            copyRows(joinedEmbs, 0, pop, D, state.spkcache.data() + Lc * D);
            copyRows(joinedPreds, 0, pop, S, state.spkcachePreds.data() + Lc * S);
        }
        state.spkcacheLength = X;
    } else {
        std::vector<float> embs, preds;
        embs.reserve(static_cast<std::size_t>(X * D));
        preds.reserve(static_cast<std::size_t>(X * S));
        appendRows(embs, state.spkcache, 0, Lc, D);
        appendRows(embs, joinedEmbs, 0, pop, D);
        // Before the first compression the stored cache probabilities are those of the steps that
        // filled it; this step's view of the same rows is the better one.
        if (state.spkcacheCompressed) {
            // After a compression the stored probabilities belong to the rows that were picked,
            // with zeros for silence rows, so they are carried along instead of being replaced by
            // this step's predictions.
            appendRows(preds, state.spkcachePreds, 0, Lc, S);
        } else {
            appendRows(preds, predictions, 0, Lc, S);
        }
        appendRows(preds, joinedPreds, 0, pop, S);
        auto [cache, cachePreds] = compressSpkcache(embs, preds, X);
        state.spkcache = std::move(cache);
        state.spkcachePreds = std::move(cachePreds);
        state.spkcacheLength = config_.spkcacheLen;
        state.spkcacheCompressed = true;
    }
    return result;
}

// Reduces n rows to exactly C. The order matters: unusable frames are ruled out before the boosts,
// the boosts must precede the selection they influence, and the silence rows are appended last so
// that they are neither counted nor boosted.
std::pair<std::vector<float>, std::vector<float>> Nemotron3StateUpdater::compressSpkcache(
    std::span<const float> embs, std::span<const float> preds, std::int64_t n) const {
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims, C = config_.spkcacheLen;
    const std::int64_t silence = config_.spkcacheSilFramesPerSpk;
    // Each speaker's equal part of the cache, less its silence rows. With C = 40, S = 4 and 2
    // silence rows this is 10 - 2 = 8.
    const std::int64_t share = C / S - silence;
    // Rounds down: a share of 8 at a rate of 0.7 gives 5.
    const auto countOf = [&](float rate) {
        return static_cast<std::int64_t>(static_cast<float>(share) * rate);
    };
    const std::int64_t strong = countOf(config_.strongBoostRate);
    const std::int64_t weak = countOf(config_.weakBoostRate);
    const std::int64_t minPositive = countOf(config_.minPosScoresRate);

    auto scores = logPredScores(preds, n);
    disableLowScores(preds, scores, n, minPositive);
    // Rows from C on are the newest, because popped FIFO rows are appended behind the cache.
    // Raising them helps recent speech hold its own against what the cache already contains.
    if (config_.scoresBoostLatest > 0 && n > C) {
        for (std::int64_t i = C * S; i < n * S; ++i) {
            if (scores[static_cast<std::size_t>(i)] != kNegInf)
                scores[static_cast<std::size_t>(i)] += config_.scoresBoostLatest;
        }
    }
    // The boosts add up. A speaker's best frames gain 2 ln 2 here and can gain another ln 2 from
    // the weaker, separately counted boost below.
    boostTopKScores(scores, n, strong, 2.0f);
    boostTopKScores(scores, n, weak, 1.0f);
    const std::int64_t withSilence = n + std::max<std::int64_t>(silence, 0);
    scores.resize(static_cast<std::size_t>(withSilence * S), kPosInf);

    const auto [indices, disabled] = topKIndices(scores, withSilence, C);
    std::vector<float> cache(static_cast<std::size_t>(C * D), 0.0f);
    std::vector<float> cachePreds(static_cast<std::size_t>(C * S), 0.0f);
    for (std::int64_t j = 0; j < C; ++j) {
        float* row = cache.data() + j * D;
        // Covers chosen silence rows as well as places for which no usable frame was left. Both
        // get the silence embedding, and their probabilities stay zero.
        if (disabled[static_cast<std::size_t>(j)]) {
            copyRows(silenceEmbedding_, 0, 1, D, row);
            continue;
        }
        copyRows(embs, indices[static_cast<std::size_t>(j)], 1, D, row);
        copyRows(preds, indices[static_cast<std::size_t>(j)], 1, S, cachePreds.data() + j * S);
    }
    return {std::move(cache), std::move(cachePreds)};
}

// A score is the log probability that speaker s talks while the others are silent, plus ln 2:
// subtracting b takes the speaker's own term out of the sum. It is positive when that joint
// probability exceeds one half. For two speakers at 0.9 and 0.1 the first scores 2 ln 0.9 + ln 2 =
// 0.48; with both at 0.9 it drops to about -1.71. The threshold bounds the logarithms' arguments
// from below.
std::vector<float> Nemotron3StateUpdater::logPredScores(std::span<const float> preds, std::int64_t n) const {
    const std::int64_t S = config_.numSpeakers;
    const float threshold = config_.predScoreThreshold;
    std::vector<float> scores(static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * S), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto p = [&](std::int64_t s) {
            const auto at = static_cast<std::size_t>(i * S + s);
            return at < preds.size() ? preds[at] : 0.0f;
        };
        float absent = 0;
        for (std::int64_t s = 0; s < S; ++s) absent += std::log(std::max(1.0f - p(s), threshold));
        for (std::int64_t s = 0; s < S; ++s) {
            const float a = std::log(std::max(p(s), threshold));
            const float b = std::log(std::max(1.0f - p(s), threshold));
            scores[static_cast<std::size_t>(i * S + s)] = a - b + absent + kLn2;
        }
    }
    return scores;
}

// Rules out frames where the speaker is at or below 0.5. Frames with a score of zero or less,
// typically overlapping speech, are dropped too, but only if the speaker has at least minPosScores
// better ones. Otherwise they stay as the best material available.
void Nemotron3StateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                             std::int64_t n, std::int64_t minPosScores) const {
    const std::int64_t S = config_.numSpeakers;
    const auto p = [&](std::int64_t at) {
        return static_cast<std::size_t>(at) < preds.size() ? preds[static_cast<std::size_t>(at)] : 0.0f;
    };
    std::vector<std::int64_t> positive(static_cast<std::size_t>(S), 0);
    // The counting needs a pass of its own, since the second loop's decision depends on a
    // speaker's total over all frames.
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t s = 0; s < S; ++s)
            if (p(i * S + s) > 0.5f && scores[static_cast<std::size_t>(i * S + s)] > 0)
                ++positive[static_cast<std::size_t>(s)];
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t s = 0; s < S; ++s) {
            float& score = scores[static_cast<std::size_t>(i * S + s)];
            if (p(i * S + s) <= 0.5f) {
                score = kNegInf;
            } else if (score <= 0 && positive[static_cast<std::size_t>(s)] >= minPosScores) {
                score = kNegInf;
            }
        }
    }
}

// Raises the k best usable frames of each speaker separately, so a dominant speaker cannot use up
// another's boosts. With fewer than k usable frames, all of them are raised.
void Nemotron3StateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t n, std::int64_t k,
                                            float scaleFactor) const {
    if (k <= 0 || n <= 0) return;
    const std::int64_t S = config_.numSpeakers;
    std::vector<std::int64_t> frames;
    frames.reserve(static_cast<std::size_t>(n));
    for (std::int64_t s = 0; s < S; ++s) {
        frames.clear();
        for (std::int64_t i = 0; i < n; ++i)
            if (scores[static_cast<std::size_t>(i * S + s)] != kNegInf) frames.push_back(i);
        const auto take = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, n));
        const auto end = frames.begin() + std::min<std::ptrdiff_t>(take, std::ssize(frames));
        // Equal scores go to the earlier frame, which makes the choice repeatable. The scores are
        // changed only after sorting, because the comparison reads them.
        std::partial_sort(frames.begin(), end, frames.end(), [&](std::int64_t a, std::int64_t b) {
            const float x = scores[static_cast<std::size_t>(a * S + s)];
            const float y = scores[static_cast<std::size_t>(b * S + s)];
            return x > y || (x == y && a < b);
        });
        for (auto it = frames.begin(); it != end; ++it)
            scores[static_cast<std::size_t>(*it * S + s)] += scaleFactor * kLn2;
    }
}

// Picks k speaker and frame pairs across all speakers, so a frame chosen for two speakers appears
// twice in the result. The result has k entries even when fewer pairs are usable.
std::pair<std::vector<std::int64_t>, std::vector<bool>> Nemotron3StateUpdater::topKIndices(
    const std::vector<float>& scores, std::int64_t n, std::int64_t k) const {
    const std::int64_t S = config_.numSpeakers;
    const auto scoreOf = [&](std::int64_t flat) {
        // Flat indices run through the frames of one speaker before the next, unlike the scores,
        // which are stored frame by frame. With n = 10, index 23 means speaker 2 at frame 3.
        const std::int64_t s = flat / n, i = flat % n;
        return scores[static_cast<std::size_t>(i * S + s)];
    };
    std::vector<std::int64_t> flat(static_cast<std::size_t>(n * S));
    std::iota(flat.begin(), flat.end(), std::int64_t{0});
    const auto selected = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(n * S, k));
    std::partial_sort(flat.begin(), flat.begin() + selected, flat.end(), [&](std::int64_t a, std::int64_t b) {
        const float x = scoreOf(a), y = scoreOf(b);
        return x > y || (x == y && a < b);
    });
    // The filler marks places without a usable frame. It has to be larger than any real flat
    // index, so that sorting moves these places to the end.
    std::vector<std::int64_t> entries(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)),
                                      Nemotron3Config::maxIndex);
    for (std::ptrdiff_t rank = 0; rank < selected; ++rank) {
        const auto index = flat[static_cast<std::size_t>(rank)];
        if (scoreOf(index) != kNegInf) entries[static_cast<std::size_t>(rank)] = index;
    }
    // Goes from score order back to index order, which groups the cache by speaker and keeps time
    // order within a group.
    std::sort(entries.begin(), entries.end());
    std::vector<std::int64_t> indices(entries.size(), 0);
    std::vector<bool> disabled(entries.size(), false);
    // Here n includes the appended silence rows. With 22 rows of which 2 are silence, frames 20
    // and 21 are reported as disabled.
    const std::int64_t firstSilence = n - config_.spkcacheSilFramesPerSpk;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        if (entries[j] == Nemotron3Config::maxIndex) {
            disabled[j] = true;
            continue;
        }
        const std::int64_t frame = entries[j] % n;
        if (frame >= firstSilence) {
            disabled[j] = true;
        } else {
            indices[j] = frame;
        }
    }
    return {std::move(indices), std::move(disabled)};
}

}  // namespace aurelon
