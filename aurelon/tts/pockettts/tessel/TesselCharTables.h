#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace aurelon {

// The character tables of the Tessel normaliser's scalar pass. `folds` is built on first use (safe
// from any thread) and never changed; the rest are fixed.
namespace TesselCharTables {

// Accented Latin letters to their ASCII letter: every scalar from U+00C0 to U+1EFF whose full
// canonical decomposition has more than one scalar and begins with an ASCII letter ("ā" to "a", "Ạ"
// to "A", "İ" to "I"), except the common Western European letters of U+00C0 to U+00FC that the
// pack's tokenizer reads as they are ("é", "ü", "ñ", "ç", "à" stay; "ì", "ò", "ý", "ÿ" fold). 442
// entries, computed from the Unicode character database.
const std::unordered_map<char32_t, char32_t>& folds();

// alpha ... omega in alphabet order (24 names, final sigma shares "sigma").
inline constexpr std::array<std::u32string_view, 24> greekNames{
    U"alpha", U"beta",  U"gamma",  U"delta",   U"epsilon", U"zeta", U"eta",     U"theta",
    U"iota",  U"kappa", U"lambda", U"mu",      U"nu",      U"xi",   U"omicron", U"pi",
    U"rho",   U"sigma", U"tau",    U"upsilon", U"phi",     U"chi",  U"psi",     U"omega"};

// The plain character of a subscript ("₂" gives "2", "ₓ" "x"), or none.
std::optional<char32_t> subscriptBase(char32_t scalar);

// Scalars that only separate words: "*", brackets, the middle dot, en and em dashes, bullets, arrows.
bool isSpaceLike(char32_t scalar);

// The spoken word of a mathematical symbol ("×" gives "times", "≤" "less than or equal to"), or none.
std::optional<std::u32string_view> symbol(char32_t scalar);

}  // namespace TesselCharTables

}  // namespace aurelon
