#pragma once

// The sentence frames of the classify grammars: how a written text is cut into tokens. Semiotic
// tokens (numbers, dates, amounts ...) come from the language's grammar; everything between them is
// plain text, passed on as a token of its own with its quotes and backslashes escaped.

#include "Machines.h"

namespace vori::grammar_compiler {

// One Unicode White_Space character.
Machine white_space();

// A plain-text token: reads what `text` reads and writes it as tokens { name: "..." } with every
// '"' written \q and every '\' written \\, so that no quote inside can end the value early.
Machine plain_token(const Machine& text);

// For languages that separate words with spaces: tokens stand between white space, and a semiotic
// token may also touch a plain token where the plain side has an edge mark (a bracket, a quote, a
// stop) next to it. Plain text is made of words of `word_char` characters joined by single spaces.
// Each byte read inside a semiotic token costs -1, so the longest readings win and plain text
// costs nothing.
Machine spaced_frame(const Machine& semiotic, const Machine& word_char, const Machine& edge_char);

// For languages written without spaces: semiotic tokens may stand anywhere, and the plain text
// between them (spaces included) is kept as it is.
Machine unspaced_frame(const Machine& semiotic, const Machine& text_char);

}  // namespace vori::grammar_compiler
