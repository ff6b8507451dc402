#pragma once

// A weighted transducer over the tropical semiring with byte labels (0 is epsilon), as the grammars
// are stored. The toolkit type stays behind this class: OpenFst's headers predate C++20, so only the
// engine's own sources see them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vori::fst {

class Grammar {
public:
    using StateId = std::int32_t;
    static constexpr StateId kNoState = -1;

    Grammar();
    ~Grammar();
    Grammar(Grammar&&) noexcept;
    Grammar& operator=(Grammar&&) noexcept;
    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    // Building by hand (tests, and the engine's own input machine).
    StateId add_state();
    void set_start(StateId state);
    void set_final(StateId state, float weight = 0.0f);
    void add_arc(StateId from, std::uint32_t ilabel, std::uint32_t olabel, float weight, StateId to);

    std::size_t num_states() const;
    StateId start() const;

    // The OpenFst binary form ("vector", "standard", no symbol tables), as the loader reads it.
    std::string to_binary() const;

    struct Impl;
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vori::fst
