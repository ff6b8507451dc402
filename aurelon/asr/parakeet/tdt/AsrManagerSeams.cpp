// Word rules at the seam between two overlapping streaming windows: word boundaries over pieces,
// comparable word cores, and how many tokens each side drops.

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/shared/StringUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

// Works out how many tokens to drop where two windows have decoded the same stretch of speech.
// Single pieces are first classed as word start, punctuation or joiner; startsWordPiece and
// wordExtent build words from those answers, and wordCore makes the words comparable.
// reconcileFinalWindowSeam combines this with frame distances for text with word starts, while
// unspacedKeptCopyCount relies on leading characters and frames. Both return counts, so cutting
// the lists is left to the caller. Tokens, pieces and frames are parallel lists that share one
// index, and no state is kept between calls.
constexpr std::string_view kMarker = "\xE2\x96\x81";  // "▁"

bool hasWordStartPrefix(std::string_view piece) {
    return piece.substr(0, kMarker.size()) == kMarker || (!piece.empty() && piece.front() == ' ');
}

// Space separators and tab; line breaks are not trimmed.
bool isSeamWhitespace(char32_t c) {
    return c == U'\t' || (unicode::isWhitespace(c) && !unicode::isNewline(c));
}

std::u32string trimSeamWhitespace(std::u32string text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSeamWhitespace(text[begin])) ++begin;
    while (end > begin && isSeamWhitespace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The piece without one leading marker, trimmed.
std::u32string strippedPiece(std::string_view piece) {
    // One marker is removed, so a second one would stay in the text; withoutMarkers is the variant
    // that takes them all out.
    if (piece.substr(0, kMarker.size()) == kMarker) piece.remove_prefix(kMarker.size());
    return trimSeamWhitespace(unicode::toCodePoints(piece));
}

// Without every marker, trimmed.
std::u32string withoutMarkers(std::string_view piece) {
    std::u32string points = unicode::toCodePoints(piece);
    points.erase(std::remove(points.begin(), points.end(), U'\u2581'), points.end());
    return trimSeamWhitespace(points);
}

bool isJoinerText(const std::u32string& text) {
    return text == U"'" || text == U"\u2019" || text == U"-";
}

// The piece is compared unstripped, so "▁-" is not a joiner here, while startsWordPiece strips the
// marker first and accepts it.
bool isJoinerPiece(std::string_view piece) {
    return isJoinerText(unicode::toCodePoints(piece));
}

std::int64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

bool AsrManager::isPunctuationPiece(std::string_view piece) {
    const std::u32string text = strippedPiece(piece);
    // Needed because all_of is true for an empty range. A bare marker is therefore not
    // punctuation, and startsWordPiece counts it as a word start.
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char32_t c) { return unicode::isPunctuation(c); });
}

// The index must be in range. Prefixed punctuation starts a word just when it is a joiner attached
// to the next piece: index 0 of {"▁'", "cause"} does, index 0 of {"▁-", "▁go"} does not.
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, std::size_t index) {
    const std::string& piece = pieces[index];
    if (!hasWordStartPrefix(piece)) return false;
    if (!isPunctuationPiece(piece)) return true;
    if (!isJoinerText(strippedPiece(piece))) return false;
    if (index + 1 >= pieces.size()) return false;
    const std::string& next = pieces[index + 1];
    return !hasWordStartPrefix(next) && !isPunctuationPiece(next);
}

// Returns the index one past the word that begins at from; the piece at from is taken as given.
// For {"▁don", "'", "t", ",", "▁go"} and from 0, the apostrophe is followed by an unprefixed "t",
// so k jumps from 1 to 3, the comma ends the word and 3 is returned.
std::size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, std::size_t from) {
    std::size_t k = from + 1;
    while (k < pieces.size()) {
        const std::string& piece = pieces[k];
        if (hasWordStartPrefix(piece)) break;
        if (!isPunctuationPiece(piece)) {
            ++k;
            continue;
        }
        if (isJoinerPiece(piece) && k + 1 < pieces.size() && !hasWordStartPrefix(pieces[k + 1]) &&
            !isPunctuationPiece(pieces[k + 1])) {
            k += 2;
            continue;
        }
        break;
    }
    return k;
}

