/*
 * Turns a vocabulary file into terms and thresholds, and turns terms back into JSON.
 * loadVocabularyFile looks at the first meaningful byte and hands the path to the JSON reader or
 * to the plain-text reader, which each read the file themselves. Both pass term texts and aliases
 * through sanitizeVocabularyTerm and build fresh terms from the result, so the derived lower-case
 * text matches the cleaned spelling. A malformed JSON file fails as a whole by exception, whereas
 * a term that is merely empty after cleaning is dropped and the rest is kept.
 */
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"

#include <cmath>
#include <limits>
#include <system_error>

#include <unicode/uchar.h>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/JsonNumbers.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

// Absent stays absent, so a term without its own floor can be told from one whose floor is 0.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    // NaN fails the comparison and becomes 0, like anything below 0.
    if (!(*value >= 0.0f)) return 0.0f;
    return std::min(*value, 1.0f);
}

// Only a missing key or null counts as absent. A value of the wrong type makes get throw, so a
// mistake in the file is reported and not silently ignored.
template <class T>
std::optional<T> optionalField(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

// The type is checked before converting, so true or "2" is refused and not turned into a number.
std::optional<float> optionalNumber(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number for key '") + key + "'", &json);
    }
    // A number past the 32-bit range does not fit the field: converting it would be undefined, and
    // gives an infinite weight or threshold at best.
    return json_numbers::float32(*it, key);
}

// Reads in two passes to tell two errors apart: the first asks whether the value is an integer at
// all, the second whether it fits an int. 2147483648 passes the first and fails the second, giving
// the range error that names the key.
std::optional<std::int64_t> optionalInteger(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!platform::foundation::jsonInteger(*it)) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be an integer for key '") + key + "'", &json);
    }
    // The context holds it in 32 bits: a larger value would wrap round to another length (2^32 + 1
    // to 1), letting terms of any length through.
    const auto value = platform::foundation::jsonInteger(*it, std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max());
    if (!value) {
        throw nlohmann::json::out_of_range::create(
            406, std::string("number does not fit a 32-bit integer for key '") + key + "'", &json);
    }
    return value;
}

// One bad element refuses the whole list, because dropping it would leave a different token
// sequence. An empty array gives a present but empty list, which differs from an absent one.
std::optional<std::vector<int>> optionalIds(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be array for key '") + key + "'",
                                                 &json);
    }
    std::vector<int> ids;
    for (const auto& element : *it) {
        // JSON keeps 1.0 as a floating-point number, so it is refused here even though its value
        // is whole.
        if (!element.is_number_integer()) {
            throw nlohmann::json::type_error::create(
                302, std::string("token ids must be integers in '") + key + "'", &json);
        }
        const auto id = platform::foundation::jsonInteger(element, std::numeric_limits<int>::min(),
                                                          std::numeric_limits<int>::max());
        if (!id) {
            throw nlohmann::json::type_error::create(
                302, std::string("token ids must be 32-bit integers in '") + key + "'", &json);
        }
        ids.push_back(static_cast<int>(*id));
    }
    return ids;
}

// Covers more than the ASCII controls: the format category also holds invisible characters such as
// the zero-width joiner, so one of those alone is enough to start the clean-up in
// sanitizeVocabularyTerm.
bool isControlOrFormat(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// The range runs from line feed through vertical tab and form feed to carriage return; the others
// are next line, line separator and paragraph separator.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string stripWhitespace(std::string_view text) {
    // Blanks and tabs only; used on pieces of one line.
    return unicode::trimmed(text);
}

// The lines of a text, split at every newline character (CR LF counts once), empty lines skipped.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    const std::u32string scalars = unicode::toCodePoints(text);
    std::u32string current;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (unicode::isNewline(c)) {
            if (c == U'\r' && i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
            if (!current.empty()) lines.push_back(unicode::fromCodePoints(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last line may end without a newline, so what is still collected has to be added here.
    if (!current.empty()) lines.push_back(unicode::fromCodePoints(current));
    return lines;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and a text without the separator comes back as
// one piece. The caller drops the blanks.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        pieces.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
        if (found == std::string::npos) break;
        start = found + 1;
    }
    return pieces;
}

// Cleans aliases as terms are cleaned, but discards the warnings. If nothing remains, the result
// is absent and not an empty list, so [] and ["\r"] both end up like a term that never named
// aliases.
std::optional<std::vector<std::string>> sanitizedAliases(
    const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& alias : *aliases) {
        auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).first;
        if (!sanitized.empty()) kept.push_back(std::move(sanitized));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string readUtf8(const std::filesystem::path& url) {
    std::string text = platform::foundation::readFile(url);
    // Checked before the text is split into code points, so bad bytes stop the load with an error
    // and do not end up inside a term.
    if (!unicode::isValidUtf8(text)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                "The file is not valid UTF-8: " + url.string());
    }
    return text;
}

}  // namespace

