/*
 * Sorts vocabulary pieces into the sets that guide the joining of overlapping decode windows, and
 * removes words that a join left twice in different letter case. One scan per vocabulary fills the
 * sets, and a small cache behind a mutex shares them between callers and threads. The helpers on
 * token sequences look up pieces in the vocabulary directly: one reduces a word to a comparable
 * form, the other walks the merged tokens word by word.
 */
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

constexpr char32_t wordMarker = U'\u2581';
const std::string wordMarkerUtf8 = "\u2581";

bool startsWord(const std::string& piece) {
    return piece.rfind(wordMarkerUtf8, 0) == 0 || (!piece.empty() && piece[0] == ' ');
}

bool isPunctuationOrSymbol(char32_t c) {
    return unicode::isPunctuation(c) || unicode::isSymbol(c);
}

// The marker U+2581 is itself a Unicode symbol, so a bare marker and a marker with a full stop
// both pass, while a space with a full stop fails on the space.
bool isPunctuationPiece(const std::string& piece) {
    if (piece.empty()) return false;
    for (char32_t c : unicode::toCodePoints(piece))
        if (!isPunctuationOrSymbol(c)) return false;
    return true;
}

// The piece without its leading word marker or space.
std::string withoutMarker(const std::string& piece) {
    if (piece.rfind(wordMarkerUtf8, 0) == 0) return piece.substr(wordMarkerUtf8.size());
    if (!piece.empty() && piece[0] == ' ') return piece.substr(1);
    return piece;
}

std::string trimPunctuationAndSpace(const std::string& text) {
    std::u32string points = unicode::toCodePoints(text);
    auto strip = [](char32_t c) { return unicode::isPunctuation(c) || unicode::isWhitespace(c); };
    std::size_t begin = 0, end = points.size();
    while (begin < end && strip(points[begin])) ++begin;
    while (end > begin && strip(points[end - 1])) --end;
    return unicode::fromCodePoints(points.substr(begin, end - begin));
}

}  // namespace

bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
    if (piece.empty()) return false;
    return startsWord(piece) || isPunctuationPiece(piece);
}

// No vocabulary gives nullopt, while a vocabulary without a safe piece gives an empty set, so the
// two can be told apart.
std::optional<TokenIdSet> ChunkProcessor::spliceSafeTokenIds(const AsrVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary)
        if (isSpliceSafePiece(piece)) ids.insert(id);
    return ids;
}

std::optional<TokenIdSet> ChunkProcessor::punctuationTokenIds(const AsrVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary)
        if (isPunctuationPiece(piece)) ids.insert(id);
    return ids;
}

// Groups ids by lower-cased piece. The word marker is part of the key, so "the" with and without
// it are separate families. A piece without a variant gets no entry.
std::optional<CaseVariantMap> ChunkProcessor::caseVariantCanonicalIds(const AsrVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::map<std::string, std::vector<std::int64_t>> groups;
    for (const auto& [id, piece] : vocabulary) groups[unicode::lowercased(piece)].push_back(id);
    CaseVariantMap map;
    for (auto& [key, ids] : groups) {
        if (ids.size() < 2) continue;
        std::sort(ids.begin(), ids.end());
        // The lower-case spelling is canonical (the smallest id when two ids spell it); without one,
        // the smallest id of the family.
        std::int64_t canonical = ids.front();
        // The ids ascend, so the first exact match is the smallest. With 1 "the" and 2 "The" both
        // map to 1; with 7 "US" and 8 "Us" nothing matches and both map to 7.
        for (std::int64_t id : ids) {
            if (vocabulary.at(static_cast<int>(id)) == key) {
                canonical = id;
                break;
            }
        }
        for (std::int64_t id : ids) map[id] = canonical;
    }
    if (map.empty()) return std::nullopt;
    return map;
}

std::shared_ptr<const ChunkProcessor::TokenClasses> ChunkProcessor::tokenClassesOf(
    const std::shared_ptr<const AsrVocabulary>& vocabulary) {
    // The sets depend on nothing but the vocabulary, which never changes once made, and scanning a
    // vocabulary of thousands of pieces takes longer than merging the seams of an hour of audio; the
    // sets of the last few vocabularies are kept.
    static std::mutex mutex;
    static std::deque<std::pair<std::weak_ptr<const AsrVocabulary>, std::shared_ptr<const TokenClasses>>>
        kept;
    constexpr std::size_t keptCount = 4;
    if (!vocabulary) {
        static const auto none = std::make_shared<const TokenClasses>();
        return none;
    }
    // Compares owners, not addresses: a new vocabulary may reuse the address of a freed one, but
    // the weak pointer keeps the old control block distinct. Pointers without an owner compare
    // equal, and the expired test rejects those.
    auto same = [&](const std::weak_ptr<const AsrVocabulary>& other) {
        return !other.owner_before(vocabulary) && !vocabulary.owner_before(other) && !other.expired();
    };
    {
        std::lock_guard lock(mutex);
        for (const auto& [owner, classes] : kept)
            if (same(owner)) return classes;
    }
    // The scan runs with the mutex free, so it holds up no other caller. Threads that miss at the
    // same moment each make sets with equal contents.
    auto made = std::make_shared<TokenClasses>();
    made->spliceSafe = spliceSafeTokenIds(*vocabulary);
    made->caseVariants = caseVariantCanonicalIds(*vocabulary);
    made->punctuation = punctuationTokenIds(*vocabulary);
    std::lock_guard lock(mutex);
    // Dead entries go first so that they don't crowd out live ones. New entries enter at the front
    // and a hit moves nothing, so a fifth live vocabulary pushes out the oldest.
    std::erase_if(kept, [](const auto& entry) { return entry.first.expired(); });
    kept.emplace_front(vocabulary, made);
    if (kept.size() > keptCount) kept.pop_back();
    return made;
}

