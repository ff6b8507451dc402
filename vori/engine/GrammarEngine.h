#pragma once

// Runs one grammar over one string: the cheapest path of the string's byte acceptor composed with the
// grammar, found by one relaxation pass over the composed states in a topological order.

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

// The label pairs of the cheapest accepting path of `grammar` restricted to `text`, or nothing. A
// search over the input positions that never builds the composed machine: its time and memory grow
// with the length of the text times the grammar states it reaches at each position.
std::optional<LabelPath> apply_labels(const Grammar& grammar, std::string_view text);

// The same by the toolkit: the input machine composed with the grammar in full, trimmed, epsilon-free,
// and read by cheapest_path. The search above falls back to it for a grammar whose arcs that read
// nothing form a cycle; the tests hold the two to the same costs.
std::optional<LabelPath> compose_labels(const Grammar& grammar, std::string_view text);

// The cheapest path's output bytes as UTF-8 text (invalid sequences become U+FFFD), or nothing;
// an empty output counts as nothing.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);

// The cheapest path of an already composed machine, by the relaxation and tie rules above. Split out
// so the tie rules can be checked on machines built by hand.
std::optional<LabelPath> cheapest_path(const Grammar& machine);

}  // namespace vori::fst::engine