// The lower-cased text is made from this->text, since the parameter of the same name has already
// been moved from. This relies on text being declared before textLowercased in the struct, as
// members are initialised in declaration order.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(unicode::lowercased(this->text)) {}

// textLowercased is left out because the constructor derives it again on decoding, which is why a
// round trip still compares equal.
void to_json(nlohmann::json& json, const CustomVocabularyTerm& term) {
    json = nlohmann::json::object();
    json["text"] = term.text;
    if (term.weight) json["weight"] = *term.weight;
    if (term.aliases) json["aliases"] = *term.aliases;
    if (term.tokenIds) json["tokenIds"] = *term.tokenIds;
    if (term.ctcTokenIds) json["ctcTokenIds"] = *term.ctcTokenIds;
    if (term.minSimilarity) json["minSimilarity"] = *term.minSimilarity;
}

// Goes through the constructor and does not fill fields one by one, so a decoded minSimilarity of
// 3 is clamped to 1 and the lower-case text is set.
CustomVocabularyTerm customVocabularyTermFromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "a term must be an object", &json);
    return CustomVocabularyTerm(json.at("text").get<std::string>(), optionalNumber(json, "weight"),
                                optionalField<std::vector<std::string>>(json, "aliases"),
                                optionalIds(json, "tokenIds"), optionalIds(json, "ctcTokenIds"),
                                optionalNumber(json, "minSimilarity"));
}

void to_json(nlohmann::json& json, const CustomVocabularyConfig& config) {
    json = nlohmann::json::object();
    if (config.alpha) json["alpha"] = *config.alpha;
    // Written even when there are no terms, because from_json requires the key and would refuse
    // the output without it.
    json["terms"] = nlohmann::json::array();
    for (const auto& term : config.terms) {
        nlohmann::json encoded;
        to_json(encoded, term);
        json["terms"].push_back(std::move(encoded));
    }
    if (config.minCtcScore) json["minCtcScore"] = *config.minCtcScore;
    if (config.minSimilarity) json["minSimilarity"] = *config.minSimilarity;
    if (config.minCombinedConfidence) json["minCombinedConfidence"] = *config.minCombinedConfidence;
    if (config.minTermLength) json["minTermLength"] = *config.minTermLength;
}

void from_json(const nlohmann::json& json, CustomVocabularyConfig& config) {
    if (!json.is_object())
        throw nlohmann::json::type_error::create(302, "a vocabulary must be an object", &json);
    const auto& terms = json.at("terms");
    if (!terms.is_array()) throw nlohmann::json::type_error::create(302, "\"terms\" must be an array", &json);
    // The target may already hold terms, and without this the decoded ones would be added behind
    // them. Fields are filled in place, so an exception further down leaves the config partly
    // updated.
    config.terms.clear();
    for (const auto& term : terms) config.terms.push_back(customVocabularyTermFromJson(term));
    config.alpha = optionalNumber(json, "alpha");
    config.minCtcScore = optionalNumber(json, "minCtcScore");
    config.minSimilarity = optionalNumber(json, "minSimilarity");
    config.minCombinedConfidence = optionalNumber(json, "minCombinedConfidence");
    config.minTermLength = optionalInteger(json, "minTermLength");
}

// Returns the text unchanged unless it holds a control or format character; only then are line
// breaks and unusual blanks removed. The warnings come in a fixed order: control characters,
// diacritics, numbers, unusual characters. The result can be empty, and rejecting it is left to
// the callers.
std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeVocabularyTerm(
    const std::string& text) {
    std::vector<std::string> warnings;
    std::string sanitized = text;

    const std::u32string scalars = unicode::toCodePoints(text);
    bool hasControl = false;
    for (char32_t c : scalars) hasControl = hasControl || isControlOrFormat(c);
    if (hasControl) {
        warnings.emplace_back("contains control characters");
        // Line breaks and white space other than the plain blank go; other control and format
        // characters stay, so a tab between two words joins them.
        std::string rebuilt;
        // Works on whole grapheme clusters and judges each by its first code point, so CR LF goes
        // as one unit and a combining mark stays or goes with its base. "New\tYork" becomes
        // "NewYork".
        for (const auto& character : unicode::graphemes(text)) {
            const char32_t first = unicode::toCodePoints(character).front();
            if (isLineBreak(first)) continue;
            if (unicode::isWhitespace(first) && first != U' ') continue;
            rebuilt += character;
        }
        sanitized = std::move(rebuilt);
    }

    // The two forms differ once folding has taken a mark away: "é" folds to "e", whether it was
    // typed as one code point or as "e" with a combining accent.
    if (unicode::nfc(sanitized) != unicode::foldingDiacritics(sanitized)) {
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }

    // Looks at the cleaned text, so a tab that was just removed is not reported a second time as
    // unusual.
    const std::u32string cleaned = unicode::toCodePoints(sanitized);
    bool hasDigit = false;
    bool hasUnusual = false;
    for (char32_t c : cleaned) {
        hasDigit = hasDigit || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
        // Digits are not in this list, so "X5-B7" earns both the number and the unusual-character
        // warning.
        const bool usual = unicode::isLetter(c) || unicode::isMark(c) ||
                           u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR || c == U'\t' ||
                           c == U'-' || c == U'\'';
        hasUnusual = hasUnusual || !usual;
    }
    if (hasDigit) warnings.emplace_back("contains numbers");
    if (hasUnusual) warnings.emplace_back("contains unusual characters");
    return {std::move(sanitized), std::move(warnings)};
}

