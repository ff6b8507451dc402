#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>

namespace aurelon {

// A French or Spanish pronunciation lexicon: a word to its pronunciation string (a word's tokens
// joined without separator), once by the lower-cased word and once as written, and the French words
// that start with an aspirated h (no liaison or elision before them). Read once per engine from
// "fr_lexicon_cache.json" or "es_lexicon_cache.json" and then only read; the converters look words up
// in the maps directly.
struct KokoroAneLexicon {
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> caseSensitive;
    std::set<std::string> hAspireWords;

    // No entries in either map and no h-aspire words.
    static KokoroAneLexicon empty() { return {}; }

    // Reads a lexicon file: a JSON object with "lower" (required) and "caseSensitive" (optional), each
    // a word to an array of strings joined without separator, and "hAspire" (optional), an array of
    // words; other keys are ignored and a null value counts as absent. Keys are kept as spelled, so a
    // key with capitals loads but is never found. Anything else (no file, no JSON, no "lower", a bare
    // string for a pronunciation, nesting past the JSON depth limit) throws
    // KokoroAneError::inputProcessingFailed("Failed to load lexicon cache <file name>: <why>"), and
    // nothing of the file is kept.
    static KokoroAneLexicon load(const std::filesystem::path& file);

    bool operator==(const KokoroAneLexicon&) const = default;
};

}  // namespace aurelon
