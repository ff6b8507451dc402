#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.h"

namespace aurelon {

// Cuts runs of characters that no dictionary phrase covers into words: each character is tagged
// begin, middle or end of a word, or a word of its own, and the most probable tag sequence under the
// tables (Viterbi) decides the cut. An immutable value; segment() may run on any number of threads.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables);

    // The words of the text in order; joined they give the text back, whatever the tables hold (NaN
    // and infinite values included). Characters are user-perceived characters: a base with a
    // combining mark is one position (and, without a precomposed form, an unknown character).
    // Ill-formed bytes stay in the words as they are.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const { return tables_; }

    // The states that may precede a state, in the order they are tried (the earlier wins a tie).
    static const std::array<JiebaHmmState, 2>& allowedPredecessors(JiebaHmmState state);

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace aurelon
