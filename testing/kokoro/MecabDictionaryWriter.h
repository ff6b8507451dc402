#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing::kokoro {

// Compiled MeCab dictionary files for tests, written byte by byte from the documented layout
// (little-endian throughout), independently of the reader under test:
//
//   namespace tk = testing::kokoro;
//   tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();   // words, categories, costs
//   contents.words.push_back({"ほん", 1, 1, 100, "名詞,ホン,ホン"});
//   tk::writeMecabDictionary(folder, contents);                          // the four files + ja_words.txt
//   std::string sys = tk::mecabLexicon(contents.words, 4, 4);
//   tk::patchU32(sys, 4, 101);                                        // a damaged version
//
// "sys.dic" and "unk.dic" carry a real double-array trie over the keys' UTF-8 bytes, token records
// grouped by key in the order given, and NUL-terminated feature strings.

struct MecabWord {
    std::string key;  // surface (sys.dic) or category name (unk.dic)
    int leftID = 0;
    int rightID = 0;
    int cost = 0;
    std::string feature;  // "tag,pron,kana"
};

// One char.bin record: categories bit set, default category, length variants, group, invoke.
std::uint32_t charRecord(std::uint32_t categories, int charType, int length, bool group, bool invoke);
// The record of a code point whose only category is `charType`.
std::uint32_t categoryRecord(int charType, int length, bool group, bool invoke);

struct CharRange {
    char32_t first;
    char32_t last;
    std::uint32_t record;
};

struct MecabDictionaryContents {
    std::vector<MecabWord> words;
    std::vector<MecabWord> unknown;
    std::vector<std::string> categories;
    std::uint32_t defaultRecord = 0;
    std::vector<CharRange> ranges;  // later ranges win
    int leftSize = 1;
    int rightSize = 1;
    // (right id of the word before, left id of the word after) → cost; absent pairs cost 0.
    std::map<std::pair<int, int>, int> connections;
    std::vector<std::string> wordList;  // lines of "ja_words.txt"
};

// The usual eleven MeCab categories: DEFAULT 0, SPACE 1, KANJI 2, SYMBOL 3, NUMERIC 4, ALPHA 5,
// HIRAGANA 6, KATAKANA 7, KANJINUMERIC 8, GREEK 9, CYRILLIC 10.
const std::vector<std::string>& mecabCategoryNames();

// A dictionary of a few dozen words (がっこう and 学校 as ガッコウ, さんぽ, らーめん and ラーメン,
// particles, a few kanji, punctuation) with costs that make the natural segmentation the cheapest,
// unknown-word templates for every category, and a word list joining かん + ぱい.
// Context ids: 0 sentence edge, 1 noun, 2 particle, 3 verb, 4 symbol.
MecabDictionaryContents sampleJapaneseDictionary();

std::string mecabLexicon(const std::vector<MecabWord>& words, std::uint32_t leftSize, std::uint32_t rightSize);
std::string mecabCharBin(const std::vector<std::string>& categories, std::uint32_t defaultRecord,
                         const std::vector<CharRange>& ranges);
std::string mecabMatrix(int leftSize, int rightSize, const std::map<std::pair<int, int>, int>& connections);

// Writes "sys.dic", "unk.dic", "char.bin", "matrix.bin" and "ja_words.txt" into the folder.
void writeMecabDictionary(const std::filesystem::path& folder, const MecabDictionaryContents& contents);

// In-place damage for validation tests.
void patchU32(std::string& bytes, std::size_t offset, std::uint32_t value);
void patchU16(std::string& bytes, std::size_t offset, std::uint16_t value);

}  // namespace testing::kokoro
