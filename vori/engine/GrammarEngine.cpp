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

std::optional<LabelPath> apply_labels(const Grammar& grammar, std::string_view text) {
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
