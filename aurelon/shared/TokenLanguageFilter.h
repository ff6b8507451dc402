#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "aurelon/shared/Language.h"

namespace aurelon {

// Decides whether a vocabulary piece fits a language, and picks the best fitting candidate among
// a decoding step's top-k outputs when the language hint is set.
struct TokenLanguageFilter {
    struct Candidate {
        int tokenId = 0;
        float probability = 0;
        bool operator==(const Candidate&) const = default;
    };

    // Every scalar (after removing the word-start marks) belongs to the script's blocks; currency
    // signs fit every script. A piece made only of word-start marks fits.
    static bool matches(std::string_view token, Script script);
    // The script test plus the letters that tell Czech and Slovak apart.
    static bool matches(std::string_view token, Language language);

    // The acceptable candidate with the highest logit (the earlier one on ties), with its softmax
    // share among all the candidates given. Nothing when no candidate is acceptable.
    static std::optional<Candidate> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                               const std::unordered_map<int, std::string>& vocabulary,
                                               Language language);
};

}  // namespace aurelon
