#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vori::itn::hi {

// Every Hindi rewriter works on the words of a text: the pieces between runs of Unicode white space.
// The views point into the text passed in.
std::vector<std::string_view> split_words(std::string_view text);

// The pieces a rewriter emits, joined with one space each.
std::string join_pieces(const std::vector<std::string>& pieces);

// A fixed phrase as the rewriters compare it: its words, with nukta letters decomposed.
std::vector<std::string> phrase_words(std::string_view phrase);
// Whether `phrase` stands in `words` from index `at` on.
bool matches_at(std::span<const std::string_view> words, std::size_t at,
                const std::vector<std::string>& phrase);

// The eight precomposed nukta letters (U+0958 to U+095F) and their canonical decompositions: base
// consonant followed by the nukta sign U+093C. The rewriters only ever see the decomposed form.
std::string decompose_nukta(std::string_view text);
std::string compose_nukta(std::string_view text);
bool has_precomposed_nukta(std::string_view text);
bool has_nukta_sign(std::string_view text);

// A non-empty word made only of Devanagari digits (U+0966 to U+096F).
bool is_devanagari_digits(std::string_view word);
// Number of Devanagari digits in such a word.
std::size_t devanagari_digit_count(std::string_view word);

}  // namespace vori::itn::hi