// Trims punctuation at the ends but keeps it inside, so "▁Don", "’", "t", "," gives "don't".
// Punctuation alone gives an empty core, which the seam code has to test for before comparing.
std::string AsrManager::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    // Joining the bytes before decoding keeps a character whole when its UTF-8 bytes are spread
    // over several pieces.
    for (const auto& piece : pieces) joined += piece;
    std::u32string points = unicode::toCodePoints(joined);
    for (auto& c : points) {
        if (c == U'\u2581') c = U' ';
        if (c == U'\u2019') c = U'\'';
    }
    points = unicode::toCodePoints(unicode::lowercased(unicode::fromCodePoints(points)));
    auto droppable = [](char32_t c) { return isSeamWhitespace(c) || unicode::isPunctuation(c); };
    std::size_t begin = 0, end = points.size();
    while (begin < end && droppable(points[begin])) ++begin;
    while (end > begin && droppable(points[end - 1])) --end;
    return unicode::fromCodePoints(points.substr(begin, end - begin));
}

// Pieces outside a word, such as a leading fragment or a comma, are passed over, yet start remains
// an index into pieces and can serve directly as a cut position.
std::vector<AsrManager::SeamWord> AsrManager::words(const std::vector<std::string>& pieces,
                                                    const std::vector<int>& timestamps, std::size_t upTo) {
    const std::size_t m = std::min({pieces.size(), timestamps.size(), upTo});
    std::vector<SeamWord> result;
    std::size_t i = 0;
    while (i < m) {
        if (!startsWordPiece(pieces, i)) {
            ++i;
            continue;
        }
        // The extent is measured over the full list and then clipped, so a word that crosses upTo
        // is shortened rather than left out.
        const std::size_t end = std::min(wordExtent(pieces, i), m);
        result.push_back({wordCore(std::span<const std::string>(pieces).subspan(i, end - i)), timestamps[i],
                          static_cast<std::int64_t>(i)});
        i = end;
    }
    return result;
}

std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (startsWordPiece(pieces, i)) {
            const std::size_t end = wordExtent(pieces, i);
            return std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                                            pieces.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    return {};
}

// Looks at the prefix alone, not at startsWordPiece, so prefixed punctuation such as "▁-" also
// counts as a start here.
std::optional<std::size_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    for (std::size_t k = pieces.size(); k-- > 0;) {
        if (hasWordStartPrefix(pieces[k])) {
            // A word at index 0 has nothing settled before it, so it is reported like a list
            // without a word start.
            if (k == 0) return std::nullopt;
            return k;
        }
    }
    return std::nullopt;
}

// Accepts a prefix relation or an edit distance of at most half the longer length: "color" and
// "colour" differ by 1 and 6 >= 2 holds. One-letter words skip the prefix rule, so "a" does not
// agree with "and" (distance 2, 3 >= 4 fails).
bool AsrManager::spellingsAgree(const std::string& a, const std::string& b) {
    const std::u32string x = unicode::toCodePoints(a), y = unicode::toCodePoints(b);
    if (x.empty() || y.empty()) return false;
    if (x.size() > 1 && y.size() > 1 && (x.starts_with(y) || y.starts_with(x))) return true;
    const std::vector<char32_t> xv(x.begin(), x.end()), yv(y.begin(), y.end());
    const std::size_t d = StringUtils::levenshteinDistance(xv, yv);
    return std::max(x.size(), y.size()) >= 2 * d;
}

