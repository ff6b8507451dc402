#pragma once

// The transducer operations the grammar language is made of, over OpenFst's standard arcs (tropical
// weights) with UTF-8 bytes as labels and 0 as epsilon. Every function returns a new machine and
// leaves its arguments alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fst/vector-fst.h>

namespace vori::grammar_compiler {

using Arc = ::fst::StdArc;
using Machine = ::fst::StdVectorFst;
using Label = Arc::Label;

// Accepts the empty string only.
Machine empty_string();
// Accepts nothing.
Machine nothing();
// Accepts exactly these bytes.
Machine string_acceptor(std::string_view bytes);
// A path reading `input` and writing `output`, byte against byte, the shorter side padded with
// epsilons.
Machine string_pair(std::string_view input, std::string_view output);

// One UTF-8 character: any of the code point ranges given, or with `negate` any valid character
// outside them (U+0000 excluded either way).
Machine char_class(const std::vector<std::pair<char32_t, char32_t>>& ranges, bool negate);
// Any one valid UTF-8 character but U+0000.
Machine any_char();

Machine concat(const Machine& a, const Machine& b);
Machine unite(const Machine& a, const Machine& b);
Machine unite_all(const std::vector<Machine>& parts);
// `a` repeated from `min` to `max` times; max < 0 means without bound.
Machine repeat(const Machine& a, int min, int max);
// Reads what `input` reads and writes what `output` writes.
Machine cross(const Machine& input, const Machine& output);
Machine compose(const Machine& a, const Machine& b);
// The inputs of `a` that `b` does not read (b is read as an acceptor of its input side).
Machine difference(const Machine& a, const Machine& b);
Machine input_side(const Machine& a);
Machine output_side(const Machine& a);
Machine invert(const Machine& a);
// Reads what `a` reads and writes nothing; writes what `a` writes from nothing.
Machine delete_input(const Machine& a);
Machine insert_output(const Machine& a);
// The same paths with every weight zero.
Machine unweighted(const Machine& a);
// Adds `weight` to every path.
Machine weighted(const Machine& a, float weight);
// Adds `weight` for every input byte read.
Machine charge_per_byte(const Machine& a, float weight);
// Same relation and weights, fewer states: epsilon removal, then determinisation and minimisation
// of the machine read as an acceptor of (input, output, weight) triples.
Machine optimize(const Machine& a);
// Sorted by input label, the order composition searches in.
Machine sorted_by_input(const Machine& a);

bool is_acceptor(const Machine& a);

struct MapRow {
    std::string input;
    std::string output;
    float weight = 0.0f;
};
// The union of the rows' pairs, optimised.
Machine string_map(const std::vector<MapRow>& rows);

// Splices `part` between two states of `into`: epsilon arcs from `from` to the part's start and from
// each of its final states (carrying the final weight) to `to`.
void splice(Machine& into, Arc::StateId from, const Machine& part, Arc::StateId to);

// The cheapest output of `a` for `input`, or nothing when `a` does not read it (for checks).
bool apply(const Machine& a, std::string_view input, std::string& output, float& cost);

}  // namespace vori::grammar_compiler
