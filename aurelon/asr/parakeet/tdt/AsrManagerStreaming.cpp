// One window of the sliding-window streaming recogniser: decode, settle the seam with the accepted
// tokens, remove repeats.

#include <algorithm>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"

namespace aurelon {

namespace {

// Decodes one window of samples and joins its tokens to those accepted so far. transcribeChunk
// picks a boundary in the previous tokens, decodes, and then runs the seam rules, repeat removal
// and, for Japanese, the check for unspaced copies. Tokens, timestamps and confidences are cut by
// the same count so that they stay parallel. Decoded timestamps are relative to the window while
// previous ones are global, and G converts between them. The previous tokens are not changed here;
// the result says how many trailing ones to drop.
constexpr std::int64_t kJapaneseStableFrames = 12;

// A negative count removes nothing and a count beyond the end empties the list, so callers need no
// range check.
template <class T>
void dropFront(std::vector<T>& values, std::int64_t count) {
    const auto n =
        std::min<std::size_t>(values.size(), static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// Counts the leading tokens that a later window should not need to revise. Other models, and an
// unset version, stop before the last word. Japanese goes by time: frames 80, 90, 95, 101 give the
// limit 101 - 12 = 89, so the result is 1.
std::int64_t AsrManager::stableTokenCount(const std::vector<std::string>& pieces,
                                          const std::vector<int>& timestamps,
                                          std::optional<AsrModelVersion> modelVersion) {
    if (modelVersion != AsrModelVersion::tdtJa) {
        return static_cast<std::int64_t>(trailingWordStartIndex(pieces).value_or(0));
    }
    if (timestamps.empty() || timestamps.size() != pieces.size()) return 0;
    const std::int64_t newest = *std::max_element(timestamps.begin(), timestamps.end());
    for (std::size_t k = 0; k < timestamps.size(); ++k)
        if (timestamps[k] >= newest - kJapaneseStableFrames) return static_cast<std::int64_t>(k);
    return 0;
}

// Judged by the first piece that is neither empty nor "<unk>"; if there is none, the answer is
// false. Japanese pieces give no word boundaries to go by, so they are not tested.
bool AsrManager::opensMidWord(const std::vector<std::string>& pieces,
                              std::optional<AsrModelVersion> modelVersion) {
    if (modelVersion == AsrModelVersion::tdtJa) return false;
    for (const auto& piece : pieces) {
        if (piece.empty() || piece == "<unk>") continue;
        return piece.compare(0, 3, "\xE2\x96\x81") != 0 && piece.front() != ' ';
    }
    return false;
}

std::int64_t AsrManager::stableStreamingTokenCount(const std::vector<int>& tokens,
                                                   const std::vector<int>& timestamps) const {
    const auto vocabulary = this->vocabulary();
    return stableTokenCount(piecesOf(tokens, *vocabulary), timestamps, modelVersion());
}

AsrManager::ChunkResult AsrManager::transcribeChunk(
    std::span<const float> samples, TdtDecoderState& decoderState, const std::vector<int>& previousTokens,
    const std::optional<std::vector<int>>& previousTokenTimestamps, std::int64_t G, bool isLastChunk,
    std::optional<Language> language, std::int64_t stableTokenFloor, std::int64_t previousWindowTokenStart) {
    std::lock_guard operation(operationMutex_);
    const auto N = static_cast<std::int64_t>(previousTokens.size());
    const auto& PF = previousTokenTimestamps;
    const auto version = modelVersion();
    const bool japanese = version == AsrModelVersion::tdtJa;
    const auto vocabulary = this->vocabulary();
    const std::vector<std::string> previousPieces = piecesOf(previousTokens, *vocabulary);

    // 1. Alignment: only the first window is rounded up to whole frames.
    auto [padded, alignedLength] = frameAlignedAudio(samples, N == 0);
    padded.resize(std::max<std::size_t>(padded.size(), static_cast<std::size_t>(maxModelSamples)), 0.0f);

    // 2. Boundary.
    const bool continuation = !PF && N > 0;
    std::optional<std::int64_t> boundary;
    std::optional<std::int64_t> referenceFrame;
    bool fallback = false;
    if (PF) {
        if (static_cast<std::int64_t>(PF->size()) != N) {
            fallback = true;
        } else if (japanese) {
            if (N == 0) {
                boundary = 0;
            } else {
                const std::int64_t m = *std::max_element(PF->begin(), PF->end());
                // With G = 100 and a newest frame of 130 the limit is max(112, 118) = 118: close
                // to the end of the previous tokens, and at least 12 frames into this window.
                const std::int64_t threshold = std::max(G + kJapaneseStableFrames, m - kJapaneseStableFrames);
                std::optional<std::int64_t> candidate;
                for (std::int64_t i = 0; i < N; ++i) {
                    if ((*PF)[static_cast<std::size_t>(i)] >= threshold) {
                        candidate = i;
                        break;
                    }
                }
                if (!candidate || *candidate == 0) {
                    fallback = true;
                } else {
                    // The boundary may not reach back into stable tokens or into tokens from
                    // before the previous window. If that leaves nothing to revise, the fallback
                    // applies.
                    const std::int64_t b = std::max({*candidate, stableTokenFloor, previousWindowTokenStart});
                    if (b >= N)
                        fallback = true;
                    else
                        boundary = b;
                }
            }
        } else {
            const auto t = trailingWordStartIndex(previousPieces);
            if (!t) {
                fallback = true;
            } else {
                const std::int64_t b = std::max(static_cast<std::int64_t>(*t), stableTokenFloor);
                if (b >= N)
                    fallback = true;
                else
                    boundary = b;
            }
        }
    }
    if (fallback) {
        boundary.reset();
        // fallback is set just where PF exists, so it can be read here. PF may still be empty when
        // its size differs from N, hence the 0.
        if (N > 0) referenceFrame = PF->empty() ? 0 : *std::max_element(PF->begin(), PF->end());
    } else if (boundary && N > 0) {
        referenceFrame = (*PF)[static_cast<std::size_t>(*boundary)];
    }
    std::optional<std::int64_t> emitFrame;
    // Converts to window frames with 5 frames of margin: reference 130 and G 100 give 25. The
    // clamp covers references that lie before this window.
    if (referenceFrame) emitFrame = std::max<std::int64_t>(*referenceFrame - G - 5, 0);
    if (!continuation) decoderState = TdtDecoderState::make(decoderLayerCount());

    // 3. Decode.
    const InferenceResult decoded = executeMLInferenceWithTimings(
        padded, alignedLength, std::nullopt, decoderState, 0, isLastChunk, std::nullopt, 0, language,
        emitFrame, continuation ? std::nullopt : std::optional<std::int64_t>(0));
    const TdtHypothesis& h = decoded.hypothesis;
    std::vector<int> tokens = h.ySequence;
    std::vector<int> timestamps = h.timestamps;
    std::vector<float> confidences = h.tokenConfidences;
    // Builds a new list from timestamps as they are now, so it has to be called again after a cut;
    // an earlier copy would no longer line up with tokens.
    auto globalFrames = [&] {
        std::vector<int> frames(timestamps);
        for (auto& f : frames) f = static_cast<int>(f + G);
        return frames;
    };

    // 4. Seam.
    std::int64_t considered = N;
    std::int64_t droppedPrevious = 0;
    const bool seamWork = boundary && !continuation && !fallback && PF && N > 0;
    if (seamWork && !japanese) {
        const std::int64_t b = *boundary;
        const std::int64_t w = static_cast<std::int64_t>(trailingWordStartIndex(previousPieces).value_or(b));
        // stableTokenFloor can push b past the start w of the last word. With w = 6 and b = 8,
        // current tokens 0 and 1 are compared with previous 6 and 7 and, if they agree within 10
        // frames, removed before the seam is settled from b.
        if (w < b && N >= b && static_cast<std::int64_t>(PF->size()) == N &&
            tokens.size() == timestamps.size() && static_cast<std::int64_t>(tokens.size()) >= b - w) {
            const auto current = globalFrames();
            bool same = true;
            for (std::int64_t i = 0; i < b - w && same; ++i) {
                const auto k = static_cast<std::size_t>(i), p = static_cast<std::size_t>(w + i);
                same = tokens[k] == previousTokens[p] && std::abs(current[k] - (*PF)[p]) <= 10;
            }
            if (same) {
                dropFront(tokens, b - w);
                dropFront(timestamps, b - w);
                dropFront(confidences, b - w);
            }
        }
        std::vector<int> suppressedFrames(h.suppressedTimestamps);
        for (auto& f : suppressedFrames) f = static_cast<int>(f + G);
        const auto [p, q] = reconcileFinalWindowSeam(
            previousTokens, *PF, b, tokens, globalFrames(), piecesOf(tokens, *vocabulary), previousPieces,
            piecesOf(h.suppressedTokens, *vocabulary), suppressedFrames, stableTokenFloor, 5, 10);
        if (q > 0) {
            dropFront(tokens, q);
            dropFront(timestamps, q);
            dropFront(confidences, q);
        }
        droppedPrevious = p;
        // Tokens from b on were already weighed by the seam rules, so they are left out of repeat
        // removal even when p is 0.
        considered = std::min(N - p, b);
        if (p > 0 || q > 0) {
            logger_.debug("Window seam: dropped " + std::to_string(p) + " trailing previous token(s), " +
                          std::to_string(q) + " leading current token(s)");
        }
    } else if (seamWork && japanese) {
        const std::int64_t b = *boundary;
        if (b >= 1 && b < static_cast<std::int64_t>(PF->size()) && !PF->empty() && !tokens.empty()) {
            const auto current = globalFrames();
            const std::int64_t a = *std::max_element(PF->begin(), PF->end());
            const std::int64_t f = current.front();
            const std::int64_t z = *std::max_element(current.begin(), current.end());
            std::int64_t p = 0, q = 0;
            // The windows overlap and the current one reaches more than 5 frames further, so its
            // reading replaces the previous tokens from b on. With a = 130 and f = 119, z = 140
            // qualifies but z = 133 does not.
            if (a >= f && a + 5 < z) {
                p = static_cast<std::int64_t>(PF->size()) - b;
                considered = b;
            } else {
                // The previous tokens win, and current tokens before the first one later than a
                // are dropped. i starts at the full size, so if none is later the whole window is
                // dropped.
                std::int64_t i = static_cast<std::int64_t>(current.size());
                for (std::size_t k = 0; k < current.size(); ++k) {
                    if (current[k] > a) {
                        i = static_cast<std::int64_t>(k);
                        break;
                    }
                }
                q = i;
                if (q > 0) {
                    dropFront(tokens, q);
                    dropFront(timestamps, q);
                    dropFront(confidences, q);
                }
            }
            droppedPrevious = p;
            if (p > 0 || q > 0) {
                logger_.debug("Window seam: dropped " + std::to_string(p) + " trailing previous token(s), " +
                              std::to_string(q) + " leading current token(s)");
            }
        }
    }

    // 5. Repeat removal.
    const std::vector<int> consideredTokens(previousTokens.begin(), previousTokens.begin() + considered);
    std::optional<std::vector<int>> consideredFrames;
    if (PF)
        consideredFrames = std::vector<int>(
            PF->begin(),
            PF->begin() + std::min<std::int64_t>(considered, static_cast<std::int64_t>(PF->size())));
    bool repeatRan = false;
    std::int64_t repeatRemoved = 0;
    if (!consideredTokens.empty() && !tokens.empty()) {
        repeatRan = true;
        std::optional<std::vector<int>> currentFrames;
        if (PF) currentFrames = globalFrames();
        auto [deduped, removed] =
            removeDuplicateTokenSequence(consideredTokens, tokens, 12, consideredFrames, currentFrames,
                                         continuation ? 25 : 10, punctuationTokenIds());
        tokens = std::move(deduped);
        repeatRemoved = removed;
        // tokens already holds the shortened list, so the other two are cut here to match.
        if (removed > 0) {
            dropFront(timestamps, removed);
            dropFront(confidences, removed);
        }
    }

    // 6. Unspaced copies of kept material (the Japanese seam).
    if (seamWork && japanese && repeatRan && repeatRemoved == 0 && PF) {
        const std::int64_t u = unspacedKeptCopyCount(previousTokens, previousPieces, *PF, considered, tokens,
                                                     piecesOf(tokens, *vocabulary), globalFrames(), 5);
        dropFront(tokens, u);
        dropFront(timestamps, u);
        dropFront(confidences, u);
    }

    // The timestamps go back relative to the window, without G added.
    return {std::move(tokens), std::move(timestamps), std::move(confidences), decoded.encoderSequenceLength,
            droppedPrevious};
}

}  // namespace aurelon