// Counts how many leading current tokens repeat the first keptCount previous tokens. Both lists
// are walked forward and a kept token is matched at most once; kept tokens without a copy are
// skipped, but the first current token without a match ends the count. Inconsistent list lengths
// or an empty current list give 0.
std::int64_t AsrManager::unspacedKeptCopyCount(const std::vector<int>& previousTokens,
                                               const std::vector<std::string>& previousPieces,
                                               const std::vector<int>& previousTimestamps,
                                               std::int64_t keptCount, const std::vector<int>& currentTokens,
                                               const std::vector<std::string>& currentPieces,
                                               const std::vector<int>& currentTimestamps,
                                               std::int64_t jitterFrames) {
    const auto n = static_cast<std::int64_t>(previousTokens.size());
    const auto m = static_cast<std::int64_t>(currentTokens.size());
    const std::int64_t t = keptCount;
    if (t < 1 || t > n || static_cast<std::int64_t>(previousPieces.size()) != n ||
        static_cast<std::int64_t>(previousTimestamps.size()) != n ||
        static_cast<std::int64_t>(currentPieces.size()) != m ||
        static_cast<std::int64_t>(currentTimestamps.size()) != m || m == 0)
        return 0;
    auto leadingCharacter = [](const std::string& piece) -> std::optional<char32_t> {
        if (piece == "<unk>") return std::nullopt;
        for (char32_t c : unicode::toCodePoints(piece))
            if (c != U'\u2581' && c != U' ') return c;
        return std::nullopt;
    };
    auto pf = [&](std::int64_t k) {
        return static_cast<std::int64_t>(previousTimestamps[static_cast<std::size_t>(k)]);
    };

    // Starts at the last kept token that lies before the first current frame, or at 0 if there is
    // none, so that older text with the same characters can't match.
    std::int64_t i = 0;
    const std::int64_t firstCurrent = currentTimestamps[0];
    for (std::int64_t k = t - 1; k >= 0; --k) {
        if (pf(k) < firstCurrent) {
            i = k;
            break;
        }
    }
    const std::int64_t L = t - 1;
    std::int64_t u = 0;
    while (i < t && u < m) {
        const std::int64_t X = currentTimestamps[static_cast<std::size_t>(u)];
        const auto ch = leadingCharacter(currentPieces[static_cast<std::size_t>(u)]);
        bool matched = false;
        while (i < t) {
            // The last kept token may have no successor to bound its time span, so it is matched
            // by token id and frame distance instead.
            if (i == L &&
                previousTokens[static_cast<std::size_t>(L)] == currentTokens[static_cast<std::size_t>(u)] &&
                distance(X, pf(L)) <= 10 && X <= pf(L) + jitterFrames) {
                // i + 1 is checked against n, not t, so the token after the kept part can still
                // close the time span.
                matched = true;
            } else if (ch && i + 1 < n && pf(i) - jitterFrames <= X && X <= pf(i + 1) &&
                       leadingCharacter(previousPieces[static_cast<std::size_t>(i)]) == ch) {
                const auto nx = leadingCharacter(previousPieces[static_cast<std::size_t>(i + 1)]);
                // When two neighbours start with the same character, the nearer one wins. With
                // frames 40 and 44, X = 41 matches the first (1 < 3), but X = 42 does not (2 < 2
                // fails) and moves on.
                matched = !nx || *nx != *ch || distance(X, pf(i)) < pf(i + 1) - X;
            }
            if (matched) break;
            ++i;
        }
        if (!matched) break;
        ++u;
        ++i;
    }
    return u;
}

