#pragma once

// Stand-in for the NaturalLanguage lexical-class tagger: a small rule-based English tagger with the
// same shape (set a string, ask for the tag of the word at an index). Closed word classes come from
// word lists, open classes from suffixes and the neighbouring words. The names of punctuation marks
// and symbols ("period", "dash", "slash", ...) are only given a word class when the words around
// them call for one ("the period", "to dash"); spoken on their own they read as dictated marks and
// are tagged otherWord.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::naturallanguage {

enum class NLTagScheme { lexicalClass };

enum class NLTokenUnit { word, sentence, paragraph, document };

enum class NLTag {
    noun,
    verb,
    adjective,
    adverb,
    pronoun,
    determiner,
    particle,
    preposition,
    number,
    conjunction,
    interjection,
    classifier,
    idiom,
    otherWord,
    sentenceTerminator,
    openQuote,
    closeQuote,
    openParenthesis,
    closeParenthesis,
    wordJoiner,
    dash,
    otherPunctuation,
    paragraphBreak,
    otherWhitespace,
};

// The tag's raw value as the framework names it ("Noun", "Verb", ...).
std::string_view rawValue(NLTag tag);

// A byte range of the tagger's string.
struct NLRange {
    std::size_t location = 0;
    std::size_t length = 0;
    bool operator==(const NLRange&) const = default;
};

struct NLTagResult {
    std::optional<NLTag> tag;
    NLRange range;
};

class NLTagger {
public:
    explicit NLTagger(std::vector<NLTagScheme> schemes);

    void setString(std::string text);
    const std::string& string() const { return text_; }

    // The tag of the unit that contains byte `index` and that unit's range. Only word units of the
    // lexical-class scheme carry tags; an index past the end gives no tag.
    NLTagResult tag(std::size_t index, NLTokenUnit unit, NLTagScheme scheme) const;

private:
    struct Token {
        NLRange range;
        enum class Kind { word, whitespace, punctuation } kind;
    };

    void tokenize();
    NLTag classify(std::size_t tokenIndex) const;
    std::optional<std::size_t> neighbourWord(std::size_t tokenIndex, int direction) const;
    std::string lowerWord(std::size_t tokenIndex) const;

    std::vector<NLTagScheme> schemes_;
    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace platform::naturallanguage
