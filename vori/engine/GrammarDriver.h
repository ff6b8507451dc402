#pragma once

// Written text to spoken text with one language's grammars: classify into tagged tokens, verbalize
// each token (trying the orders of its fields until the verbalize grammar accepts one), join, tidy
// spaces, post-process, and make the spacing around punctuation follow the input.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vori/engine/GrammarLoader.h"
#include "vori/engine/TagParser.h"
#include "vori/engine/TextPieces.h"

namespace vori::fst::driver {

// A token whose fields allow more orders than this is given up after this many verbalize tries
// (every order of seven fields fits), so one token cannot run the engine without bound.
inline constexpr std::size_t kMaxCandidates = 5040;

// A text longer than kLongTextBytes is cut into pieces (TextPieces.h), each read on its own by
// normalize_piece, and the white space between pieces is kept as it is; a shorter text is one piece.
// Where a word was cut in two and either half was read aloud, a space parts the two readings.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                      std::string_view text, std::string_view separator);

// The whole text through classify, verbalize and the finishing steps, as one lattice. Nothing is
// lost: a token the verbalize grammar cannot say is kept as it was written (the input it was read
// from), and so is any text after the last token the tag parser could read.
std::string normalize_piece(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                            std::string_view text, std::string_view separator);

// Every ordering of a list, as lists of positions in lexicographic order.
std::vector<std::vector<std::size_t>> perms(std::size_t count);

// Every serialisation of a field list, orders in their order (nothing is capped here).
std::vector<std::string> permute(const FieldList& fields);

// Calls `candidate` with each serialisation of `fields` in the order permute() lists them, building
// them one at a time, until it returns true; returns whether one did.
bool each_serialisation(const FieldList& fields, const std::function<bool(const std::string&)>& candidate);

std::optional<std::string> verbalize_token(const Grammar& verbalize, const Field& token);

std::string collapse_spaces(std::string_view text);

std::string finish_normalization(const std::vector<std::string>& spoken, const Grammar* post,
                                 std::string_view input, std::string_view separator);

// Step of finish_normalization: spacing next to ASCII punctuation made to follow `reference`.
std::string align_punctuation(std::string_view text, std::string_view reference);

}  // namespace vori::fst::driver