// P, PF and PP are the previous tokens, frames and pieces, Q, QF and QP the current ones, SP and
// SF the suppressed pieces and frames. w is the cut before the last previous word; J is the tight
// frame tolerance and T the wide one. Returns how many trailing previous and how many leading
// current tokens to drop, or {0, 0} if w leaves one side empty, the lengths disagree or there are
// no current tokens.
std::pair<std::int64_t, std::int64_t> AsrManager::reconcileFinalWindowSeam(
    const std::vector<int>& P, const std::vector<int>& PF, std::int64_t w, const std::vector<int>& Q,
    const std::vector<int>& QF, const std::vector<std::string>& QP, const std::vector<std::string>& PP,
    const std::vector<std::string>& SP, const std::vector<int>& SF, std::int64_t stableTokenFloor,
    std::int64_t J, std::int64_t T) {
    const auto n = static_cast<std::int64_t>(P.size());
    const auto m = static_cast<std::int64_t>(Q.size());
    if (w <= 0 || w >= n || PF.size() != P.size() || PP.size() != P.size() || QF.size() != Q.size() ||
        QP.size() != Q.size() || m == 0)
        return {0, 0};
    auto at = [](const auto& v, std::int64_t k) -> decltype(auto) { return v[static_cast<std::size_t>(k)]; };

    const std::int64_t F = at(PF, w);
    const std::int64_t largestCurrent = *std::max_element(QF.begin(), QF.end());
    // True when the current window reaches clearly past the previous one. Without that it has no
    // later context to offer, and differing previous words are not replaced.
    const bool beyond = largestCurrent - static_cast<std::int64_t>(PF.back()) > J;
    // Stops before w; the trailing word is held apart in trailingCore because it may have been cut
    // off by the window end.
    const auto previousWords = words(PP, PF, static_cast<std::size_t>(w));
    const std::string trailingCore =
        wordCore(std::span<const std::string>(PP).subspan(static_cast<std::size_t>(w)));
    const auto currentWords = words(QP, QF, QP.size());

    // Step 1: skip what continues the previous window's last word.
    std::int64_t h = 0;
    while (h < m) {
        const std::string& piece = at(QP, h);
        if (hasWordStartPrefix(piece)) break;
        const bool blank = strippedPiece(piece).empty();
        if (blank || !isPunctuationPiece(piece)) {
            ++h;
            continue;
        }
        if (isJoinerPiece(piece) && h + 1 < m && !hasWordStartPrefix(at(QP, h + 1)) &&
            !isPunctuationPiece(at(QP, h + 1))) {
            h += 2;
            continue;
        }
        break;
    }
    const std::int64_t fragmentEnd = h;

    // Step 2: walk the current words against the previous ones.
    std::int64_t largestMatchedStart = -1;
    std::optional<std::int64_t> dropFrom;
    while (h < m) {
        const std::string& piece = at(QP, h);
        const bool startsWord = startsWordPiece(QP, static_cast<std::size_t>(h));
        // Unattached punctuation up to the trailing word's frame belongs to text the previous
        // tokens already cover.
        if (isPunctuationPiece(piece) && !startsWord && at(QF, h) <= F) {
            ++h;
            continue;
        }
        if (!startsWord) break;
        const auto o = static_cast<std::int64_t>(wordExtent(QP, static_cast<std::size_t>(h)));
        const std::string core = wordCore(std::span<const std::string>(QP).subspan(
            static_cast<std::size_t>(h), static_cast<std::size_t>(o - h)));
        const std::int64_t frame = at(QF, h);
        if (frame > F + J || core.empty()) break;

        std::optional<SeamWord> same;
        // The loop does not stop at a match, so of several equal words within T the last one is
        // taken.
        for (const auto& word : previousWords)
            if (word.core == core && distance(word.frame, frame) <= T) same = word;
        if (same) {
            largestMatchedStart = std::max(largestMatchedStart, same->start);
            h = o;
            continue;
        }
        // "go" against "going" is probably the trailing word itself, heard in part by one window.
        // It is left for step 3 instead of being matched to an earlier word.
        if (!trailingCore.empty() && (core.starts_with(trailingCore) || trailingCore.starts_with(core)))
            break;

        std::optional<std::int64_t> matchedStart;
        bool tryClosest = false;
        {
            // The word has no exact twin, so a later current word that does match serves as an
            // anchor. The trailing word is added as a candidate because it can be that anchor too.
            std::vector<SeamWord> candidates = previousWords;
            candidates.push_back({trailingCore, F, w});
            std::optional<std::pair<std::int64_t, std::int64_t>> hit;  // (j, e)
            std::int64_t j = 0;
            for (const auto& later : currentWords) {
                if (later.start < o || later.frame > F + T) continue;
                for (std::int64_t e = static_cast<std::int64_t>(candidates.size()) - 1; e >= 0; --e) {
                    const auto& candidate = at(candidates, e);
                    if (candidate.core == later.core && distance(candidate.frame, later.frame) <= T) {
                        hit = std::make_pair(j, e);
                        break;
                    }
                }
                if (hit) break;
                ++j;
            }
            if (hit) {
                // Counts back from the anchor. With previous words we, sea, a and trailing bird,
                // current "see a bird" finds "a" at j = 0, e = 2, so index 1 pairs "see" with
                // "sea".
                const std::int64_t index = hit->second - 1 - hit->first;
                if (index < 0 || distance(at(previousWords, index).frame, frame) > 2) {
                    tryClosest = true;
                } else {
                    matchedStart = at(previousWords, index).start;
                }
            } else if (previousWords.empty()) {
                break;
            } else {
                tryClosest = true;
            }
        }
        if (tryClosest) {
            // Reached with no previous words when the anchor was the trailing word itself, which
            // makes index -1.
            if (previousWords.empty()) break;
            const SeamWord* closest = nullptr;
            for (const auto& word : previousWords) {
                if (!closest || distance(word.frame, frame) < distance(closest->frame, frame) ||
                    (distance(word.frame, frame) == distance(closest->frame, frame) &&
                     word.start > closest->start))
                    closest = &word;
            }
            const std::int64_t gap = distance(closest->frame, frame);
            // The closest word must also be nearer in time than the trailing word; otherwise this
            // may be a new reading of the trailing word.
            if (gap <= J && gap < distance(F, frame) && spellingsAgree(closest->core, core)) {
                matchedStart = closest->start;
            } else {
                break;
            }
        }
        const std::int64_t s = *matchedStart;
        // Matches have to move forward through the previous words; stepping back would mean the
        // pairing is wrong.
        if (largestMatchedStart >= s) break;
        // The current reading replaces the previous one from s on, but not below stableTokenFloor
        // and not at index 0. Otherwise the previous spelling stays and the current word is
        // skipped.
        if (s > 0 && s >= stableTokenFloor && beyond) {
            dropFrom = s;
            break;
        }
        h = o;
    }

    // Step 3: the result.
    std::vector<std::string> rest(QP.begin() + h, QP.end());
    const std::string firstCore = wordCore(firstWordPieces(rest));
    std::optional<std::int64_t> nextStart;
    for (std::int64_t k = h; k < m; ++k) {
        if (startsWordPiece(QP, static_cast<std::size_t>(k))) {
            nextStart = k;
            break;
        }
    }
    // Closing punctuation is passed over so that nearNext measures from the last spoken piece of
    // the trailing word.
    std::int64_t lastWordFrame = PF.back();
    for (std::int64_t k = n - 1; k >= w; --k) {
        const std::u32string stripped = withoutMarkers(at(PP, k));
        const bool punctuationOnly =
            !stripped.empty() && std::all_of(stripped.begin(), stripped.end(),
                                             [](char32_t c) { return unicode::isPunctuation(c); });
        if (!punctuationOnly) {
            lastWordFrame = at(PF, k);
            break;
        }
    }
    const bool nearNext = nextStart && at(QF, *nextStart) <= lastWordFrame + J;
    bool confirmed = false;
    if (SP.size() == SF.size()) {
        for (const auto& word : words(SP, SF, SP.size())) {
            if (word.core != trailingCore || distance(word.frame, F) > T) continue;
            const std::int64_t own = distance(word.frame, F);
            // If an earlier previous word with the same core lies closer, the suppressed word is
            // that one and says nothing about the trailing word.
            const bool nearerPrevious =
                std::any_of(previousWords.begin(), previousWords.end(), [&](const SeamWord& p) {
                    return p.core == word.core && distance(p.frame, word.frame) < own;
                });
            if (!nearerPrevious) {
                confirmed = true;
                break;
            }
        }
    }
    const bool endsInPunctuation = isPunctuationPiece(PP.back());
    bool quickNext = false;
    if (nextStart && !confirmed && distance(at(QF, *nextStart), F) <= T) {
        const auto e = static_cast<std::int64_t>(wordExtent(QP, static_cast<std::size_t>(*nextStart)));
        quickNext =
            e < m && startsWordPiece(QP, static_cast<std::size_t>(e)) && at(QF, e) - at(QF, e - 1) <= J;
    }
    bool replace = false;
    if (!firstCore.empty() && !trailingCore.empty()) {
        // With equal words the previous one is replaced just when it ends in punctuation and the
        // next word follows at once: "go." followed by "go home" loses the full stop.
        if (firstCore == trailingCore) {
            replace = endsInPunctuation && quickNext;
        } else if (beyond) {
            replace = (firstCore.starts_with(trailingCore) && nearNext) || (fragmentEnd == 0 && nearNext) ||
                      (fragmentEnd > 0 && nearNext && at(QF, 0) < F);
        }
    }
    // A cut found in step 2 goes further back than w and so takes priority over replacing the
    // trailing word.
    const std::int64_t cut = dropFrom ? *dropFrom : (replace ? w : n);
    const std::int64_t droppedPrevious = n - cut;
    const std::int64_t keptLastFrame = cut > 0 ? at(PF, cut - 1) : -1;

    std::int64_t k = h;
    // The previous copy of the trailing word is kept, so the current copy is skipped. A confirmed
    // word is exempt from this step, since the suppressed tokens already account for the previous
    // copy.
    if (!dropFrom && !replace && firstCore == trailingCore && !confirmed && nextStart &&
        distance(at(QF, *nextStart), F) <= T) {
        k = static_cast<std::int64_t>(wordExtent(QP, static_cast<std::size_t>(*nextStart)));
        if (endsInPunctuation) {
            // The previous text already carries its closing mark, so the marks after the current
            // copy go too and are not doubled.
            while (k < m) {
                const std::u32string stripped = withoutMarkers(at(QP, k));
                const bool punctuationOnly =
                    !stripped.empty() && std::all_of(stripped.begin(), stripped.end(),
                                                     [](char32_t c) { return unicode::isPunctuation(c); });
                if (!punctuationOnly || startsWordPiece(QP, static_cast<std::size_t>(k))) break;
                ++k;
            }
        }
    }
    auto keptHas = [&](std::int64_t index) {
        for (std::int64_t p = 0; p < cut; ++p)
            if (at(P, p) == at(Q, index) && distance(at(PF, p), at(QF, index)) <= T) return true;
        return false;
    };
    while (k < m) {
        const std::string& piece = at(QP, k);
        const bool startsWord = startsWordPiece(QP, static_cast<std::size_t>(k));
        if (isPunctuationPiece(piece) && !startsWord && at(QF, k) <= F) {
            ++k;
            continue;
        }
        if (at(QF, k) > keptLastFrame + J) break;
        // A word is dropped whole or not at all, so a partly matching word does not leave a
        // fragment behind.
        const std::int64_t unitEnd =
            startsWord ? static_cast<std::int64_t>(wordExtent(QP, static_cast<std::size_t>(k))) : k + 1;
        bool all = true;
        for (std::int64_t x = k; x < unitEnd && all; ++x) all = keptHas(x);
        if (!all) break;
        k = unitEnd;
    }
    return {droppedPrevious, k};
}

}  // namespace aurelon
