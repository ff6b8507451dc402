/*
 * Turns Japanese text into a phoneme string by trimming it and handing it to JapaneseCutlet
 * together with a tokenizer and a set of words. Construction loads the MeCab dictionary first and
 * the word list second, so when both are bad the dictionary's error is the one thrown. After that
 * the const methods only read those two members.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseG2P.h"

#include <cerrno>
#include <system_error>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

bool isNewlineScalar(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Space separators and the tab.
bool isBlank(char32_t c) { return c == U'\t' || (unicode::isSeparator(c) && c != 0x2028 && c != 0x2029); }

// Works on code points rather than bytes because a blank such as U+3000 takes three bytes in
// UTF-8. A line made only of blanks comes back as an empty string.
std::string trimmedBlanks(std::string_view line) {
    const std::u32string scalars = unicode::toCodePoints(line);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && isBlank(scalars[begin])) ++begin;
    while (end > begin && isBlank(scalars[end - 1])) --end;
    return unicode::fromCodePoints(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

std::vector<std::string> JapaneseG2P::wordListLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t at = index;
        const char32_t scalar = unicode::nextCodePoint(text, index);
        if (!isNewlineScalar(scalar)) continue;
        // Emptiness is tested before trimming, so "\n\n" adds nothing while " \n" adds one empty
        // string.
        if (at > lineStart) lines.push_back(trimmedBlanks(text.substr(lineStart, at - lineStart)));
        if (scalar == 0x0D && index < text.size() && text[index] == '\n') ++index;
        lineStart = index;
    }
    // Text after the last newline still counts as a line, so the list need not end with one.
    if (lineStart < text.size()) lines.push_back(trimmedBlanks(text.substr(lineStart)));
    return lines;
}

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)) {
    const std::filesystem::path file = directory / "ja_words.txt";
    const std::string text = platform::foundation::readFile(file);
    // The whole file is checked before it is split, so a bad byte anywhere rejects the list
    // instead of storing a damaged word.
    if (!unicode::isValidUtf8(text))
        throw std::system_error(EILSEQ, std::generic_category(), "cannot read " + file.string() + " as UTF-8");
    for (std::string& line : wordListLines(text)) dictionaryWords_.insert(std::move(line));
}

std::string JapaneseG2P::phonemize(std::string_view text) const {
    const std::string trimmed = unicode::trimmed(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
    std::string phonemes = JapaneseCutlet::phonemize(trimmed, tokenizer_, dictionaryWords_);
    if (phonemes.empty())
        throw KokoroAneError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) +
                                                    "'.");
    return phonemes;
}

std::vector<JapaneseTokenizer::Word> JapaneseG2P::tokens(std::string_view text) const {
    return tokenizer_.tokenize(text);
}

}  // namespace aurelon
