#pragma once

// Small grammars for tests, built arc by arc in the byte-label form the embedded grammars use.
// Header-only and included by tests alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "vori/engine/Grammar.h"

namespace vori::fst::testing {

using StateId = Grammar::StateId;

// A path from `from` to `to` reading `input` and writing `output`, byte against byte, the shorter
// side padded with epsilons; the weight sits on the first arc.
inline void add_path(Grammar& g, StateId from, StateId to, std::string_view input, std::string_view output,
                     float weight = 0.0f) {
    const std::size_t length = std::max<std::size_t>({input.size(), output.size(), 1});
    StateId state = from;
    for (std::size_t i = 0; i < length; ++i) {
        const StateId next = i + 1 == length ? to : g.add_state();
        const std::uint32_t in = i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
        const std::uint32_t out = i < output.size() ? static_cast<unsigned char>(output[i]) : 0;
        g.add_arc(state, in, out, i == 0 ? weight : 0.0f, next);
        state = next;
    }
}

// A loop at `state` copying each of the given bytes.
inline void add_copy_loop(Grammar& g, StateId state, std::string_view bytes, float weight = 0.0f) {
    for (unsigned char c : bytes) g.add_arc(state, c, c, weight, state);
}

struct Rewrite {
    std::string input;
    std::string output;
    float weight = 0.0f;
};

// Accepts exactly the listed inputs, each rewritten to its output.
inline Grammar rewrite_grammar(const std::vector<Rewrite>& rewrites) {
    Grammar g;
    const StateId start = g.add_state();
    const StateId end = g.add_state();
    g.set_start(start);
    g.set_final(end);
    for (const Rewrite& r : rewrites) add_path(g, start, end, r.input, r.output, r.weight);
    return g;
}

inline const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline const std::string kPunctuation = ",.!?;:";

// A gzip member holding `bytes`.
inline std::string gzip(std::string_view bytes) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace vori::fst::testing