// Decodes the whole file before looking at the first term, so a structural error yields no
// vocabulary at all. Thresholds the file omits get the built-in values.
CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& url) {
    const AppLogger logger("CustomVocabulary");
    const std::string bytes = platform::foundation::readFile(url);
    // The user's own file: a value nested past any sensible depth is refused before it is built, as
    // malformed text is.
    const CustomVocabularyConfig config =
        platform::foundation::parseBoundedJsonOrThrow(bytes).get<CustomVocabularyConfig>();

    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : config.terms) {
        auto [sanitized, warnings] = sanitizeVocabularyTerm(term.text);
        if (!warnings.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < warnings.size(); ++i) joined += (i ? ", " : "") + warnings[i];
            // Logs the original spelling, not the cleaned one, so the user can find the entry in
            // the file.
            logger.warning("Term '" + term.text + "': " + joined);
        }
        // "\t\n" is cleaned down to nothing and skipped, but a term of two plain blanks holds no
        // control character and is kept.
        if (sanitized.empty()) {
            logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        // Builds a new term instead of overwriting text in the decoded one, because textLowercased
        // is set only by the constructor.
        terms.emplace_back(std::move(sanitized), term.weight, sanitizedAliases(term.aliases), term.tokenIds,
                           term.ctcTokenIds, term.minSimilarity);
    }
    // These fallbacks repeat the member defaults of the struct, which the plain-text reader relies
    // on, so a change to one must be made to the other. The cast to int loses nothing, as
    // optionalInteger has already refused lengths outside 32 bits.
    return CustomVocabularyContext{std::move(terms),
                                   config.alpha.value_or(0.5f),
                                   config.minCtcScore.value_or(-12.0f),
                                   config.minSimilarity.value_or(0.52f),
                                   config.minCombinedConfidence.value_or(0.54f),
                                   static_cast<int>(config.minTermLength.value_or(3))};
}

// Works line by line and never fails on the content of a line: one that yields no term is passed
// over without a log entry. The thresholds stay at the struct's defaults, as this format has no
// place for them.
CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& url) {
    const std::string text = readUtf8(url);
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& rawLine : splitLines(text)) {
        const std::string line = unicode::trimmed(rawLine);
        // Tested after trimming, so an indented "#" also starts a comment. A "#" later in the line
        // is part of the term or alias.
        if (line.empty() || line.front() == '#') continue;

        std::string termText = line;
        std::optional<std::vector<std::string>> aliases;
        // Only the first colon separates, so "Time: 10:30, ten thirty" gives the term "Time" with
        // the aliases "10:30" and "ten thirty".
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            termText = stripWhitespace(line.substr(0, colon));
            std::vector<std::string> pieces;
            for (const auto& piece : splitAt(line.substr(colon + 1), ',')) {
                std::string trimmedPiece = stripWhitespace(piece);
                if (!trimmedPiece.empty()) pieces.push_back(std::move(trimmedPiece));
            }
            // "Osprey:" or "Osprey: ," leaves the aliases absent.
            if (!pieces.empty()) aliases = std::move(pieces);
        }

        std::string sanitized = sanitizeVocabularyTerm(termText).first;
        // Also catches a line such as ":orphan, alias", whose term part is empty; its aliases go
        // with it.
        if (sanitized.empty()) continue;
        // Every term from a text file gets weight 10, whereas the JSON reader leaves a missing
        // weight absent.
        terms.emplace_back(std::move(sanitized), 10.0f, sanitizedAliases(aliases));
    }
    return CustomVocabularyContext{std::move(terms)};
}

// Decides by content, so the file's extension plays no part. A file with no meaningful byte, even
// an empty one, goes to the plain-text reader and gives an empty vocabulary.
CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& url) {
    const std::string bytes = platform::foundation::readFile(url);
    for (char byte : bytes) {
        if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
        if (byte == '{') return load(url);
        // The first meaningful byte settles the choice; a "{" further on does not make the file
        // JSON.
        break;
    }
    return loadFromSimpleFormat(url);
}

}  // namespace aurelon
