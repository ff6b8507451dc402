/*
 * Finds where a keyword's token ids fit best in a matrix of CTC log-probabilities. The keyword is
 * expanded with blanks around its symbols, and terminalStates runs a Viterbi search over it frame
 * by frame, carrying the start and end frame along with each score. ctcWordSpotMultiple divides
 * those scores by the number of real tokens, picks the peaks and can merge hits that overlap. The
 * search keeps just two rows of states, so its memory beyond the results depends on the keyword's
 * length and not on the frame count.
 */
#include "aurelon/asr/parakeet/ctc/CtcDPAlgorithm.h"

#include <algorithm>
#include <cstddef>

namespace aurelon {

namespace {

constexpr float NEG = CtcDPAlgorithm::negativeInfinityScore;
// A predecessor at or below half the lowest float is unreachable: adding emissions to NEG must not
// make it look reachable again.
constexpr float unreachable = -1.7014117e38f;

enum class SymbolKind : unsigned char { token, blank, wildcard };

// For a blank the id is a mere filler; its score is read through the blankId passed to the search.
struct ExpandedSymbol {
    SymbolKind kind;
    int id;
};

// blank, s1, blank, s2, ..., blank, sN, blank
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int>& tokens) {
    // N tokens give 2N + 1 symbols, with blanks at even positions and keyword symbols at odd ones:
    // {5, 9} becomes blank, 5, blank, 9, blank.
    std::vector<ExpandedSymbol> sequence;
    sequence.reserve(tokens.size() * 2 + 1);
    sequence.push_back({SymbolKind::blank, 0});
    for (int id : tokens) {
        if (id == CtcDPAlgorithm::wildcardTokenId)
            sequence.push_back({SymbolKind::wildcard, id});
        else
            sequence.push_back({SymbolKind::token, id});
        sequence.push_back({SymbolKind::blank, 0});
    }
    return sequence;
}

// Tells whether the search may jump from twoBack straight to target, leaving out the symbol
// between them. For a blank target that symbol is part of the keyword, so the jump is refused. Two
// wildcards in a row must pass through their blank.
bool canSkipInto(const ExpandedSymbol& target, const ExpandedSymbol& twoBack) {
    switch (target.kind) {
        case SymbolKind::blank:
            return false;
        case SymbolKind::wildcard:
            return twoBack.kind != SymbolKind::wildcard;
        case SymbolKind::token:
            // Two equal tokens need a blank between them, or they would collapse into one.
            return twoBack.kind == SymbolKind::wildcard ||
                   (twoBack.kind == SymbolKind::token && twoBack.id != target.id);
    }
    return false;
}

}  // namespace

CtcDPAlgorithm::TerminalStates CtcDPAlgorithm::terminalStates(const CtcLogProbMatrix& logProbs,
                                                              const std::vector<int>& keywordTokens,
                                                              int blankId) {
    // The explicit span selects the other overload, and passing logProbs as it is would call this
    // one again. The rows are viewed, not copied.
    return terminalStates(std::span<const std::vector<float>>(logProbs), keywordTokens, blankId);
}

