/*
 * Builds a weighted transducer one state or arc at a time and flattens it into SearchTables for
 * searching. The four mutators call impl_->changed() before they touch the machine, because
 * tables() returns an earlier build without comparing it with the machine. The tables are built on
 * first request under a lock and published through an atomic pointer, so later readers skip the
 * lock. Flattening folds chains of arcs that read nothing into the arc before them and splits each
 * state's arcs into non-reading and reading ranges.
 */
#include "vori/engine/Grammar.h"

#include <algorithm>
#include <deque>
#include <sstream>

#include "vori/engine/GrammarImpl.h"

namespace vori::fst {

using Arc = ::fst::StdArc;

// The special members are defined here, where Impl is a complete type, since unique_ptr needs that
// to delete it. A moved-from Grammar holds a null impl_ and may only be assigned to or destroyed.
Grammar::Grammar() : impl_(std::make_unique<Impl>()) {}
Grammar::~Grammar() = default;
Grammar::Grammar(Grammar&&) noexcept = default;
Grammar& Grammar::operator=(Grammar&&) noexcept = default;

Grammar::StateId Grammar::add_state() {
    impl_->changed();
    return impl_->fst.AddState();
}

void Grammar::set_start(StateId state) {
    impl_->changed();
    impl_->fst.SetStart(state);
}

void Grammar::set_final(StateId state, float weight) {
    impl_->changed();
    impl_->fst.SetFinal(state, Arc::Weight(weight));
}

void Grammar::add_arc(StateId from, std::uint32_t ilabel, std::uint32_t olabel, float weight, StateId to) {
    impl_->changed();
    impl_->fst.AddArc(
        from, Arc(static_cast<Arc::Label>(ilabel), static_cast<Arc::Label>(olabel), Arc::Weight(weight), to));
}

std::size_t Grammar::num_states() const {
    return static_cast<std::size_t>(impl_->fst.NumStates());
}

// OpenFst reports -1 when no start has been set, which equals kNoState.
Grammar::StateId Grammar::start() const {
    return impl_->fst.Start();
}

SearchTables SearchTables::build(const ::fst::StdVectorFst& fst) {
    using FstArc = ::fst::StdArc;
    SearchTables t;
    const auto count = static_cast<std::size_t>(fst.NumStates());
    t.start = fst.Start();
    t.final.resize(count);
    // The extra entry lets the arcs of state s be read as first_arc[s] up to first_arc[s + 1],
    // even for the last state.
    t.first_arc.resize(count + 1);
    t.first_reading.resize(count);
    t.rank.assign(count, 0);

    std::vector<std::uint32_t> inDegree(count, 0);
    std::size_t arcCount = 0;
    for (std::size_t s = 0; s < count; ++s) {
        const auto state = static_cast<FstArc::StateId>(s);
        t.final[s] = fst.Final(state).Value();
        arcCount += fst.NumArcs(state);
        for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, state); !it.Done(); it.Next()) {
            ++inDegree[static_cast<std::size_t>(it.Value().nextstate)];
        }
    }
    // A state a chain may pass through: reached by exactly one arc, not the start, not final, and
    // left by exactly one arc, which reads nothing.
    const auto passable = [&](FstArc::StateId state) {
        const auto s = static_cast<std::size_t>(state);
        // Zero of the tropical semiring is infinity, the final weight of a state that is not
        // final.
        if (state == t.start || inDegree[s] != 1 || t.final[s] != FstArc::Weight::Zero().Value())
            return false;
        if (fst.NumArcs(state) != 1) return false;
        ::fst::ArcIterator<::fst::StdVectorFst> it(fst, state);
        return it.Value().ilabel == 0 && it.Value().nextstate != state;
    };

    t.arcs.reserve(arcCount);
    std::vector<std::uint32_t> epsilonInDegree(count, 0);
    std::vector<SearchTables::Arc> reading;
    for (std::size_t s = 0; s < count; ++s) {
        const auto state = static_cast<FstArc::StateId>(s);
        t.first_arc[s] = static_cast<std::uint32_t>(t.arcs.size());
        reading.clear();
        for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, state); !it.Done(); it.Next()) {
            const FstArc& arc = it.Value();
            // The output starts as an empty slice at the end of t.outputs. Bytes appended while
            // following the chain stay contiguous, so offset and length describe all of it.
            SearchTables::Arc flat{arc.nextstate, arc.weight.Value(), static_cast<std::uint32_t>(arc.ilabel),
                                   static_cast<std::uint32_t>(t.outputs.size()), 0};
            if (arc.olabel != 0) {
                t.outputs.push_back(static_cast<char>(arc.olabel & 0xFF));
                ++flat.output_length;
            }
            // Follow the chain; the step bound only guards a cycle of such states.
            for (std::size_t steps = 0; steps < count && passable(flat.next); ++steps) {
                ::fst::ArcIterator<::fst::StdVectorFst> on(fst, flat.next);
                const FstArc& step = on.Value();
                // Tropical weights multiply by adding. An arc of weight 1 followed by chain arcs
                // of 0 and 0.5 becomes one arc of weight 1.5.
                flat.weight += step.weight.Value();
                if (step.olabel != 0) {
                    t.outputs.push_back(static_cast<char>(step.olabel & 0xFF));
                    ++flat.output_length;
                }
                flat.next = step.nextstate;
            }
            // Chain arcs read nothing, so the first arc alone decides whether the flat arc reads a
            // byte.
            if (arc.ilabel == 0) {
                t.arcs.push_back(flat);
                // Counted at the end of the chain, since the ranking below walks the flat arcs and
                // must subtract exactly what was added here.
                ++epsilonInDegree[static_cast<std::size_t>(flat.next)];
            } else {
                reading.push_back(flat);
            }
        }
        t.first_reading[s] = static_cast<std::uint32_t>(t.arcs.size());
        // Stable, so that arcs reading the same byte keep the order the grammar gave them.
        std::stable_sort(
            reading.begin(), reading.end(),
            [](const SearchTables::Arc& a, const SearchTables::Arc& b) { return a.ilabel < b.ilabel; });
        // Reading arcs go in after the non-reading ones, which were pushed directly; first_reading
        // marks the boundary.
        t.arcs.insert(t.arcs.end(), reading.begin(), reading.end());
    }
    t.first_arc[count] = static_cast<std::uint32_t>(t.arcs.size());

    // Ranks: a topological order of the arcs that read nothing (Kahn's algorithm).
    std::deque<std::size_t> ready;
    for (std::size_t s = 0; s < count; ++s) {
        if (epsilonInDegree[s] == 0) ready.push_back(s);
    }
    std::int32_t next = 0;
    while (!ready.empty()) {
        const std::size_t s = ready.front();
        ready.pop_front();
        t.rank[s] = next++;
        for (std::uint32_t a = t.first_arc[s]; a < t.first_reading[s]; ++a) {
            const auto target = static_cast<std::size_t>(t.arcs[a].next);
            if (--epsilonInDegree[target] == 0) ready.push_back(target);
        }
    }
    // States on a cycle of non-reading arcs, and those reachable from it by such arcs, never drop
    // to zero. They keep rank 0, next stays below count, and ranked is false.
    t.ranked = static_cast<std::size_t>(next) == count;
    return t;
}

const SearchTables& Grammar::Impl::tables() const {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished tables.
    if (const SearchTables* ready = published_.load(std::memory_order_acquire)) return *ready;
    std::lock_guard<std::mutex> lock(build_mutex_);
    // Checked again under the lock, because another thread may have built the tables while this
    // one waited.
    if (!owned_) owned_ = std::make_unique<const SearchTables>(SearchTables::build(fst));
    published_.store(owned_.get(), std::memory_order_release);
    return *owned_;
}

std::string Grammar::to_binary() const {
    std::ostringstream out;
    // The string is only the source name OpenFst uses in its messages; the bytes go to the stream.
    impl_->fst.Write(out, ::fst::FstWriteOptions("<grammar>"));
    return out.str();
}

}  // namespace vori::fst
