#pragma once

#include <set>
#include <string>
#include <unordered_map>

namespace aurelon {

// A French or Spanish pronunciation lexicon: a word to its pronunciation string (a word's tokens
// joined without separator), once by the lower-cased word and once as written, and the French words
// that start with an aspirated h (no liaison or elision before them). Read from the lexicon files of
// the shared front-end folder by the lexicon reader of KokoroAneConverters; the front ends only count
// its entries and hand it on.
struct KokoroAneLexicon {
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> caseSensitive;
    std::set<std::string> hAspireWords;

    // No entries in either map and no h-aspire words.
    static KokoroAneLexicon empty() { return {}; }

    bool operator==(const KokoroAneLexicon&) const = default;
};

}  // namespace aurelon
