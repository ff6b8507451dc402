#include "aurelon/tts/shared/ssml/SSMLProcessor.h"

#include <algorithm>
#include <variant>

#include "aurelon/tts/shared/SayAsInterpreter.h"
#include "aurelon/tts/shared/SynthesisText.h"
#include "aurelon/tts/shared/ssml/SSMLTagParser.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;
using synthesis_text::trimSpacesAndTabs;

bool isPhoneticApostrophe(char32_t c) {
    return c == U'\u0027' || c == U'\u02BC' || c == U'\u201B' || c == U'\u2035' || c == U'\u2032';
}

// Any scalar of the character is an emoji ("#", "*", the digits, "©" and "®" are as well).
bool isEmoji(std::string_view character) {
    for (std::size_t i = 0; i < character.size();) {
        const char32_t c = unicode::nextCodePoint(character, i);
        if (unicode::isEmoji(c) || unicode::isEmojiPresentation(c)) return true;
    }
    return false;
}

bool isWordCharacter(std::string_view character) {
    if (character.empty()) return false;
    std::size_t index = 0;
    const char32_t first = unicode::nextCodePoint(character, index);
    if (first < 0x80) {
        // Every ASCII character that is an emoji ("#", "*", the digits) counts already by itself.
        return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
               (first >= '0' && first <= '9') || first == '\'' || first == '#' || first == '*' ||
               (character.size() > 1 && isEmoji(character));
    }
    return unicode::isAlphabetic(first) || unicode::hasNumericType(first) || isPhoneticApostrophe(first) ||
           isEmoji(character);
}

// The number of words before each position (ascending byte offsets into `text`), in one pass. A word
// counts once a separator follows it before the position; a run of word characters that reaches
// the position does not count. A position inside a character sees the character cut there, as the
// text in front of the position would end.
std::vector<std::size_t> countWordsBeforePositions(std::string_view text,
                                                   const std::vector<std::size_t>& positions) {
    std::vector<std::size_t> counts;
    counts.reserve(positions.size());
    const auto bounds = synthesis_text::characterBoundaries(text);
    std::size_t words = 0;
    bool inWord = false;
    std::size_t next = 0;  // the next position to answer
    for (std::size_t i = 0; i + 1 < bounds.size() && next < positions.size(); ++i) {
        const std::size_t start = bounds[i];
        const std::size_t end = bounds[i + 1];
        for (; next < positions.size() && positions[next] < end; ++next) {
            if (positions[next] <= start) {
                counts.push_back(words);
            } else {
                const bool cutIsWord = isWordCharacter(text.substr(start, positions[next] - start));
                counts.push_back(words + ((inWord && !cutIsWord) ? 1 : 0));
            }
        }
        if (isWordCharacter(text.substr(start, end - start))) {
            inWord = true;
        } else if (inWord) {
            ++words;
            inWord = false;
        }
    }
    while (counts.size() < positions.size()) counts.push_back(words);
    return counts;
}

}  // namespace

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    const std::string_view trimmed = trimSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    for (const std::string_view piece : synthesis_text::splitDroppingEmpty(trimmed, ' '))
        tokens.emplace_back(piece);
    return tokens;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view rawText) {
    std::string input = unicode::validUtf8(rawText);
    if (input.find('<') == std::string::npos) return {std::move(input), {}};

    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(input);
    // The elements never overlap (an element's content holds no "<", and its attributes end at the
    // first ">"), so replacing them last to first, as the parse order gives them, is the same as
    // building the text front to back, which moves no text more than once.
    std::string text;
    text.reserve(input.size());
    std::vector<TtsPhoneticOverride> overrides;
    std::vector<std::size_t> contentStarts;
    std::size_t copied = 0;
    for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
        const auto begin = static_cast<std::size_t>(tag->range.lowerBound);
        text.append(input, copied, begin - copied);
        copied = static_cast<std::size_t>(tag->range.upperBound);
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag->type)) {
            text += sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag->type)) {
            text += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag->type);
            contentStarts.push_back(text.size());
            text += phoneme.content;
            TtsPhoneticOverride entry;
            entry.tokens = tokenizePhonemes(phoneme.ph);
            for (std::size_t i = 0; i < phoneme.ph.size();) {
                const std::size_t start = i;
                unicode::nextCodePoint(phoneme.ph, i);
                entry.scalarTokens.emplace_back(phoneme.ph.substr(start, i - start));
            }
            entry.raw = phoneme.ph;
            entry.word = std::string(trimSpacesAndTabs(phoneme.content));
            overrides.push_back(std::move(entry));
        }
    }
    text.append(input, copied, std::string::npos);

    const auto counts = countWordsBeforePositions(text, contentStarts);
    for (std::size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = counts[i];
    // Handled last element first, then ordered by word with ties kept in that order.
    std::reverse(overrides.begin(), overrides.end());
    std::stable_sort(
        overrides.begin(), overrides.end(),
        [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return {std::move(text), std::move(overrides)};
}

}  // namespace aurelon
