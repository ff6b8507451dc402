#pragma once

#include <string>
#include <string_view>

namespace aurelon {

// Rewrites an American pronunciation in the Kokoro phoneme alphabet as British English, for the
// answers of the American-only neural word model when a British voice needs them. Three passes over
// the characters: a symbol map (O→Q, ᵻ→ɪ, and the flapped or glottal t sounds ɾ, T, ʔ → t), the
// non-prevocalic "ɹ" dropped with compensation (a length mark after ɜ ɑ ɔ ɛ, a schwa after ɪ ʊ I W,
// nothing after ə), and the vowels æ→a and a short ɑ→ɒ.
namespace MisakiBritishFallback {

// Pure and total; linear in the length of the pronunciation.
std::string fromAmerican(std::string_view pronunciation);

}  // namespace MisakiBritishFallback

}  // namespace aurelon
