/*
 * Turns vocabulary terms into lookup tables once, then answers each decoding step from them. make
 * reduces the terms to entries; the constructor indexes the pieces by normal form, grows a prefix
 * tree over the entries and precomputes, through accumulate, what each entry offers at each
 * matched length. From then on observe appends a token's scalars to a bounded tail, and candidates
 * walks the tail's suffixes through the tree and merges the continuations into the fixed list of
 * term starts. Only the tail, the kept list, its scratch map and the validity flag change after
 * construction, so tokens must be observed in the order they were emitted.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronVocabularyBias.h"

#include <algorithm>

#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

constexpr char32_t kWordStart = U'\u2581';

// Pieces and surfaces are compared lower-cased and composed.
std::string normalForm(std::string_view text) {
    return unicode::nfc(unicode::lowercased(text));
}

// A character (grapheme cluster) is white space when its first scalar is.
bool isWhitespaceCharacter(const std::string& character) {
    const std::u32string scalars = unicode::toCodePoints(character);
    return !scalars.empty() && unicode::isWhitespace(scalars.front());
}

// NaN and weights above the ceiling take the default; there is no lower clamp.
float boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
    // Comparisons with NaN are false, which is what sends NaN to the default. A weight of -1
    // passes here and makes usableSurfaces drop the term.
    if (term.weight && *term.weight <= NemotronVocabularyBias::weightCeiling) return *term.weight;
    return defaultBoost;
}

// Counts grapheme clusters, so a combining accent adds nothing. A single wide-script scalar
// anywhere lowers the minimum: "東京" passes with 2 characters, "a b" fails with 2.
bool isUsable(const std::string& surface) {
    if (!unicode::isValidUtf8(surface)) return false;
    std::size_t characters = 0;
    for (const auto& character : unicode::graphemes(surface))
        if (!isWhitespaceCharacter(character)) ++characters;
    const std::u32string scalars = unicode::toCodePoints(surface);
    const bool wide = std::any_of(scalars.begin(), scalars.end(), NemotronVocabularyBias::isWideScript);
    return characters >= (wide ? 2u : 3u);
}

// The text, then each alias, of a term whose boost is positive, when usable.
std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float boost) {
    std::vector<std::string> surfaces;
    // The negated form also rejects a NaN boost, which can still arrive through the default.
    if (!(boost > 0)) return surfaces;
    if (isUsable(term.text)) surfaces.push_back(term.text);
    if (term.aliases)
        for (const auto& alias : *term.aliases)
            if (isUsable(alias)) surfaces.push_back(alias);
    return surfaces;
}

}  // namespace

bool NemotronVocabularyBias::isWideScript(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

std::u32string NemotronVocabularyBias::pieceForm(std::string_view surface) {
    const std::string normal = normalForm(surface);
    const std::u32string scalars = unicode::toCodePoints(normal);
    // Decided once for the whole form, so a Latin word that follows a wide-script start gets no
    // mark either. The emptiness test keeps front() off an empty string.
    const bool markWords = scalars.empty() || !isWideScript(scalars.front());
    std::u32string form;
    form.reserve(scalars.size() + 4);
    // Starts true to mark the first word. A run of blanks only sets it again, so several blanks
    // give one mark and trailing blanks give none.
    bool wordStart = true;
    for (const auto& character : unicode::graphemes(normal)) {
        if (isWhitespaceCharacter(character)) {
            wordStart = true;
            continue;
        }
        if (wordStart && markWords) form.push_back(kWordStart);
        wordStart = false;
        form += unicode::toCodePoints(character);
    }
    return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(
    const std::vector<CustomVocabularyTerm>& terms, const Pieces& pieces, float defaultBoost) {
    std::vector<Entry> entries;
    for (const auto& term : terms) {
        const float boost = boostOf(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, boost))
            entries.push_back({pieceForm(surface), boost});
    }
    if (entries.empty()) return nullptr;
    return std::make_unique<NemotronVocabularyBias>(Passkey{}, std::move(entries), pieces);
}

NemotronVocabularyBias::NemotronVocabularyBias(Passkey, std::vector<Entry> entries, const Pieces& pieces)
    : entries_(std::move(entries)) {
    // Only a term's unfinished beginning can lead to an offer, so text longer than the longest
    // form could never matter.
    for (const auto& entry : entries_) tailCap_ = std::max(tailCap_, entry.pieceForm.size());

    for (const auto& [id, piece] : pieces) {
        // Special and language-tag tokens are never part of a term.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        if (!unicode::isValidUtf8(piece)) continue;
        std::string normal = normalForm(piece);
        // Two indexes serve two directions: observe goes from id to scalars, accumulate from
        // spelling to ids. Pieces that differ only in case share one key, hence a list of ids. The
        // string is moved last because this line still reads it.
        pieceById_[id] = unicode::toCodePoints(normal);
        idsByPiece_[std::move(normal)].push_back(id);
    }
    // The iteration order of the pieces decides nothing observable, but the lists stay sorted so that
    // one vocabulary always gives one candidate order.
    for (auto& [piece, ids] : idsByPiece_) std::sort(ids.begin(), ids.end());

    nodes_.emplace_back();
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        std::int32_t node = 0;
        for (const char32_t scalar : entries_[index].pieceForm) {
            const auto found = nodes_[static_cast<std::size_t>(node)].children.find(scalar);
            std::int32_t child = 0;
            if (found == nodes_[static_cast<std::size_t>(node)].children.end()) {
                // The child's index is the size before the append. Nodes are addressed by index
                // throughout because emplace_back may reallocate the vector and leave references
                // into it dangling.
                child = static_cast<std::int32_t>(nodes_.size());
                nodes_[static_cast<std::size_t>(node)].children.emplace(scalar, child);
                nodes_.emplace_back();
            } else {
                child = found->second;
            }
            node = child;
            // Recorded after stepping down, so the root lists no entry while a form of 9 scalars
            // is listed in 9 nodes.
            nodes_[static_cast<std::size_t>(node)].entryIndices.push_back(static_cast<std::int32_t>(index));
        }
    }

    continuations_.resize(entries_.size());
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const Entry& entry = entries_[index];
        // What an entry offers with nothing matched is the same at every step, so it is merged
        // over all entries once, here.
        for (const auto& candidate : accumulate(entry, 0)) {
            float& boost = freshStart_.try_emplace(candidate.tokenId, candidate.boost).first->second;
            boost = std::max(boost, candidate.boost);
        }
        auto& byOffset = continuations_[index];
        // Slot 0 stays empty, since the starts are held in freshStart_. There is no slot for a
        // full match, which candidates checks before indexing.
        byOffset.resize(entry.pieceForm.size());
        for (std::size_t offset = 1; offset < entry.pieceForm.size(); ++offset)
            byOffset[offset] = accumulate(entry, offset);
    }
    freshStartList_.reserve(freshStart_.size());
    for (const auto& [id, boost] : freshStart_) freshStartList_.push_back({id, boost});
    // The positions recorded below are indices into the sorted list, so the sort has to come
    // first.
    std::sort(freshStartList_.begin(), freshStartList_.end(),
              [](const Candidate& a, const Candidate& b) { return a.tokenId < b.tokenId; });
    for (std::size_t position = 0; position < freshStartList_.size(); ++position)
        freshStartPosition_[freshStartList_[position].tokenId] = position;
    tail_.reserve(tailCap_ * 2);
}

// Lengthens a stretch scalar by scalar from the offset and looks each one up. For "▁tamarind" at
// offset 3 it tries "m", "ma", "mar" and so on to the end, so short and long pieces are offered
// side by side.
std::vector<NemotronVocabularyBias::Candidate> NemotronVocabularyBias::accumulate(const Entry& entry,
                                                                                  std::size_t offset) const {
    std::vector<Candidate> offered;
    const std::u32string& form = entry.pieceForm;
    if (offset >= form.size()) return offered;
    std::string stretch;
    std::size_t letters = 0;
    for (std::size_t position = offset; position < form.size(); ++position) {
        unicode::appendUtf8(stretch, form[position]);
        // Marks are not letters: "▁t" counts 1, "▁ta" counts 2. The rule below needs a marked
        // form, so "東" alone may still start "東京タ".
        if (form[position] != kWordStart) ++letters;
        if (position == offset && form[position] == kWordStart) continue;  // a lone "▁" starts nothing
        const auto found = idsByPiece_.find(stretch);
        if (found == idsByPiece_.end()) continue;
        // A lone first letter of a word (such as "▁t") is never offered as the start of a term.
        if (offset == 0 && form.front() == kWordStart && letters < 2) continue;
        for (const std::int64_t id : found->second) {
            const auto same = std::find_if(offered.begin(), offered.end(),
                                           [&](const Candidate& c) { return c.tokenId == id; });
            if (same == offered.end())
                offered.push_back({id, entry.boost});
            else
                same->boost = std::max(same->boost, entry.boost);
        }
    }
    return offered;
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
    const auto found = pieceById_.find(tokenId);
    if (found == pieceById_.end()) return;
    tail_ += found->second;
    // Cuts whole scalars from the front, not whole tokens, so the tail may begin in the middle of
    // a piece.
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cacheValid_ = false;
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cacheValid_ = false;
}

// Works only while candidates rebuilds the list: cached_ begins as a copy of freshStartList_, so a
// start's recorded position is also its index in cached_. Other ids are appended once and found
// again through addedPosition_.
void NemotronVocabularyBias::offer(const Candidate& candidate) {
    const auto fresh = freshStartPosition_.find(candidate.tokenId);
    std::size_t position = 0;
    if (fresh != freshStartPosition_.end()) {
        position = fresh->second;
    } else {
        const auto [added, inserted] = addedPosition_.try_emplace(candidate.tokenId, cached_.size());
        if (inserted) {
            cached_.push_back(candidate);
            return;
        }
        position = added->second;
    }
    cached_[position].boost = std::max(cached_[position].boost, candidate.boost);
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cacheValid_) return cached_;
    cached_.assign(freshStartList_.begin(), freshStartList_.end());
    // These indices point into the previous list and would be wrong for the new one.
    addedPosition_.clear();
    const std::size_t t = tail_.size();
    // Longest suffix first; a suffix that leaves the tree matches no term's beginning.
    for (std::size_t start = t - std::min(tailCap_, t); start < t; ++start) {
        // Each suffix is walked from the root again. With the tail "▁tamar" and the term
        // "▁tamarind", only the full suffix gets through; "tamar" already fails at its first
        // scalar.
        std::int32_t node = 0;
        bool walked = true;
        for (std::size_t position = start; position < t; ++position) {
            const auto& children = nodes_[static_cast<std::size_t>(node)].children;
            const auto child = children.find(tail_[position]);
            if (child == children.end()) {
                walked = false;
                break;
            }
            node = child->second;
        }
        if (!walked) continue;
        const std::size_t matched = t - start;
        for (const std::int32_t index : nodes_[static_cast<std::size_t>(node)].entryIndices) {
            const auto& byOffset = continuations_[static_cast<std::size_t>(index)];
            // A term matched to its end offers nothing. With "▁tam" and "▁tamarind" as entries,
            // the tail "▁tam" matches 4 scalars and only the longer entry goes on.
            if (matched >= byOffset.size()) continue;
            for (const auto& candidate : byOffset[matched]) offer(candidate);
        }
    }
    cacheValid_ = true;
    return cached_;
}

}  // namespace aurelon
