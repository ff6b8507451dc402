#pragma once

// The script of the unified recognisers' benchmark sets: eight one-piece words (every third without the
// word-start marker, so words grow over pieces) and a two-piece word.

#include <cstdint>
#include <string>

#include "testing/unified/UnifiedModelSet.h"

namespace unifiedbench {

inline testing::unified::ModelSetScript script() {
    namespace tu = testing::unified;
    const std::string marker = "\xE2\x96\x81";
    tu::ModelSetScript s;
    for (std::int32_t k = 0; k < 8; ++k) {
        s.symbols.push_back(tu::Symbol::token(100 + k));
        s.pieces[100 + k] = (k % 3 == 2 ? "" : marker) + "w" + std::to_string(k);
    }
    s.symbols.push_back(tu::Symbol::tokens(200, 201));
    return s;
}

}  // namespace unifiedbench