std::string ChunkProcessor::comparableWord(const std::vector<std::int64_t>& ids,
                                           const AsrVocabulary& vocabulary) {
    std::string text;
    for (std::int64_t id : ids) {
        auto it = vocabulary.find(static_cast<int>(id));
        // An unknown id is written out, such as "#7", so words with different unknown ids stay
        // different.
        if (it == vocabulary.end()) {
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            text += "#" + std::to_string(id);
            VOXTIL_GCC12_WARNINGS_END
            continue;
        }
        for (char32_t c : unicode::toCodePoints(it->second))
            if (c != wordMarker && !isPunctuationOrSymbol(c)) unicode::appendUtf8(text, c);
    }
    // Case-, diacritic- and width-insensitive form.
    return unicode::caseFolded(unicode::nfkc(unicode::foldingDiacritics(text)));
}

// Splits the tokens into words, then compares each word with the last one kept. Seams are not
// passed in: neighbours that differ only in case and start within the overlap length count as one
// word decoded twice. Needs tokens in time order.
std::vector<DecodedToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<DecodedToken>& tokens,
                                                                     const AsrVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const auto overlapFrames = static_cast<std::int64_t>(std::lround(overlapSeconds_ / frameSeconds));

    struct Word {
        std::size_t begin = 0, end = 0;  // token positions
        std::string core;
        std::int64_t startTimestamp = 0;
        bool endsSentence = false;
        bool dropped = false;
    };
    auto pieceOf = [&](const DecodedToken& t) -> const std::string* {
        auto it = vocabulary.find(static_cast<int>(t.token));
        return it == vocabulary.end() ? nullptr : &it->second;
    };
    std::vector<Word> words;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string* piece = pieceOf(tokens[i]);
        // The first token opens a word even if it is a continuation, so words.back() exists below.
        // Unknown ids join the current word.
        if (i == 0 || (piece && startsWord(*piece)))
            words.push_back({i, i, {}, tokens[i].timestamp, false, false});
        words.back().end = i + 1;
    }
    for (auto& w : words) {
        std::string text;
        for (std::size_t i = w.begin; i < w.end; ++i)
            if (const std::string* piece = pieceOf(tokens[i])) text += withoutMarker(*piece);
        const char last = text.empty() ? '\0' : text.back();
        w.endsSentence = last == '.' || last == '?' || last == '!' || last == ':';
        w.core = trimPunctuationAndSpace(text);
    }

    auto isAllLower = [](const std::string& s) { return s == unicode::lowercased(s); };
    auto startsWithLetter = [](const std::string& s) {
        const std::u32string points = unicode::toCodePoints(s);
        return !points.empty() && unicode::isLetter(points.front());
    };
    // Points into words, which must not grow from here on.
    Word* reference = nullptr;
    for (auto& w : words) {
        // Any condition met here keeps both words and makes this one the new reference. A capital
        // after a sentence end is normal spelling, so "the." then "The" both stay. A word of only
        // punctuation has an empty core and separates its neighbours.
        if (!reference || reference->core.empty() || w.core.empty() || w.core == reference->core ||
            unicode::lowercased(w.core) != unicode::lowercased(reference->core) ||
            !startsWithLetter(w.core) || reference->endsSentence ||
            w.startTimestamp - reference->startTimestamp > overlapFrames) {
            reference = &w;
            continue;
        }
        // The same word in two letter cases across a seam: keep the lower-case form.
        if (!isAllLower(w.core)) {
            // The reference stays, so the next gap is measured from the kept word: Apple at 10,
            // apple at 15 and APPLE at 20 leave apple at 15.
            w.dropped = true;
        } else if (!isAllLower(reference->core)) {
            reference->dropped = true;
            reference = &w;
        } else {
            w.dropped = true;
        }
    }
    std::vector<DecodedToken> out;
    out.reserve(tokens.size());
    for (const auto& w : words)
        if (!w.dropped)
            out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(w.begin),
                       tokens.begin() + static_cast<std::ptrdiff_t>(w.end));
    return out;
}

}  // namespace aurelon
