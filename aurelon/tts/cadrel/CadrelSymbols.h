#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

// The Cadrel encoder's vocabulary: the pad "_" (id 0, also the blank between phonemes), then the code
// points of the StyleTTS2 cleaner's punctuation, letters and IPA strings, ids by position. As in the
// StyleTTS2 table a later duplicate wins, so the apostrophe is 176 and the map has 177 keys for 178
// positions. Built once, immutable, safe from any thread.
struct CadrelSymbols {
    CadrelSymbols() = delete;

    static constexpr std::int32_t blankId = 0;

    static const std::vector<char32_t>& symbols();
    static const std::unordered_map<char32_t, std::int32_t>& scalarToID();

    // The ids of the string's code points in order; code points without an id are left out.
    static std::vector<std::int32_t> sequence(std::string_view text);
    // [0] for no ids, else 0, t0, 0, t1, ..., t(n-1), 0.
    static std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids);
};

}  // namespace aurelon
