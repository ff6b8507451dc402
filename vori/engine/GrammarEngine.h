#pragma once

// Runs one grammar over one string: the string's byte acceptor composed with the grammar, trimmed,
// epsilon-free, and the cheapest path read off by one relaxation pass over a depth-first order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vori/engine/GrammarLoader.h"

namespace vori::fst::engine {

// (input label, output label) pairs of a path, in path order.
using LabelPath = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The linear acceptor over the bytes of the text: state i goes to i + 1 on byte i, the last state is
// final, every weight is zero.
Grammar input_machine(std::string_view text);

// The label pairs of the cheapest accepting path of `grammar` restricted to `text`, or nothing.
std::optional<LabelPath> apply_labels(const Grammar& grammar, std::string_view text);

// The cheapest path's output bytes as UTF-8 text (invalid sequences become U+FFFD), or nothing;
// an empty output counts as nothing.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

// The cheapest path of an already composed machine, by the relaxation and tie rules above. Split out
// so the tie rules can be checked on machines built by hand.
std::optional<LabelPath> cheapest_path(const Grammar& machine);

}  // namespace vori::fst::engine