CtcDPAlgorithm::TerminalStates CtcDPAlgorithm::terminalStates(std::span<const std::vector<float>> logProbs,
                                                              const std::vector<int>& keywordTokens,
                                                              int blankId) {
    const std::size_t T = logProbs.size();
    TerminalStates out;
    // An empty keyword scores 0 after any number of frames. For any other, entry 0 stays at NEG,
    // since no symbol fits into zero frames.
    out.scores.assign(T + 1, keywordTokens.empty() ? 0.0f : NEG);
    out.starts.assign(T + 1, 0);
    out.ends.assign(T + 1, 0);
    if (keywordTokens.empty()) return out;

    const auto E = buildExpandedSequence(keywordTokens);
    const std::size_t S = E.size();
    // prev[s] is the best score after the frames so far with the last one in state s, and cur is
    // the same with one frame more. The start and end rows follow the same scheme.
    std::vector<float> prev(S, NEG), cur(S, NEG);
    std::vector<int> prevStart(S, 0), curStart(S, 0), prevEnd(S, 0), curEnd(S, 0);
    std::vector<unsigned char> skipAllowed(S, 0);
    for (std::size_t s = 2; s < S; ++s) skipAllowed[s] = canSkipInto(E[s], E[s - 2]) ? 1 : 0;
    // Before the first frame only the leading blank is reachable.
    prev[0] = 0;

    for (std::size_t t = 1; t <= T; ++t) {
        const std::vector<float>& x = logProbs[t - 1];
        const long V = static_cast<long>(x.size());
        const float blankEmission =
            (blankId >= 0 && blankId < V) ? x[static_cast<std::size_t>(blankId)] : 0.0f;
        // Waiting in the leading blank is free in every frame, which lets the keyword begin
        // anywhere without a penalty for what precedes it.
        cur[0] = 0;
        curStart[0] = static_cast<int>(t);
        curEnd[0] = 0;
        for (std::size_t s = 1; s < S; ++s) {
            const ExpandedSymbol& symbol = E[s];
            float emission;
            switch (symbol.kind) {
                case SymbolKind::token:
                    // A token id outside the row gets NEG, which leaves the state unreachable for
                    // the next frame. A blank id outside the row costs nothing instead.
                    emission =
                        (symbol.id >= 0 && symbol.id < V) ? x[static_cast<std::size_t>(symbol.id)] : NEG;
                    break;
                case SymbolKind::blank:
                    emission = blankEmission;
                    break;
                default:
                    emission = 0.0f;
                    break;
            }
            const float stay = prev[s];
            const float advance = prev[s - 1];
            const float skip = skipAllowed[s] ? prev[s - 2] : NEG;
            std::size_t from;
            float chosen;
            // Ties go to staying, then to advancing, then to skipping. With stay -2, advance -3
            // and skip -1 the last branch takes the skip.
            if (stay >= advance && stay >= skip) {
                from = s;
                chosen = stay;
            } else if (stay < advance) {
                if (advance < skip) {
                    from = s - 2;
                    chosen = skip;
                } else {
                    from = s - 1;
                    chosen = advance;
                }
            } else {
                from = s - 2;
                chosen = skip;
            }
            if (chosen <= unreachable) {
                cur[s] = NEG;
                curStart[s] = 0;
                curEnd[s] = 0;
                continue;
            }
            // Reached only with a usable predecessor; the branch above resets the others to
            // exactly NEG, so sums do not drift away from it.
            cur[s] = emission + chosen;
            // The start is fixed when the path leaves the leading blank for the first symbol, and
            // t - 1 is the index of the frame being consumed. After that it is inherited.
            curStart[s] = (s == 1 && from == 0) ? static_cast<int>(t - 1) : prevStart[from];
            // A blank keeps the earlier end, so trailing blanks do not lengthen a hit. For one
            // token heard in frame 1 of three, with blanks around it, the start is 1 and the end
            // 2.
            curEnd[s] = symbol.kind == SymbolKind::blank ? prevEnd[from] : static_cast<int>(t);
        }
        // A complete alignment ends either in the last keyword symbol or in the blank after it. On
        // a tie the symbol wins.
        const float a = cur[S - 2];
        const float b = cur[S - 1];
        if (a < b) {
            out.scores[t] = b;
            out.starts[t] = curStart[S - 1];
            out.ends[t] = curEnd[S - 1];
        } else {
            out.scores[t] = a;
            out.starts[t] = curStart[S - 2];
            out.ends[t] = curEnd[S - 2];
        }
        // The old rows can be reused without clearing because every state is written again in the
        // next frame.
        std::swap(prev, cur);
        std::swap(prevStart, curStart);
        std::swap(prevEnd, curEnd);
    }
    return out;
}

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& keywordTokens) {
    return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                          [](int id) { return id != wildcardTokenId; }));
}

std::vector<CtcDPAlgorithm::Hit> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                                     const std::vector<int>& keywordTokens,
                                                                     float minScore, bool mergeOverlap,
                                                                     int blankId) {
    const std::size_t T = logProbs.size();
    const std::size_t N = keywordTokens.size();
    // Each keyword symbol, wildcards included, needs at least one frame, so fewer frames than
    // symbols cannot match.
    if (T == 0 || N == 0 || T < N) return {};

    const auto states = terminalStates(logProbs, keywordTokens, blankId);
    const int real = nonWildcardCount(keywordTokens);
    // Wildcards add nothing to the score and are left out of the divisor: a sum of -6 for {4, -1,
    // 9} becomes -3. The minimum of 1 prevents a division by zero for a keyword made of wildcards
    // alone.
    const float D = real >= 1 ? static_cast<float>(real) : 1.0f;
    auto normalised = [&](std::size_t t) { return states.scores[t] / D; };

    std::vector<Hit> hits;
    for (std::size_t t = N; t <= T; ++t) {
        const float cur = normalised(t);
        const float right = t < T ? normalised(t + 1) : NEG;
        const bool leftOk = t > N ? normalised(t - 1) <= cur : cur >= NEG;
        // The left side allows equality and the right side does not, so a plateau gives one hit,
        // at its last frame: -1, -0.5, -0.5, -1 reports the second -0.5. Beyond the last frame the
        // right neighbour counts as NEG, so a score still rising at the end can be a peak.
        if (leftOk && right < cur && minScore <= cur) hits.push_back({cur, states.starts[t], states.ends[t]});
    }
    if (hits.empty()) {
        float best = NEG;
        std::size_t bestT = 0;
        for (std::size_t t = N; t <= T; ++t) {
            if (normalised(t) > best) {
                best = normalised(t);
                bestT = t;
            }
        }
        if (minScore <= best) hits.push_back({best, states.starts[bestT], states.ends[bestT]});
    }
    if (!mergeOverlap) return hits;

    // With ascending starts, each hit needs comparing only with the last merged one.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.startFrame < b.startFrame; });
    std::vector<Hit> merged;
    for (const Hit& hit : hits) {
        // endFrame is one past the hit, so equality means the two touch: 2 to 5 and 5 to 8 are
        // joined.
        if (!merged.empty() && merged.back().endFrame >= hit.startFrame) {
            Hit& last = merged.back();
            // The better score brings its own start, and the later end is kept either way. A hit
            // from 2 to 5 at -0.5 and one from 4 to 7 at -1 become 2 to 7 at -0.5; with the scores
            // exchanged the result is 4 to 7.
            const bool hitWins = hit.score > last.score;
            last = {hitWins ? hit.score : last.score, hitWins ? hit.startFrame : last.startFrame,
                    std::max(last.endFrame, hit.endFrame)};
        } else {
            merged.push_back(hit);
        }
    }
    return merged;
}

}  // namespace aurelon
