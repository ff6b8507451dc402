#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace aurelon {

class JapaneseTokenizer;

// Surfaces that the reading stage writes as one word (the lines of "ja_words.txt"). Lookups take
// string views and never try a text longer than the longest entry.
class JapaneseWordList {
public:
    JapaneseWordList() = default;
    explicit JapaneseWordList(const std::vector<std::string>& words);

    void insert(std::string word);
    bool contains(std::string_view text) const;
    std::size_t size() const { return words_.size(); }
    std::size_t longestBytes() const { return longest_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> words_;
    std::size_t longest_ = 0;
};

// The reading stage of the Japanese front end: normalises the text (digits spelled in kana,
// compatibility forms folded), takes the tokenizer's words with their readings, joins the words the
// word list says belong together, converts each reading kana by kana (long vowels, the small tsu as a
// glottal stop, the moraic n by what follows, small kana, iteration marks) and writes one phoneme
// string with single spaces between words and punctuation attached as in written text.
//
// Pure functions over constant tables built once; any number of callers may run at once.
struct JapaneseCutlet {
    // Category numbers of the MeCab character definitions this stage relies on.
    static constexpr int symbolType = 3;
    static constexpr int hiraganaType = 6;
    static constexpr int katakanaType = 7;

    struct Word {
        std::string surface;
        std::string hira;  // reading in hiragana
        int charType = 0;
        bool operator==(const Word&) const = default;
    };
    struct Token {
        std::string surface;  // phonemes
        bool space = false;   // a space follows
        bool operator==(const Token&) const = default;
    };

    static std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                 const JapaneseWordList& words);
    static std::string normalize(std::string_view text);
    // Half-width katakana (with their voicing marks and half-width punctuation) folded by NFKC, and
    // "～" before a decimal digit written as "〜"; everything else unchanged.
    static std::string foldingHalfWidthForms(std::string_view text);
    // ァ…ヶ (U+30A1 to U+30F6) moved to ぁ…ゖ; all else unchanged.
    static std::string katakanaToHiragana(std::string_view text);
    // One scalar of numeric type decimal.
    static bool isDecimalDigit(std::string_view character);
    static std::vector<Token> romajiTokens(const std::vector<Word>& words, const JapaneseWordList& dictionaryWords);
    static std::string romajiWord(const Word& word);
    // Characters (grapheme clusters); an empty view stands for no neighbour.
    static std::string singleMapping(std::string_view previous, std::string_view current, std::string_view next);
    static std::optional<std::string> addDakuten(std::string_view kana);
    static std::string removingSpacesAroundGlottalStop(std::string_view phonemes);
};

}  // namespace aurelon
