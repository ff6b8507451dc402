#include "aurelon/asr/parakeet/vocabulary/VocabularyText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "aurelon/shared/StringUtils.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

Characters::Characters(std::string_view text) {
    std::size_t offset = 0;
    for (auto& character : unicode::graphemes(text)) {
        offsets_.push_back(offset);
        offset += character.size();
        characters_.push_back(std::move(character));
    }
    offsets_.push_back(offset);
}

bool Characters::isBoundary(std::size_t byteOffset) const {
    return std::binary_search(offsets_.begin(), offsets_.end(), byteOffset);
}

std::size_t Characters::indexAtOrAfter(std::size_t byteOffset) const {
    const auto it = std::lower_bound(offsets_.begin(), offsets_.end(), byteOffset);
    return std::min(static_cast<std::size_t>(it - offsets_.begin()), characters_.size());
}

std::size_t characterCount(std::string_view text) { return unicode::graphemeCount(text); }

std::vector<std::string> comparableCharacters(std::string_view text) {
    auto characters = unicode::graphemes(text);
    for (auto& character : characters) character = unicode::nfc(character);
    return characters;
}

float characterSimilarity(std::string_view a, std::string_view b) {
    const auto left = comparableCharacters(unicode::lowercased(a));
    const auto right = comparableCharacters(unicode::lowercased(b));
    const std::size_t longer = std::max(left.size(), right.size());
    if (longer == 0) return 1.0f;
    const auto distance = StringUtils::levenshteinDistance(left, right);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::size_t characterDistance(std::string_view a, std::string_view b) {
    return StringUtils::levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t found = text.find(' ', start);
        const std::size_t stop = found == std::string_view::npos ? text.size() : found;
        if (stop > start) words.emplace_back(text.substr(start, stop - start));
        if (found == std::string_view::npos) break;
        start = found + 1;
    }
    return words;
}

std::string joinWords(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += separator;
        out += words[i];
    }
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string straightenApostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\u2019") == 0) {
            out += '\'';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string lettersAndDigits(std::string_view text) {
    std::string out;
    for (const auto& character : unicode::graphemes(text)) {
        const char32_t first = unicode::toCodePoints(character).front();
        if (unicode::isLetter(first) || unicode::isNumeric(first)) out += character;
    }
    return out;
}

std::string withoutPossessive(std::string_view form) {
    if (endsWith(form, "'s")) return std::string(form.substr(0, form.size() - 2));
    if (endsWith(form, "s'")) return std::string(form.substr(0, form.size() - 1));
    return std::string(form);
}

bool containsAlphanumeric(std::string_view text) {
    for (char32_t c : unicode::toCodePoints(text)) {
        if (unicode::isAlphanumeric(c)) return true;
    }
    return false;
}

std::string formatFixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string shortestDecimal(float value) {
    char buffer[64];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(buffer, nullptr) == value) break;
    }
    std::string text = buffer;
    // Whole numbers keep one decimal, as "4.5" and "3.0" read in log lines.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string shortestDecimal(double value) {
    char buffer[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value) break;
    }
    std::string text = buffer;
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace aurelon
