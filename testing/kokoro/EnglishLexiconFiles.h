#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace testing::kokoro {

// A small American English lexicon in the shape of "us_lexicon_cache.json", and a vocabulary for it:
//
//   namespace tk = testing::kokoro;
//   tk::writeEnglishLexicon(dir / "us_lexicon_cache.json");
//   cache.ensureLoaded(dir, tk::englishLexiconTokens(), "us_lexicon_cache.json");
//
// "lower" holds about thirty words (hello, world, don't, well, known, well-known, mother-in-law, boss,
// cat, dog, x, nasa, us, ai, 'twas, rock'n'roll, ...); "caseSensitive" the capitals A to Z with their
// letter names, and James, FBI and NASA. Each token is one phoneme character.
struct EnglishLexiconEntry {
    std::string word;
    std::vector<std::string> tokens;
};
const std::vector<EnglishLexiconEntry>& englishLowerEntries();
const std::vector<EnglishLexiconEntry>& englishCaseSensitiveEntries();
// The tokens of the entry, joined.
std::string englishPronunciation(const std::string& word, bool caseSensitive = false);

std::string englishLexiconJson();
std::filesystem::path writeEnglishLexicon(const std::filesystem::path& path);

// Every token of the lexicon, plus the space and the punctuation , . ! ? ; : ( ) " — and the
// apostrophe: character to model id (ids from 1 in order of the characters' bytes).
const std::map<std::string, std::int32_t>& englishVocab();
// The allowed tokens to load the lexicon with: every symbol of the vocabulary but the space.
std::unordered_set<std::string> englishLexiconTokens();
// vocab.json of englishVocab().
std::string englishVocabJson();

}  // namespace testing::kokoro
