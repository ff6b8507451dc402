/*
 * Turns per-frame CTC log-probabilities into text, either greedily or by a prefix beam search that
 * can weigh words with an ARPA model. The greedy forms share one loop that reads rows through a
 * pointer and a stride, while the array form of the beam search first copies its frames into a
 * matrix. On each frame the beam search builds a new set of hypotheses from the previous one,
 * merges paths that collapse to the same prefix, and prunes to the beam width. Both routes end in
 * the same id-to-text step, and no state survives a call.
 */
#include "aurelon/asr/parakeet/ctc/CtcDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numeric>

#include "aurelon/shared/ASRConstants.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view boundary = ASRConstants::sentencePieceWordBoundary;

// FNV-style mix of whole ids rather than bytes. Order matters, so [1, 2] and [2, 1] normally land
// apart; a collision costs only time because the map still compares the full prefixes.
struct PrefixHash {
    std::size_t operator()(const std::vector<int>& prefix) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (int id : prefix)
            h = (h ^ static_cast<std::size_t>(static_cast<unsigned>(id))) * 1099511628211ull;
        return h;
    }
};

// Beams keyed by prefix, iterated in insertion order so that equal totals resolve the same way on
// every run.
class BeamSet {
public:
    // Sorting or erasing through this reference leaves index_ with old positions, so entry must
    // not be called afterwards. The search asks for it only once a frame is fully expanded.
    std::vector<CtcBeam>& beams() { return beams_; }

    // The entry of `prefix`, made by `make` when missing.
    template <class Make>
    CtcBeam& entry(const std::vector<int>& prefix, Make&& make) {
        auto found = index_.find(prefix);
        if (found != index_.end()) return beams_[found->second];
        // The size before push_back is the position the new beam will take, so these two steps
        // must stay in this order.
        index_.emplace(prefix, beams_.size());
        beams_.push_back(make());
        // The reference holds only until the next entry call, since a push_back may move the
        // vector. Callers finish updating one beam before asking for another.
        return beams_.back();
    }

private:
    std::vector<CtcBeam> beams_;
    std::unordered_map<std::vector<int>, std::size_t, PrefixHash> index_;
};

std::string joinPieces(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
}

// What appending one token does to the word state: delta is added to the parent's lmScore, while
// the other two fields replace the parent's.
struct WordStep {
    float delta = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;
};

WordStep languageModelStep(const CtcBeam& beam, int token, const CtcVocabulary& vocabulary,
                           const ARPALanguageModel* lm, float lmWeight, float wordBonus) {
    if (!lm) return {0, beam.wordPieces, beam.prevWord};
    const auto found = vocabulary.find(token);
    const std::string piece = found != vocabulary.end() ? found->second : std::string();
    WordStep step;
    // A leading marker closes the open word and starts the next. With pieces {"cat", "s"} and a
    // token "▁the", "cats" is scored after prevWord, prevWord becomes "cats" and the open pieces
    // become {"the"}.
    if (piece.rfind(boundary, 0) == 0) {
        const std::string word = joinPieces(beam.wordPieces);
        if (!word.empty()) {
            step.delta = wordBonus + lmWeight * lm->score(word, beam.prevWord);
            step.prevWord = word;
        } else {
            // No word was open, as at the start of the text or after a bare marker, so nothing is
            // scored and the context is carried over.
            step.prevWord = beam.prevWord;
        }
        const std::string rest = piece.substr(boundary.size());
        if (!rest.empty()) step.wordPieces.push_back(rest);
    } else {
        // Without a marker the token continues the open word, which is not scored yet. An id
        // missing from the vocabulary arrives here as an empty piece and leaves the spelling
        // unchanged.
        step.wordPieces = beam.wordPieces;
        step.wordPieces.push_back(piece);
        step.prevWord = beam.prevWord;
    }
    return step;
}

// The frames of a [1, frames, vocabulary, ...] float32 array, read through its strides.
std::optional<CtcLogProbMatrix> framesOf(const platform::coreml::MLMultiArray& array) {
    if (array.rank() < 3 || array.dataType() != platform::coreml::MLMultiArrayDataType::float32)
        return std::nullopt;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // An empty batch is a valid array with no frames, unlike the nullopt above for an unsupported
    // layout; the beam search returns empty text for both.
    if (shape[0] < 1) return CtcLogProbMatrix{};
    const float* data = array.data<float>();
    CtcLogProbMatrix frames(static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0)));
    for (std::int64_t i = 0; i < shape[1]; ++i) {
        auto& row = frames[static_cast<std::size_t>(i)];
        row.resize(static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0)));
        for (std::int64_t j = 0; j < shape[2]; ++j)
            row[static_cast<std::size_t>(j)] = data[i * strides[1] + j * strides[2]];
    }
    return frames;
}

