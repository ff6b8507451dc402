#pragma once

#include <string>
#include <string_view>

namespace vori::itn::hi {

// The Hindi spoken-to-written chain: the trimmed text goes through every Hindi rewriter in turn
// (fixed phrases, money, dates, times, measures, fractions, ordinals, decimals, cardinals, telephone
// numbers, addresses). The rewriters see nukta letters decomposed; a text typed only with precomposed
// nukta letters gets them back.
std::string normalize(std::string_view text);
// The same chain on a text already trimmed (the sentence layer trims with its own rules, which keep
// every byte; this copies the text as it comes).
std::string normalize_trimmed(std::string_view text);

}  // namespace vori::itn::hi
