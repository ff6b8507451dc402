#pragma once

// Rewriting a sentence span by span: the text is cut into pre-tokens (words, with punctuation at
// their edges as tokens of their own), and from each position the longest run of pre-tokens that a
// chain changes is replaced by its rewrite; every pre-token no run covers is copied with its spacing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vori/engine/Tagger.h"

namespace vori {

struct Pretoken {
    std::string text;          // non-empty, no white space
    std::string space_before;  // "" (attached, or first of the text) or " "
    bool operator==(const Pretoken&) const = default;
};

// A chain offered one span: its rewrite with the tagger's score, or nothing.
using Scorer = std::function<std::optional<ScoredRewrite>(std::string_view span)>;

struct BestSpan {
    std::string text;     // the rewrite, untrimmed
    std::size_t end = 0;  // one past the last pre-token covered
    std::uint8_t score = 0;
    bool operator==(const BestSpan&) const = default;
};

std::vector<Pretoken> pretokenize(std::string_view text);

// The text of pre-tokens [begin, end): the first one's text, then each later separator and text.
std::string span_text(const std::vector<Pretoken>& tokens, std::size_t begin, std::size_t end);

// Appends one piece; an attached piece starting with a letter or digit after a closing mark gets a
// space, so "th" after "(5)" reads "(5) th".
void push_detokenized(std::string& output, std::string_view separator, std::string_view text);

// The longest span from `start` (ending at most at `limit`) whose rewrite is non-blank and differs
// from the span; shorter spans never replace it, whatever their scores.
std::optional<BestSpan> best_span(const std::vector<Pretoken>& tokens, std::size_t start, std::size_t limit,
                                  const Scorer& scorer);

struct WalkVariant {
    bool unify_quotes = false;  // written-to-spoken: a pair of grave accents becomes a double quote
    bool date_check = false;    // English spoken-to-written: a date gives up its last pre-token
                                // to a higher-scored rewrite that starts there
};

// The sentence walk; a maximum span of 0 counts as 1. When `rewritten` is given it is set to whether
// any span was replaced by its rewrite.
std::string sentence_walk(std::string_view text, std::size_t max_span, const Scorer& scorer,
                          WalkVariant variant, bool* rewritten = nullptr);

// The score the English spoken-to-written chain gives a date.
inline constexpr std::uint8_t kDateScore = 88;

}  // namespace vori
