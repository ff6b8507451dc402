#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace aurelon {

// A word and the phoneme tokens that pronounce it, in order (one token per string).
using PronunciationMap = std::unordered_map<std::string, std::vector<std::string>>;
// The phoneme tokens a synthesis model accepts.
using PhonemeTokenSet = std::unordered_set<std::string>;

// An English pronunciation lexicon: `lower` holds the entries looked up by the lower-cased word,
// `caseSensitive` those whose spelling case matters.
struct LexiconMaps {
    PronunciationMap lower;
    PronunciationMap caseSensitive;

    bool operator==(const LexiconMaps&) const = default;
};

}  // namespace aurelon
