/*
 * Builds small weighted byte transducers and combines them into larger ones, mostly by copying an
 * argument and letting OpenFst change the copy. Strings and characters are the starting points;
 * splice joins parts into one machine by epsilon arcs, compose and difference match machines
 * against each other, and optimize shrinks what a union leaves behind. Epsilon arcs pile up along
 * the way, so difference and optimize remove them before they determinise. A weight is a cost that
 * adds up along a path, and apply picks the path where the sum is least.
 */
#include "Machines.h"

#include <algorithm>
#include <limits>

#include <fst/arc-map.h>
#include <fst/arcsort.h>
#include <fst/closure.h>
#include <fst/compose.h>
#include <fst/concat.h>
#include <fst/connect.h>
#include <fst/determinize.h>
#include <fst/difference.h>
#include <fst/encode.h>
#include <fst/invert.h>
#include <fst/minimize.h>
#include <fst/project.h>
#include <fst/rmepsilon.h>
#include <fst/shortest-path.h>
#include <fst/union.h>

#include "vori/engine/Utf8.h"

namespace vori::grammar_compiler {
namespace {

using StateId = Arc::StateId;
using Weight = Arc::Weight;

// Adds one arc per byte of [low, high] from `from` to `to`.
void byte_arcs(Machine& m, StateId from, int low, int high, StateId to) {
    // Weight::One() is a cost of 0 in the tropical semiring, so these arcs are free.
    for (int b = low; b <= high; ++b) m.AddArc(from, Arc(b, b, Weight::One(), to));
}

// Hands every arc of the machine to `edit`, and writes it back where `edit` answers true.
template <typename Edit>
void edit_arcs(Machine& m, Edit edit) {
    // Final weights belong to states, not arcs, so `edit` never sees them and they stay as they
    // are.
    for (StateId s = 0; s < m.NumStates(); ++s) {
        for (::fst::MutableArcIterator<Machine> arcs(&m, s); !arcs.Done(); arcs.Next()) {
            Arc arc = arcs.Value();
            if (edit(arc)) arcs.SetValue(arc);
        }
    }
}

void remove_epsilon_cycles_safe(Machine& m) {
    ::fst::RmEpsilon(&m);
}

}  // namespace

Machine empty_string() {
    Machine m;
    const StateId s = m.AddState();
    m.SetStart(s);
    m.SetFinal(s, Weight::One());
    return m;
}

// A start state that is not final: no path can end, so no input is read, yet the machine still has
// a valid start for other operations to work on.
Machine nothing() {
    Machine m;
    m.SetStart(m.AddState());
    return m;
}

Machine string_acceptor(std::string_view bytes) {
    return string_pair(bytes, bytes);
}

Machine string_pair(std::string_view input, std::string_view output) {
    Machine m;
    StateId state = m.AddState();
    m.SetStart(state);
    const std::size_t length = std::max(input.size(), output.size());
    // The pair "ab" to "x" becomes the arcs a:x and b:0. Two empty strings skip the loop and leave
    // one state that is both start and final. The casts keep bytes from 0x80 up positive, since a
    // label must not be negative.
    for (std::size_t i = 0; i < length; ++i) {
        const StateId next = m.AddState();
        const Label in = i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
        const Label out = i < output.size() ? static_cast<unsigned char>(output[i]) : 0;
        m.AddArc(state, Arc(in, out, Weight::One(), next));
        state = next;
    }
    m.SetFinal(state, Weight::One());
    return m;
}

Machine any_char() {
    // The well-formed UTF-8 byte sequences, U+0000 left out.
    Machine m;
    const StateId start = m.AddState();
    const StateId end = m.AddState();
    const StateId tail1 = m.AddState();  // one continuation byte to go
    const StateId tail2 = m.AddState();  // two
    const StateId tail3 = m.AddState();  // three
    m.SetStart(start);
    m.SetFinal(end, Weight::One());
    byte_arcs(m, start, 0x01, 0x7F, end);
    // Two-byte characters begin at 0xC2, because 0xC0 and 0xC1 could only start overlong forms of
    // ASCII. The tail states are shared: a longer sequence steps from tail3 to tail2 to tail1 to
    // the end.
    byte_arcs(m, start, 0xC2, 0xDF, tail1);
    byte_arcs(m, tail1, 0x80, 0xBF, end);
    byte_arcs(m, tail2, 0x80, 0xBF, tail1);
    byte_arcs(m, tail3, 0x80, 0xBF, tail2);
    // After 0xE0 the second byte starts at 0xA0; a lower one would spell a character that fits in
    // two bytes.
    const StateId e0 = m.AddState();
    m.AddArc(start, Arc(0xE0, 0xE0, Weight::One(), e0));
    byte_arcs(m, e0, 0xA0, 0xBF, tail1);
    byte_arcs(m, start, 0xE1, 0xEC, tail2);
    // After 0xED the second byte stops at 0x9F, which keeps out the surrogates U+D800 to U+DFFF.
    const StateId ed = m.AddState();
    m.AddArc(start, Arc(0xED, 0xED, Weight::One(), ed));
    byte_arcs(m, ed, 0x80, 0x9F, tail1);
    byte_arcs(m, start, 0xEE, 0xEF, tail2);
    // After 0xF0 the second byte starts at 0x90, again to refuse overlong forms.
    const StateId f0 = m.AddState();
    m.AddArc(start, Arc(0xF0, 0xF0, Weight::One(), f0));
    byte_arcs(m, f0, 0x90, 0xBF, tail2);
    byte_arcs(m, start, 0xF1, 0xF3, tail3);
    // After 0xF4 the second byte stops at 0x8F, so that U+10FFFF is the last character read.
    const StateId f4 = m.AddState();
    m.AddArc(start, Arc(0xF4, 0xF4, Weight::One(), f4));
    byte_arcs(m, f4, 0x80, 0x8F, tail2);
    return m;
}

Machine char_class(const std::vector<std::pair<char32_t, char32_t>>& ranges, bool negate) {
    std::vector<Machine> members;
    for (const auto& [low, high] : ranges) {
        // Each code point becomes a path of its own, so the work grows with the width of the
        // range; optimize then merges the bytes the paths share.
        for (char32_t c = low; c <= high && c != 0; ++c) {
            std::string bytes;
            append_utf8(bytes, c);
            members.push_back(string_acceptor(bytes));
            if (c == std::numeric_limits<char32_t>::max()) break;
        }
    }
    Machine set = optimize(unite_all(members));
    if (!negate) return set;
    return difference(any_char(), set);
}

Machine concat(const Machine& a, const Machine& b) {
    Machine out = a;
    ::fst::Concat(&out, b);
    return out;
}

Machine unite(const Machine& a, const Machine& b) {
    Machine out = a;
    ::fst::Union(&out, b);
    return out;
}

Machine unite_all(const std::vector<Machine>& parts) {
    // One new start state with an epsilon arc to each part keeps the union flat.
    Machine out;
    // With no parts the end state cannot be reached, and the result accepts nothing.
    const StateId start = out.AddState();
    out.SetStart(start);
    const StateId end = out.AddState();
    out.SetFinal(end, Weight::One());
    for (const Machine& part : parts) splice(out, start, part, end);
    return out;
}

// The required copies come first and the optional ones after them: {2,} gives a a a*, while {2,4}
// gives a a (a (a)?)?. When max equals min the tail is just the empty string.
Machine repeat(const Machine& a, int min, int max) {
    Machine out = empty_string();
    for (int i = 0; i < min; ++i) out = concat(out, a);
    if (max < 0) {
        Machine star = a;
        ::fst::Closure(&star, ::fst::CLOSURE_STAR);
        return concat(out, star);
    }
    // Optional copies nested from the right: (a (a (a)?)?)?
    Machine tail = empty_string();
    // Nesting lets an optional copy be read only after the one before it, so each count is reached
    // in one way. In a flat a? a?, a single a could be read by either copy.
    for (int i = min; i < max; ++i) tail = unite(empty_string(), concat(a, tail));
    return concat(out, tail);
}

// The whole input is read before the first output byte is written, unlike string_pair, which goes
// byte against byte. Weights on both sides are kept and add up.
Machine cross(const Machine& input, const Machine& output) {
    return concat(delete_input(input), insert_output(output));
}

// Composition looks up the labels where the two machines meet, so the left is sorted by output and
// the right by input. Connect then drops states on no complete path, and an empty machine means
// that nothing matched.
Machine compose(const Machine& a, const Machine& b) {
    Machine left = a;
    Machine right = b;
    ::fst::ArcSort(&left, ::fst::OLabelCompare<Arc>());
    ::fst::ArcSort(&right, ::fst::ILabelCompare<Arc>());
    Machine out;
    ::fst::Compose(left, right, &out);
    ::fst::Connect(&out);
    return out;
}

Machine difference(const Machine& a, const Machine& b) {
    // The set to take away, as an unweighted deterministic acceptor of the inputs `b` reads.
    Machine away = input_side(b);
    ::fst::ArcMap(&away, ::fst::RmWeightMapper<Arc>());
    // OpenFst's Difference demands that its second machine be an unweighted, epsilon-free,
    // deterministic acceptor. The weights go first; with them left in, determinisation might not
    // end.
    remove_epsilon_cycles_safe(away);
    Machine deterministic;
    ::fst::Determinize(away, &deterministic);
    ::fst::Minimize(&deterministic);
    ::fst::ArcSort(&deterministic, ::fst::ILabelCompare<Arc>());
    // What survives here keeps the weights of `a`, since the machine taken away carries none.
    if (is_acceptor(a)) {
        Machine left = a;
        remove_epsilon_cycles_safe(left);
        ::fst::ArcSort(&left, ::fst::OLabelCompare<Arc>());
        Machine out;
        ::fst::Difference(left, deterministic, &out);
        ::fst::Connect(&out);
        return out;
    }
    // A transducer keeps its pairs whose input is outside `b`.
    Machine allowed = difference(input_side(a), b);
    return compose(allowed, a);
}

Machine input_side(const Machine& a) {
    Machine out = a;
    ::fst::Project(&out, ::fst::ProjectType::INPUT);
    return out;
}

Machine output_side(const Machine& a) {
    Machine out = a;
    ::fst::Project(&out, ::fst::ProjectType::OUTPUT);
    return out;
}

Machine invert(const Machine& a) {
    Machine out = a;
    ::fst::Invert(&out);
    return out;
}

Machine delete_input(const Machine& a) {
    Machine out = input_side(a);
    edit_arcs(out, [](Arc& arc) {
        arc.olabel = 0;
        return true;
    });
    return out;
}

Machine insert_output(const Machine& a) {
    Machine out = output_side(a);
    edit_arcs(out, [](Arc& arc) {
        arc.ilabel = 0;
        return true;
    });
    return out;
}

Machine unweighted(const Machine& a) {
    Machine out = a;
    ::fst::ArcMap(&out, ::fst::RmWeightMapper<Arc>());
    return out;
}

Machine weighted(const Machine& a, float weight) {
    Machine out = a;
    // A path ends in one final state, so charging there counts once whatever its length; a final
    // cost of 0.5 with a weight of 2 becomes 2.5. Zero() marks a state that is not final and must
    // stay so.
    for (StateId s = 0; s < out.NumStates(); ++s) {
        const Weight final = out.Final(s);
        if (final != Weight::Zero()) out.SetFinal(s, ::fst::Times(final, Weight(weight)));
    }
    return out;
}

Machine charge_per_byte(const Machine& a, float weight) {
    Machine out = a;
    edit_arcs(out, [weight](Arc& arc) {
        // An arc with input 0 reads nothing and costs nothing. At -1 per byte, a two-byte
        // character adds -2.
        if (arc.ilabel == 0) return false;
        arc.weight = ::fst::Times(arc.weight, Weight(weight));
        return true;
    });
    return out;
}

Machine optimize(const Machine& a) {
    Machine work = a;
    ::fst::Connect(&work);
    // Connect leaves no states when nothing is accepted; nothing() gives the caller a machine with
    // a start state again.
    if (work.NumStates() == 0) return nothing();
    ::fst::RmEpsilon(&work);
    ::fst::EncodeMapper<Arc> encoder(::fst::kEncodeLabels | ::fst::kEncodeWeights, ::fst::ENCODE);
    ::fst::Encode(&work, &encoder);
    Machine deterministic;
    ::fst::Determinize(work, &deterministic);
    ::fst::Minimize(&deterministic);
    ::fst::Decode(&deterministic, encoder);
    ::fst::ArcSort(&deterministic, ::fst::ILabelCompare<Arc>());
    return deterministic;
}

Machine sorted_by_input(const Machine& a) {
    Machine out = a;
    ::fst::ArcSort(&out, ::fst::ILabelCompare<Arc>());
    return out;
}

// The `true` makes OpenFst compute the property if it is not known yet. An unknown one would look
// like "no" and send difference down its transducer branch.
bool is_acceptor(const Machine& a) {
    return a.Properties(::fst::kAcceptor, true) == ::fst::kAcceptor;
}

Machine string_map(const std::vector<MapRow>& rows) {
    std::vector<Machine> paths;
    paths.reserve(rows.size());
    // The weight sits on the row's own path. Rows with the same input but different outputs all
    // stay, and the cheapest wins when the map is applied.
    for (const MapRow& row : rows) paths.push_back(weighted(string_pair(row.input, row.output), row.weight));
    return optimize(unite_all(paths));
}

void splice(Machine& into, StateId from, const Machine& part, StateId to) {
    if (part.Start() == ::fst::kNoStateId) return;
    // State s of the part becomes s + offset: with 2 states already in `into`, the part's state 0
    // becomes 2. The states are added before the arcs so that arc targets exist.
    const StateId offset = into.NumStates();
    for (StateId s = 0; s < part.NumStates(); ++s) into.AddState();
    for (StateId s = 0; s < part.NumStates(); ++s) {
        for (::fst::ArcIterator<Machine> arcs(part, s); !arcs.Done(); arcs.Next()) {
            Arc arc = arcs.Value();
            arc.nextstate += offset;
            into.AddArc(s + offset, arc);
        }
        const Weight final = part.Final(s);
        // The copied state is not final in `into`, so its final weight moves onto the arc that
        // leaves it.
        if (final != Weight::Zero()) into.AddArc(s + offset, Arc(0, 0, final, to));
    }
    into.AddArc(from, Arc(0, 0, Weight::One(), part.Start() + offset));
}

bool apply(const Machine& a, std::string_view input, std::string& output, float& cost) {
    Machine composed = compose(string_acceptor(input), a);
    // An input that is not read returns here, with `output` and `cost` untouched.
    if (composed.NumStates() == 0) return false;
    Machine best;
    ::fst::ShortestPath(composed, &best);
    if (best.NumStates() == 0 || best.Start() == ::fst::kNoStateId) return false;
    output.clear();
    cost = 0.0f;
    StateId state = best.Start();
    // ShortestPath returns a single chain, so a state has at most one arc, and the state without
    // one is the end, whose final weight completes the cost.
    while (true) {
        const Weight final = best.Final(state);
        ::fst::ArcIterator<Machine> arcs(best, state);
        if (arcs.Done()) {
            cost += final.Value();
            break;
        }
        const Arc& arc = arcs.Value();
        if (arc.olabel != 0) output.push_back(static_cast<char>(arc.olabel));
        cost += arc.weight.Value();
        state = arc.nextstate;
    }
    return true;
}

}  // namespace vori::grammar_compiler
