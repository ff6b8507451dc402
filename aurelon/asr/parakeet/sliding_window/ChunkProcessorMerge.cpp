/*
 * Joins the token lists decoded from two neighbouring windows so that speech heard by both appears
 * once. mergeChunks picks the route: concatenation when the lists don't overlap in time, a join at
 * a pause when only trailing punctuation overruns, alignment of matching tokens, or a cut at the
 * overlap's midpoint when nothing aligns. Aligned index pairs go to mergeUsingMatches, which
 * stitches both lists around them and repairs a word split after the last pair. Merged timestamps
 * may step backwards; enforceMonotonicTimestamps evens them out in a separate pass.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/tdt/SequenceMatcher.h"

namespace aurelon {

namespace {

constexpr double frameDuration = ChunkProcessor::frameSeconds;

double startOf(const DecodedToken& t) {
    return static_cast<double>(t.timestamp) * frameDuration;
}
// A token counts as one frame long here, whatever its duration field says, so a token at frame 5
// ends where one at frame 6 starts.
double endOf(const DecodedToken& t) {
    return startOf(t) + frameDuration;
}

// Pairs an overlap token with its position in the full list, because matching counts within the
// overlap lists while merging copies from the full ones.
struct IndexedToken {
    std::int64_t index;
    DecodedToken token;
    double start;
    double end;
};

// Drops at most one leading mark of the right list, and only when its id equals that of the left
// list's last token.
std::vector<DecodedToken> joinAtPause(const std::vector<DecodedToken>& left,
                                      const std::vector<DecodedToken>& right,
                                      const std::optional<TokenIdSet>& punctuation) {
    std::vector<DecodedToken> out = left;
    auto from = right.begin();
    // A sentence mark decoded at the end of one window and the start of the next is one mark.
    if (punctuation && !left.empty() && !right.empty() && left.back().token == right.front().token &&
        punctuation->count(right.front().token))
        ++from;
    out.insert(out.end(), from, right.end());
    return out;
}

// Takes left tokens that start before the midpoint and right tokens from it onward. If the left
// list ends at frame 105 and the right starts at 103, the cut falls at frame 104.
std::vector<DecodedToken> mergeByMidpoint(const std::vector<DecodedToken>& left,
                                          const std::vector<DecodedToken>& right, double leftEndTime,
                                          double rightStartTime, double frame,
                                          const std::optional<TokenIdSet>& safe) {
    const double midpoint = (leftEndTime + rightStartTime) * 0.5;
    auto firstAtOrAfter = [&](const std::vector<DecodedToken>& list) {
        std::size_t i = 0;
        while (i < list.size() && static_cast<double>(list[i].timestamp) * frame < midpoint) ++i;
        return i;
    };
    std::size_t i = firstAtOrAfter(left);
    std::size_t d = firstAtOrAfter(right);
    if (safe) {
        // The word straddling the midpoint stays whole, from the left list.
        if (i > 0 && i < left.size()) {
            while (i < left.size() && !safe->count(left[i].token)) ++i;
        }
        if (d < right.size()) {
            // The left list already supplies the word cut by the midpoint, so the right list skips
            // on to its next word start. Without a later word start d stays put, which keeps the
            // tail instead of losing it.
            std::size_t e = d;
            while (e < right.size() && !safe->count(right[e].token)) ++e;
            if (e < right.size()) d = e;
        }
    }
    std::vector<DecodedToken> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(i));
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(d), right.end());
    return out;
}

// Searches backwards from endingAt, inclusive, for the token that begins the word there. An index
// past the end is clamped to the last token.
std::optional<std::size_t> wordInitialIndex(const std::vector<DecodedToken>& list, std::size_t endingAt,
                                            const std::optional<TokenIdSet>& safe) {
    if (!safe || list.empty()) return std::nullopt;
    for (std::size_t p = std::min(endingAt, list.size() - 1) + 1; p-- > 0;)
        if (safe->count(list[p].token)) return p;
    return std::nullopt;
}

// Removes the last word, from its initial token to the end of the list. Returns false and leaves
// the list untouched when it holds no word start or no set is given.
bool popSeamWord(std::vector<DecodedToken>& list, const std::optional<TokenIdSet>& safe) {
    if (!safe) return false;
    for (std::size_t p = list.size(); p-- > 0;) {
        if (safe->count(list[p].token)) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(p), list.end());
            return true;
        }
    }
    return false;
}

// Needs at least one match, with both indices strictly rising from pair to pair: front() and
// back() are read unchecked, and the gap sizes are unsigned differences that would wrap.
std::vector<DecodedToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                            const std::vector<IndexedToken>& overlapLeft,
                                            const std::vector<IndexedToken>& overlapRight,
                                            const std::vector<DecodedToken>& left,
                                            const std::vector<DecodedToken>& right,
                                            const std::optional<TokenIdSet>& safe,
                                            const std::optional<ChunkProcessor::SeamWindows>& seam) {
    struct Pair {
        std::size_t l, r;
        DecodedToken merged;
    };
    std::vector<Pair> pairs;
    pairs.reserve(matches.size());
    for (auto [a, b] : matches) {
        const auto l = static_cast<std::size_t>(overlapLeft[a].index);
        const auto r = static_cast<std::size_t>(overlapRight[b].index);
        // Id and confidence come from the left token, also when the two tokens are case variants;
        // the seam can change timing alone.
        DecodedToken merged = left[l];
        if (seam) {
            // Timing comes from the window in which the token sits further from the window edge.
            const std::int64_t intoRight = right[r].timestamp - seam->right.decodeStart;
            const std::int64_t beforeLeftEnd = seam->left.end - left[l].timestamp;
            // Take a right window decoded from frame 100 and a left one ending at 126. A token at
            // right frame 105 is 5 frames in and keeps its left timing; one at 111 is 11 frames in
            // and takes the right timing.
            if (intoRight > 5 || beforeLeftEnd < intoRight) {
                merged.timestamp = right[r].timestamp;
                merged.duration = right[r].duration;
            }
        }
        pairs.push_back({l, r, merged});
    }

    std::vector<DecodedToken> out(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(pairs.front().l));
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        out.push_back(pairs[p].merged);
        if (p + 1 == pairs.size()) break;
        const auto& cur = pairs[p];
        const auto& next = pairs[p + 1];
        const std::size_t leftGap = next.l - cur.l - 1;
        const std::size_t rightGap = next.r - cur.r - 1;
        // Between two anchors the side with more tokens wins as a whole, and a tie goes to the
        // left. Mixing both sides could repeat a word.
        const bool fromLeft = leftGap >= rightGap;
        const auto& source = fromLeft ? left : right;
        const std::size_t first = fromLeft ? cur.l + 1 : cur.r + 1;
        const std::size_t count = fromLeft ? leftGap : rightGap;
        for (std::size_t k = first; k < first + count; ++k) {
            DecodedToken t = source[k];
            if (seam) {
                // If the anchor moved from left frame 110 to right frame 111, the left tokens
                // after it move by the same one frame.
                if (fromLeft) t.timestamp += cur.merged.timestamp - left[cur.l].timestamp;
                // The clamp keeps gap tokens between their two anchors, whose timing may come from
                // different windows.
                t.timestamp = std::min(std::max(t.timestamp, cur.merged.timestamp), next.merged.timestamp);
            }
            out.push_back(t);
        }
    }

    const std::size_t lastL = pairs.back().l;
    const std::size_t lastR = pairs.back().r;
    const std::size_t f = lastR + 1;
    if (f >= right.size()) return out;
    // Past the last pair the right list takes over, and left tokens beyond it are normally
    // dropped. This is a clean join if the next right token starts a word, or if no set exists to
    // tell.
    if (!safe || safe->count(right[f].token)) {
        out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(f), right.end());
        return out;
    }
    // The right list continues a word past the aligned run.
    if (auto h = wordInitialIndex(right, lastR, safe)) {
        // For left "sit" against right "sit", "ting", the pair ends inside a word: "sit" is popped
        // from the output and the right list is copied from its own "sit". The right word start is
        // looked up first, so nothing is popped without a replacement.
        if (popSeamWord(out, safe)) {
            out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(*h), right.end());
            return out;
        }
    }
    // With no whole word to swap in, the left list finishes its own word and the right list
    // resumes at its next word start, or directly after the last pair if it has none.
    std::size_t k = lastL + 1;
    while (k < left.size() && !safe->count(left[k].token)) out.push_back(left[k++]);
    std::size_t resume = f;
    while (resume < right.size() && !safe->count(right[resume].token)) ++resume;
    if (resume == right.size()) resume = f;
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(resume), right.end());
    return out;
}

}  // namespace

std::vector<DecodedToken> ChunkProcessor::mergeChunks(const std::vector<DecodedToken>& left,
                                                      const std::vector<DecodedToken>& right,
                                                      const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                      const std::optional<CaseVariantMap>& caseVariantIds,
                                                      const std::optional<TokenIdSet>& punctuationTokenIds,
                                                      const std::optional<SeamWindows>& seam) const {
    // Both early returns also guard the back() and front() calls below.
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double halfOverlap = overlapSeconds_ * 0.5;
    const double leftEndTime = endOf(left.back());
    const double rightStartTime = startOf(right.front());
    // Lists that merely touch count as not overlapping.
    if (leftEndTime <= rightStartTime) return joinAtPause(left, right, punctuationTokenIds);

    if (punctuationTokenIds && !punctuationTokenIds->empty()) {
        // A trailing mark that runs into the next window after a clear pause: join at the pause.
        const auto& punct = *punctuationTokenIds;
        // i ends up as the count of left tokens before the trailing marks, and firstRight as the
        // first right token that isn't a mark.
        std::size_t i = left.size();
        while (i > 0 && punct.count(left[i - 1].token)) --i;
        std::size_t firstRight = 0;
        while (firstRight < right.size() && punct.count(right[firstRight].token)) ++firstRight;
        if (i > 0 && firstRight < right.size()) {
            const std::int64_t f = right[firstRight].timestamp;
            std::size_t k = left.size();
            while (k > i && endOf(left[k - 1]) > rightStartTime) --k;
            // Holds when overrunning marks alone cause the overlap and the words around them lie
            // at least half an overlap apart. With "cat" at frame 5, a full stop at 40 and the
            // right list starting with "sat" at 30, the stop is dropped and the lists are joined.
            // k never falls below i, which is at least 1, so k - 1 is a valid index.
            if (k < left.size() && endOf(left[k - 1]) <= rightStartTime &&
                static_cast<double>(f) * frameDuration - endOf(left[i - 1]) >= halfOverlap) {
                std::vector<DecodedToken> head(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(k));
                return joinAtPause(head, right, punctuationTokenIds);
            }
        }
    }

    // The search area reaches one full overlap beyond the shared time on both sides, as the
    // windows may time the same word differently.
    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (endOf(left[i]) > rightStartTime - overlapSeconds_)
            overlapLeft.push_back({static_cast<std::int64_t>(i), left[i], startOf(left[i]), endOf(left[i])});
    for (std::size_t i = 0; i < right.size(); ++i)
        if (startOf(right[i]) < leftEndTime + overlapSeconds_)
            overlapRight.push_back(
                {static_cast<std::int64_t>(i), right[i], startOf(right[i]), endOf(right[i])});

    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEndTime, rightStartTime, frameDuration, spliceSafeTokenIds);

    const bool useVariants = caseVariantIds && !caseVariantIds->empty();
    // Tokens match on equal ids, or on equal canonical ids when both are in the variant map, and
    // must start less than half an overlap apart. The time limit keeps a repeated word from
    // pairing with its other occurrence further away.
    auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        bool same = a.token.token == b.token.token;
        if (!same && useVariants) {
            auto x = caseVariantIds->find(a.token.token);
            auto y = caseVariantIds->find(b.token.token);
            same = x != caseVariantIds->end() && y != caseVariantIds->end() && x->second == y->second;
        }
        return same && std::abs(a.start - b.start) < halfOverlap;
    };

    std::size_t bestA = 0, bestB = 0, bestLength = 0;
    for (std::size_t a = 0; a < overlapLeft.size(); ++a) {
        for (std::size_t b = 0; b < overlapRight.size(); ++b) {
            std::size_t n = 0;
            while (a + n < overlapLeft.size() && b + n < overlapRight.size() &&
                   matches(overlapLeft[a + n], overlapRight[b + n]))
                ++n;
            // The strict comparison keeps the earliest of equally long runs.
            if (n > bestLength) {
                bestLength = n;
                bestA = a;
                bestB = b;
            }
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // The run must cover about half of the left overlap: 3 of 6 tokens, 2 of 4, or 1 of 3. The
    // threshold is never below 1, so an empty run can't pass and pairs is filled here.
    if (bestLength >= std::max<std::size_t>(overlapLeft.size(), 3) / 2) {
        for (std::size_t n = 0; n < bestLength; ++n) pairs.emplace_back(bestA + n, bestB + n);
    } else {
        // A shorter run is given up for a common subsequence, which may skip tokens that the
        // windows decoded differently.
        for (const auto& m :
             SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches))
            pairs.emplace_back(static_cast<std::size_t>(m.leftStartIndex),
                               static_cast<std::size_t>(m.rightStartIndex));
        if (pairs.empty())
            return mergeByMidpoint(left, right, leftEndTime, rightStartTime, frameDuration,
                                   spliceSafeTokenIds);
    }
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds, seam);
}

// Raises a timestamp that is lower than its predecessor's and leaves token order and durations
// alone.
std::vector<DecodedToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<DecodedToken> tokens) {
    // Going front to back compares with the already raised value, so one late token lifts the
    // whole run of earlier ones behind it.
    for (std::size_t i = 1; i < tokens.size(); ++i)
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

}  // namespace aurelon
