#include "vori/engine/Grammar.h"

#include <sstream>

#include "vori/engine/GrammarImpl.h"

namespace vori::fst {

using Arc = ::fst::StdArc;

Grammar::Grammar() : impl_(std::make_unique<Impl>()) {}
Grammar::~Grammar() = default;
Grammar::Grammar(Grammar&&) noexcept = default;
Grammar& Grammar::operator=(Grammar&&) noexcept = default;

Grammar::StateId Grammar::add_state() {
    return impl_->fst.AddState();
}

void Grammar::set_start(StateId state) {
    impl_->fst.SetStart(state);
}

void Grammar::set_final(StateId state, float weight) {
    impl_->fst.SetFinal(state, Arc::Weight(weight));
}

void Grammar::add_arc(StateId from, std::uint32_t ilabel, std::uint32_t olabel, float weight, StateId to) {
    impl_->fst.AddArc(
        from, Arc(static_cast<Arc::Label>(ilabel), static_cast<Arc::Label>(olabel), Arc::Weight(weight), to));
}

std::size_t Grammar::num_states() const {
    return static_cast<std::size_t>(impl_->fst.NumStates());
}

Grammar::StateId Grammar::start() const {
    return impl_->fst.Start();
}

std::string Grammar::to_binary() const {
    std::ostringstream out;
    impl_->fst.Write(out, ::fst::FstWriteOptions("<grammar>"));
    return out.str();
}

}  // namespace vori::fst