std::string greedyIds(const CtcVocabulary& vocabulary, int blankId, std::size_t frames,
                      const std::function<std::pair<const float*, std::size_t>(std::size_t)>& row,
                      std::ptrdiff_t stride) {
    std::vector<int> ids;
    // No index can be -1, so the first token is never mistaken for a repeat.
    int previous = -1;
    for (std::size_t f = 0; f < frames; ++f) {
        const auto [values, count] = row(f);
        // Skipping before previous is touched means an empty frame does not separate two equal
        // tokens.
        if (count == 0) continue;
        std::size_t best = 0;
        for (std::size_t j = 1; j < count; ++j)
            if (values[static_cast<std::ptrdiff_t>(j) * stride] >
                values[static_cast<std::ptrdiff_t>(best) * stride])
                best = j;
        const int token = static_cast<int>(best);
        if (token != blankId && token != previous) ids.push_back(token);
        // Blanks are remembered too, which is what lets a token repeat: 5, 5, blank, 5 yields 5,
        // 5, while 5, 5 alone yields one 5.
        previous = token;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

}  // namespace

float logAddExp(float a, float b) {
    // These returns also keep two infinities from being subtracted below, which would give NaN.
    if (a == minusInfinity) return b;
    if (b == minusInfinity) return a;
    // Factoring out the larger value keeps both exponents at or below 0, so exp cannot overflow.
    // For ln 0.25 and ln 0.5, m is ln 0.5 and the sum is 0.5 + 1, giving ln 0.75.
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (int id : tokenIds) {
        const auto found = vocabulary.find(id);
        if (found != vocabulary.end()) joined += found->second;
    }
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        // The marker takes several bytes in UTF-8, so a match skips its whole length while other
        // text is copied byte by byte.
        if (joined.compare(i, boundary.size(), boundary) == 0) {
            text += ' ';
            i += boundary.size();
        } else {
            text += joined[i++];
        }
    }
    namespace unicode = platform::foundation::unicode;
    auto points = unicode::toCodePoints(text);
    // Newlines do not count as blank here, so they survive at either end and also stop the
    // trimming.
    auto blank = [](char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); };
    std::size_t first = 0, last = points.size();
    while (first < last && blank(points[first])) ++first;
    while (last > first && blank(points[last - 1])) --last;
    if (first == 0 && last == points.size()) return text;
    return unicode::fromCodePoints(std::u32string_view(points).substr(first, last - first));
}

std::string ctcGreedyDecode(const CtcLogProbMatrix& logProbs, const CtcVocabulary& vocabulary, int blankId) {
    return greedyIds(
        vocabulary, blankId, logProbs.size(),
        [&](std::size_t f) {
            return std::pair<const float*, std::size_t>(logProbs[f].data(), logProbs[f].size());
        },
        1);
}

std::string ctcGreedyDecode(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
    if (logProbs.rank() < 3 || logProbs.dataType() != platform::coreml::MLMultiArrayDataType::float32)
        return {};
    const auto& shape = logProbs.shape();
    const auto& strides = logProbs.strides();
    if (shape[0] < 1 || shape[1] < 1) return {};
    const float* data = logProbs.data<float>();
    const std::size_t vocabularySize = static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0));
    return greedyIds(
        vocabulary, blankId, static_cast<std::size_t>(shape[1]),
        [&](std::size_t f) {
            // Points straight into the array instead of copying the row; the stride passed below
            // steps from one vocabulary entry to the next.
            return std::pair<const float*, std::size_t>(data + static_cast<std::ptrdiff_t>(f) * strides[1],
                                                        vocabularySize);
        },
        static_cast<std::ptrdiff_t>(strides[2]));
}

