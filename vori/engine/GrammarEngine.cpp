#include "vori/engine/GrammarEngine.h"

#include <algorithm>
#include <limits>

#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/rmepsilon.h>

#include "vori/engine/GrammarImpl.h"
#include "vori/engine/Text.h"

namespace vori::fst::engine {
namespace {

using Arc = ::fst::StdArc;
using StateId = Arc::StateId;
using Machine = ::fst::StdVectorFst;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct BackLink {
    StateId previous = ::fst::kNoStateId;
    std::uint32_t ilabel = 0;
    std::uint32_t olabel = 0;
};

// Depth-first order from the start state with an explicit stack, reversed: a topological order when
// the machine is acyclic.
std::vector<StateId> walk_order(const Machine& machine) {
    const auto numStates = static_cast<std::size_t>(machine.NumStates());
    std::vector<bool> visited(numStates, false);
    std::vector<StateId> order;
    order.reserve(numStates);
    std::vector<std::pair<StateId, bool>> stack;
    stack.emplace_back(machine.Start(), false);
    while (!stack.empty()) {
        const auto [state, finished] = stack.back();
        stack.pop_back();
        if (finished) {
            order.push_back(state);
            continue;
        }
        if (visited[static_cast<std::size_t>(state)]) continue;
        visited[static_cast<std::size_t>(state)] = true;
        stack.emplace_back(state, true);
        for (::fst::ArcIterator<Machine> arcs(machine, state); !arcs.Done(); arcs.Next()) {
            const Arc& arc = arcs.Value();
            if (!visited[static_cast<std::size_t>(arc.nextstate)]) stack.emplace_back(arc.nextstate, false);
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

}  // namespace

Grammar input_machine(std::string_view text) {
    Grammar grammar;
    Machine& machine = grammar.impl().fst;
    machine.ReserveStates(static_cast<StateId>(text.size() + 1));
    StateId state = machine.AddState();
    machine.SetStart(state);
    for (unsigned char byte : text) {
        const StateId next = machine.AddState();
        machine.AddArc(state, Arc(byte, byte, Arc::Weight::One(), next));
        state = next;
    }
    machine.SetFinal(state, Arc::Weight::One());
    return grammar;
}

std::optional<LabelPath> cheapest_path(const Grammar& grammar) {
    const Machine& machine = grammar.impl().fst;
    if (machine.NumStates() == 0 || machine.Start() == ::fst::kNoStateId) return std::nullopt;
    const auto numStates = static_cast<std::size_t>(machine.NumStates());
    std::vector<float> distance(numStates, kInfinity);
    std::vector<BackLink> back(numStates);
    distance[static_cast<std::size_t>(machine.Start())] = 0.0f;

    for (StateId state : walk_order(machine)) {
        const float here = distance[static_cast<std::size_t>(state)];
        if (here == kInfinity) continue;
        for (::fst::ArcIterator<Machine> arcs(machine, state); !arcs.Done(); arcs.Next()) {
            const Arc& arc = arcs.Value();
            const float candidate = here + arc.weight.Value();
            auto next = static_cast<std::size_t>(arc.nextstate);
            // Strictly greater: among equal candidates the first relaxation keeps the link.
            if (distance[next] > candidate) {
                distance[next] = candidate;
                back[next] = BackLink{state, static_cast<std::uint32_t>(arc.ilabel),
                                      static_cast<std::uint32_t>(arc.olabel)};
            }
        }
    }

    StateId best = ::fst::kNoStateId;
    float bestTotal = kInfinity;
    for (StateId state = 0; state < machine.NumStates(); ++state) {
        const float finalWeight = machine.Final(state).Value();
        if (finalWeight == kInfinity) continue;
        const float total = distance[static_cast<std::size_t>(state)] + finalWeight;
        // Strictly smaller: among equal totals the lowest state number wins.
        if (total < bestTotal) {
            bestTotal = total;
            best = state;
        }
    }
    if (best == ::fst::kNoStateId) return std::nullopt;

    LabelPath path;
    // Each step moves to the state whose relaxation set the link, so the walk ends at the start
    // state; the bound only guards against a link cycle, which a finite distance cannot produce.
    StateId state = best;
    for (std::size_t steps = 0; state != machine.Start() && steps <= numStates; ++steps) {
        const BackLink& link = back[static_cast<std::size_t>(state)];
        if (link.previous == ::fst::kNoStateId) return std::nullopt;
        path.emplace_back(link.ilabel, link.olabel);
        state = link.previous;
    }
    if (state != machine.Start()) return std::nullopt;
    std::reverse(path.begin(), path.end());
    return path;
}

std::optional<LabelPath> compose_labels(const Grammar& grammar, std::string_view text) {
    const Grammar input = input_machine(text);
    Grammar result;
    Machine& composed = result.impl().fst;
    ::fst::ComposeOptions options;
    options.connect = false;
    ::fst::Compose(input.impl().fst, grammar.impl().fst, &composed, options);
    if (composed.Properties(::fst::kError, false)) return std::nullopt;
    ::fst::Connect(&composed);
    if (composed.Properties(::fst::kError, false)) return std::nullopt;
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;
    ::fst::RmEpsilon(&composed);
    if (composed.Properties(::fst::kError, false)) return std::nullopt;
    return cheapest_path(result);
}

namespace {

// One state of the grammar reached after some bytes of the input, with the cheapest cost found so
// far and the arc by which it was reached (the entry it came from, and that arc's labels).
struct Entry {
    std::int32_t state;
    float cost;
    std::int32_t previous;
    std::int32_t arc;  // index in the tables' arcs; -1 for the start
};

// Working memory of a search, kept per thread so that a call allocates nothing once warm. Per
// grammar state: the entry that holds it in the current layer, valid while its stamp is the layer's.
struct Scratch {
    std::vector<Entry> entries;
    std::vector<std::int32_t> slot;
    std::vector<std::uint32_t> stamp;
    std::uint32_t next_stamp = 0;
    std::vector<std::int32_t> heap;  // entries whose states have arcs that read nothing

    std::uint32_t new_layer(std::size_t states) {
        if (slot.size() < states) {
            slot.resize(states, -1);
            stamp.resize(states, 0);
        }
        if (++next_stamp == 0) {  // wrapped: forget every old stamp
            std::fill(stamp.begin(), stamp.end(), 0u);
            next_stamp = 1;
        }
        return next_stamp;
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// A grammar state whose entries grow beyond this many per byte of input has a text it reaches
// everywhere; the search is still linear, this only bounds the working memory a call may keep.
constexpr std::size_t kKeptEntries = 1u << 20;

}  // namespace

// The cheapest path by dynamic programming over the input positions: for each position the states
// reached are settled in rank order along the arcs that read nothing (every such arc leads to a
// higher rank, so one pass settles them), then the arcs reading the next byte carry them to the next
// position. This is the relaxation of the composed machine in a topological order, without building
// it. Among equal costs the relaxation done first keeps the link.
std::optional<LabelPath> apply_labels(const Grammar& grammar, std::string_view text) {
    const SearchTables& t = grammar.impl().tables();
    if (!t.ranked) return compose_labels(grammar, text);
    if (t.start < 0 || t.final.empty()) return std::nullopt;

    Scratch& work = scratch();
    std::vector<Entry>& entries = work.entries;
    entries.clear();
    std::vector<std::int32_t>& heap = work.heap;
    const std::size_t states = t.final.size();
    const auto by_rank = [&](std::int32_t a, std::int32_t b) {
        return t.rank[static_cast<std::size_t>(entries[static_cast<std::size_t>(a)].state)] >
               t.rank[static_cast<std::size_t>(entries[static_cast<std::size_t>(b)].state)];
    };

    std::uint32_t layer = work.new_layer(states);
    const auto reach = [&](std::int32_t state, float cost, std::int32_t previous, std::int32_t arc) -> bool {
        const auto s = static_cast<std::size_t>(state);
        if (work.stamp[s] == layer) {
            Entry& e = entries[static_cast<std::size_t>(work.slot[s])];
            // Strictly greater: among equal candidates the first relaxation keeps the link.
            if (e.cost > cost) {
                e.cost = cost;
                e.previous = previous;
                e.arc = arc;
            }
            return false;
        }
        work.stamp[s] = layer;
        work.slot[s] = static_cast<std::int32_t>(entries.size());
        entries.push_back(Entry{state, cost, previous, arc});
        return true;
    };

    reach(t.start, 0.0f, -1, -1);
    std::size_t layer_begin = 0;
    for (std::size_t position = 0;; ++position) {
        // Settle the layer along the arcs that read nothing, in rank order.
        heap.clear();
        for (std::size_t e = layer_begin; e < entries.size(); ++e) {
            const auto s = static_cast<std::size_t>(entries[e].state);
            if (t.first_reading[s] != t.first_arc[s]) {
                heap.push_back(static_cast<std::int32_t>(e));
                std::push_heap(heap.begin(), heap.end(), by_rank);
            }
        }
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), by_rank);
            const std::int32_t from = heap.back();
            heap.pop_back();
            const auto s = static_cast<std::size_t>(entries[static_cast<std::size_t>(from)].state);
            const float here = entries[static_cast<std::size_t>(from)].cost;
            for (std::uint32_t a = t.first_arc[s]; a < t.first_reading[s]; ++a) {
                const SearchTables::Arc& arc = t.arcs[a];
                if (reach(arc.next, here + arc.weight, from, static_cast<std::int32_t>(a))) {
                    const auto n = static_cast<std::size_t>(arc.next);
                    if (t.first_reading[n] != t.first_arc[n]) {
                        heap.push_back(static_cast<std::int32_t>(entries.size() - 1));
                        std::push_heap(heap.begin(), heap.end(), by_rank);
                    }
                }
            }
        }
        const std::size_t layer_end = entries.size();
        if (position == text.size()) {
            // The cheapest final entry; among equal totals the one reached first.
            std::int32_t best = -1;
            float best_total = kInfinity;
            for (std::size_t e = layer_begin; e < layer_end; ++e) {
                const float final_weight = t.final[static_cast<std::size_t>(entries[e].state)];
                if (final_weight == kInfinity) continue;
                const float total = entries[e].cost + final_weight;
                if (total < best_total) {
                    best_total = total;
                    best = static_cast<std::int32_t>(e);
                }
            }
            if (best < 0) break;
            // The arcs of the path, last first; each gives its input byte with its first written
            // byte, then the rest of what it writes against no input. Arcs that neither read nor
            // write are not part of a path (epsilon removal drops them).
            LabelPath path;
            for (std::int32_t e = best; e >= 0;) {
                const Entry& entry = entries[static_cast<std::size_t>(e)];
                if (entry.arc < 0) break;
                const SearchTables::Arc& arc = t.arcs[static_cast<std::size_t>(entry.arc)];
                for (std::uint32_t k = arc.output_length; k-- > 1;) {
                    path.emplace_back(0, static_cast<unsigned char>(t.outputs[arc.output + k]));
                }
                const std::uint32_t first =
                    arc.output_length > 0 ? static_cast<unsigned char>(t.outputs[arc.output]) : 0;
                if (arc.ilabel != 0 || first != 0) path.emplace_back(arc.ilabel, first);
                e = entry.previous;
            }
            std::reverse(path.begin(), path.end());
            if (entries.capacity() > kKeptEntries) std::vector<Entry>().swap(entries);
            return path;
        }
        // Carry the layer over the next byte.
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(text[position]));
        layer = work.new_layer(states);
        for (std::size_t e = layer_begin; e < layer_end; ++e) {
            const auto s = static_cast<std::size_t>(entries[e].state);
            const float here = entries[e].cost;
            const SearchTables::Arc* begin = t.arcs.data() + t.first_reading[s];
            const SearchTables::Arc* end = t.arcs.data() + t.first_arc[s + 1];
            if (end - begin > 8) {
                begin = std::lower_bound(begin, end, byte, [](const SearchTables::Arc& arc, std::uint32_t b) {
                    return arc.ilabel < b;
                });
            }
            for (const SearchTables::Arc* arc = begin; arc != end && arc->ilabel <= byte; ++arc) {
                if (arc->ilabel == byte) {
                    reach(arc->next, here + arc->weight, static_cast<std::int32_t>(e),
                          static_cast<std::int32_t>(arc - t.arcs.data()));
                }
            }
        }
        if (entries.size() == layer_end) break;  // nothing reads this byte
        layer_begin = layer_end;
    }
    if (entries.capacity() > kKeptEntries) std::vector<Entry>().swap(entries);
    return std::nullopt;
}

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    const auto path = apply_labels(grammar, text);
    if (!path) return std::nullopt;
    std::string bytes;
    bytes.reserve(path->size());
    for (const auto& [ilabel, olabel] : *path) {
        (void)ilabel;
        if (olabel != 0) bytes.push_back(static_cast<char>(olabel & 0xFF));
    }
    if (bytes.empty()) return std::nullopt;
    if (is_valid_utf8(bytes)) return bytes;
    std::string repaired;
    repaired.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) append_utf8(repaired, next_code_point(bytes, pos));
    return repaired;
}

}  // namespace vori::fst::engine
