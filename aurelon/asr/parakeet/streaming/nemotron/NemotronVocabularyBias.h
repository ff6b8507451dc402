#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

struct CustomVocabularyTerm;

// Logit bonuses that steer greedy decoding towards the user's custom vocabulary terms. Every usable
// surface of every term (its text and aliases) is written the way the tokenizer's pieces write words
// ("▁" before each word, lower-cased and composed); a prefix tree over these forms follows the end of
// the decoded text, and each decoding step is offered the tokens that can start a term and the tokens
// that continue a term whose beginning the decoded text ends with.
//
//   auto bias = NemotronVocabularyBias::make(terms, pieces, NemotronVocabularyBias::standardBoost);
//   if (bias) {
//       for (const auto& c : bias->candidates()) score[c.tokenId] = logits[c.tokenId] + c.boost;
//       ...
//       bias->observe(emittedTokenId);   // every emitted token, in order
//   }
//
// Not safe for concurrent use: its owner calls it from one thread at a time.
class NemotronVocabularyBias {
public:
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;  // added to the token's logit
        bool operator==(const Candidate&) const = default;
    };
    // One usable surface of a term.
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
        bool operator==(const Entry&) const = default;
    };
    // Token id to the tokenizer's raw piece.
    using Pieces = std::unordered_map<std::int64_t, std::string>;

    // The boost of a term without a weight.
    static constexpr float standardBoost = 4.5f;
    // A weight above this is a rescoring value, not a logit bonus; such terms get the default boost.
    static constexpr float weightCeiling = 6.0f;

    // Nothing when no term yields a usable surface. A term's boost is its weight when it has one of at
    // most weightCeiling, otherwise `defaultBoost`; a boost of 0 or less drops the term with all its
    // aliases. A surface is usable when it has at least 3 characters other than white space (2 when it
    // holds kana, CJK or Hangul). Pieces in angle brackets (special and language-tag tokens) are never
    // offered. Surfaces and pieces that are not valid UTF-8 are skipped.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const Pieces& pieces, float defaultBoost);

    // Follows an emitted token: its piece joins the end of the decoded text (at most tailCap scalars are
    // kept). Ids without a usable piece (blank, tags, unknown ids) change nothing.
    void observe(std::int64_t tokenId);
    // Forgets the decoded text.
    void resetMatchState();
    // The match state (the decoded text it follows), to put back after a decode that is undone.
    std::u32string matchState() const { return tail_; }
    void restoreMatchState(std::u32string state) {
        tail_ = std::move(state);
        cacheValid_ = false;
    }
    // The candidates for the next decoding step, each token id once with the largest boost offered for
    // it; unordered. The list is kept until an observed token changes the decoded text.
    const std::vector<Candidate>& candidates();

    // The piece form of a surface: lower-cased, composed, white space dropped, "▁" before the first
    // character and before each character after white space, unless the first scalar is kana, CJK or
    // Hangul ("New York" -> "▁new▁york", "Go言語" -> "▁go言語", "東京" -> "東京").
    static std::u32string pieceForm(std::string_view surface);
    // Whether the scalar belongs to a script that does not separate words by spaces.
    static bool isWideScript(char32_t scalar);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::unordered_map<std::int64_t, float>& freshStartCandidates() const { return freshStart_; }
    std::u32string_view tail() const { return tail_; }
    std::size_t tailCap() const { return tailCap_; }
    // Whether candidates() would answer with the kept list instead of walking the tree again.
    bool hasCachedCandidates() const { return cacheValid_; }

    struct Passkey {
        explicit Passkey() = default;
    };
    NemotronVocabularyBias(Passkey, std::vector<Entry> entries, const Pieces& pieces);

private:
    struct TrieNode {
        std::unordered_map<char32_t, std::int32_t> children;  // index into nodes_
        std::vector<std::int32_t> entryIndices;               // entries whose form starts with this prefix
    };
    // What an entry offers when its first `offset` scalars are matched: every id whose piece spells a
    // stretch of the form beginning there.
    std::vector<Candidate> accumulate(const Entry& entry, std::size_t offset) const;
    void offer(const Candidate& candidate);

    std::vector<Entry> entries_;
    std::vector<TrieNode> nodes_;  // nodes_[0] is the root
    std::unordered_map<std::string, std::vector<std::int64_t>> idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string> pieceById_;
    std::unordered_map<std::int64_t, float> freshStart_;
    std::vector<Candidate> freshStartList_;
    std::unordered_map<std::int64_t, std::size_t> freshStartPosition_;
    // continuations_[e][k]: what entry e offers with k scalars matched (k from 1 to its length - 1).
    std::vector<std::vector<std::vector<Candidate>>> continuations_;
    std::size_t tailCap_ = 0;

    std::u32string tail_;
    std::vector<Candidate> cached_;
    bool cacheValid_ = false;
    std::unordered_map<std::int64_t, std::size_t> addedPosition_;  // scratch of candidates()
};

}  // namespace aurelon