std::string ctcBeamSearch(const CtcLogProbMatrix& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    // The first frame fixes the range of candidate ids, so a longer later frame adds no
    // candidates.
    const std::size_t V = logProbs.front().size();
    const std::size_t width = static_cast<std::size_t>(std::max(beamWidth, 0));
    const std::size_t candidateCount = static_cast<std::size_t>(std::max(tokenCandidates, 0));

    // The empty prefix starts with probability 1, held as log 0 in pBlank. pNonBlank is impossible
    // because there is no last token yet.
    std::vector<CtcBeam> current{CtcBeam{{}, 0.0f, minusInfinity, 0.0f, {}, std::nullopt}};
    std::vector<int> order;
    order.reserve(V);
    for (const auto& frame : logProbs) {
        // A frame shorter than the first makes the ids beyond it impossible instead of reading past it.
        auto valueOf = [&](std::size_t id) { return id < frame.size() ? frame[id] : minusInfinity; };
        const float b = (blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size())
                            ? frame[static_cast<std::size_t>(blankId)]
                            : minusInfinity;
        order.clear();
        // The blank is left out because it never extends a prefix. It is handled separately below
        // and does not use up a candidate slot.
        for (std::size_t id = 0; id < V; ++id)
            if (static_cast<int>(id) != blankId) order.push_back(static_cast<int>(id));
        // The clamp keeps the middle iterator of the partial sort inside the vector when more
        // candidates are requested than exist.
        const std::size_t keep = std::min(candidateCount, order.size());
        // Largest first, equal values in ascending id order: the same as a stable sort of the ids.
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                          [&](int x, int y) {
                              const float vx = valueOf(static_cast<std::size_t>(x));
                              const float vy = valueOf(static_cast<std::size_t>(y));
                              return vx > vy || (!(vy > vx) && x < y);
                          });

        BeamSet next;
        for (const CtcBeam& beam : current) {
            const float acoustic = beam.totalAcoustic();
            // A blank leaves the prefix as it is. The entry may already exist, made by a shorter
            // beam that grew into this prefix in the same frame, so probabilities are added to it
            // and not assigned.
            CtcBeam& same = next.entry(beam.prefix, [&] {
                return CtcBeam{beam.prefix,  minusInfinity,   minusInfinity,
                               beam.lmScore, beam.wordPieces, beam.prevWord};
            });
            same.pBlank = logAddExp(same.pBlank, acoustic + b);

            const auto last = beam.lastToken();
            for (std::size_t c = 0; c < keep; ++c) {
                const int k = order[c];
                const float p = valueOf(static_cast<std::size_t>(k));
                std::vector<int> extended = beam.prefix;
                extended.push_back(k);
                // Runs only when the extended prefix is new. The word state and language score
                // follow from the prefix alone, so a path merged in later needs no second scoring.
                auto makeExtended = [&] {
                    WordStep step = languageModelStep(beam, k, vocabulary, lm, lmWeight, wordBonus);
                    return CtcBeam{extended,
                                   minusInfinity,
                                   minusInfinity,
                                   beam.lmScore + step.delta,
                                   std::move(step.wordPieces),
                                   std::move(step.prevWord)};
                };
                // A repeat of the last token has two readings, kept apart by how the old path
                // ended. Both may be fed in the same frame.
                if (last && *last == k) {
                    CtcBeam& collapsed = next.entry(beam.prefix, [&] {
                        return CtcBeam{beam.prefix,  minusInfinity,   minusInfinity,
                                       beam.lmScore, beam.wordPieces, beam.prevWord};
                    });
                    // After a non-blank the repeat is the same token held longer, so the prefix
                    // stays: two frames of -0.1 give one token at -0.2.
                    collapsed.pNonBlank = logAddExp(collapsed.pNonBlank, beam.pNonBlank + p);
                    CtcBeam& again = next.entry(extended, makeExtended);
                    // Only a path ending in a blank can start a second copy. Token, blank, token
                    // at -0.1 each gives the doubled prefix -0.3; without the blank, pBlank is
                    // minus infinity and this adds nothing.
                    again.pNonBlank = logAddExp(again.pNonBlank, beam.pBlank + p);
                } else {
                    CtcBeam& grown = next.entry(extended, makeExtended);
                    grown.pNonBlank = logAddExp(grown.pNonBlank, acoustic + p);
                }
            }
        }
        auto& beams = next.beams();
        // Ranks by acoustics plus language score. Stability keeps equal totals in insertion order,
        // so the cut below is repeatable.
        std::stable_sort(beams.begin(), beams.end(),
                         [](const CtcBeam& x, const CtcBeam& y) { return x.total() > y.total(); });
        if (beams.size() > width)
            beams.erase(beams.begin() + static_cast<std::ptrdiff_t>(width), beams.end());
        // Safe only after the loop, because the expansion reads the old beams by reference. A
        // width of 0 leaves none, and the final text is then empty.
        current = std::move(beams);
    }

    if (lm) {
        // The last word has no following marker to close it, so it is scored here, before the
        // winner is chosen. This reorders only the beams that survived pruning.
        for (CtcBeam& beam : current) {
            const std::string pending = joinPieces(beam.wordPieces);
            if (!pending.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(pending, beam.prevWord);
        }
    }
    // The scores above may have broken the sorted order, so the beams are scanned again; the first
    // of equal totals wins.
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : current)
        if (!best || beam.total() > best->total()) best = &beam;
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : std::string();
}

std::string ctcBeamSearch(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates) {
    const auto frames = framesOf(logProbs);
    if (!frames) return {};
    return ctcBeamSearch(*frames, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace aurelon
