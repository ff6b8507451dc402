/*
 * Turns texts into fixed-width rows of token ids with a matching mask. The tagged string, the
 * scalar count and the encoder all go through one normalising function, so a count taken
 * beforehand agrees with what the encoder later puts in the window. Encoding runs in two passes:
 * the first checks and tags the whole batch, the second looks up ids, so one bad text fails the
 * call before any row is built. The id table is shared and constant, and is needed only by the
 * encoder.
 */
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/supertonic3/Supertonic3Constants.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace uni = platform::foundation::unicode;

// Works by whole code-point ranges. The last one holds the regional indicators, which form flags
// in pairs, so both halves of a flag are removed.
bool isEmojiScalar(char32_t c) {
    return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1F6FF) ||
           (c >= 0x1F700 && c <= 0x1F7FF) || (c >= 0x1F800 && c <= 0x1F9FF) ||
           (c >= 0x1FA00 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x26FF) || (c >= 0x2700 && c <= 0x27BF) ||
           (c >= 0x1F1E6 && c <= 0x1F1FF);
}

// Makes one pass from left to right and doesn't look again at what it has written. Replacing two
// quotes by one in a run of four therefore leaves two, which is why a caller that wants a single
// one has to repeat the call.
void replaceAll(std::u32string& text, std::u32string_view from, std::u32string_view to) {
    // An empty pattern matches at every position without moving forward, so the loop would not
    // end.
    if (from.empty()) return;
    std::u32string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::u32string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    // Any match moves start past a non-empty pattern, so 0 means that nothing was found and the
    // text can stay as it is.
    if (start == 0) return;
    out.append(text, start, std::u32string::npos);
    text = std::move(out);
}

bool isSpaceOrNewline(char32_t c) {
    return uni::isWhitespace(c) || uni::isNewline(c);
}

// Tells whether a text already ends in punctuation or a closing quote or bracket, in which case no
// full stop is added.
bool isClosingMark(char32_t c) {
    static constexpr char32_t marks[] = {U'.',   U'!',   U'?',   U';',   U':',   U',',   U'\'',  U'"',
                                         0x201C, 0x201D, 0x2018, 0x2019, U')',   U']',   U'}',   0x2026,
                                         0x3002, 0x300D, 0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0x00BB};
    return std::find(std::begin(marks), std::end(marks), c) != std::end(marks);
}

// The order of the steps matters. Decomposition comes first so that compatibility forms, such as a
// full-width exclamation mark, are plain characters when the replacements look for them. White
// space is collapsed near the end because earlier steps leave gaps. An empty result means that
// nothing speakable was left.
std::u32string normalisedBody(std::string_view text) {
    std::u32string s = uni::toCodePoints(uni::nfkd(text));
    std::erase_if(s, isEmojiScalar);
    // Brackets, slashes and arrows become spaces instead of vanishing, so "a/b" stays two words.
    // Curly quotes become straight ones here, before the step that merges doubled quotes.
    static const std::pair<std::u32string_view, std::u32string_view> symbolReplacements[] = {
        {U"\u2013", U"-"},  {U"\u2011", U"-"}, {U"\u2014", U"-"}, {U"_", U" "},      {U"\u201C", U"\""},
        {U"\u201D", U"\""}, {U"\u2018", U"'"}, {U"\u2019", U"'"}, {U"\u00B4", U"'"}, {U"`", U"'"},
        {U"[", U" "},       {U"]", U" "},      {U"|", U" "},      {U"/", U" "},      {U"#", U" "},
        {U"\u2192", U" "},  {U"\u2190", U" "},
    };
    for (const auto& [from, to] : symbolReplacements) replaceAll(s, from, to);
    for (const char32_t symbol :
         {char32_t{0x2665}, char32_t{0x2606}, char32_t{0x2661}, char32_t{0x00A9}, U'\\'})
        std::erase(s, symbol);
    // The added spaces may double existing ones: "A @ B" becomes "A  at  B" with two spaces on
    // each side, and the collapse below repairs it.
    replaceAll(s, U"@", U" at ");
    replaceAll(s, U"e.g.,", U"for example, ");
    replaceAll(s, U"i.e.,", U"that is, ");
    // Pulls a mark back to the word before it, so "one , two !" becomes "one, two!".
    for (const std::u32string_view mark : {U",", U".", U"!", U"?", U";", U":", U"'"})
        replaceAll(s, U" " + std::u32string(mark), mark);
    // Repeats until no pair is left: four quotes become two, then one. Each round shortens the
    // text, so the loop ends.
    for (const std::u32string_view doubled : {U"\"\"", U"''", U"``"}) {
        const std::u32string_view single = doubled.substr(0, 1);
        while (s.find(doubled) != std::u32string::npos) replaceAll(s, doubled, single);
    }
    // Runs of white space become one space, and the ends are trimmed.
    std::u32string collapsed;
    collapsed.reserve(s.size());
    for (const char32_t c : s) {
        if (isSpaceOrNewline(c)) {
            if (!collapsed.empty() && collapsed.back() != U' ')
                collapsed.push_back(U' ');
            else if (collapsed.empty())
                collapsed.push_back(U' ');
        } else {
            collapsed.push_back(c);
        }
    }
    // With only spaces left the result is empty and gets no full stop; otherwise a text of nothing
    // but emoji would come out as "." and pass for real content.
    const auto first = collapsed.find_first_not_of(U' ');
    if (first == std::u32string::npos) return {};
    const auto last = collapsed.find_last_not_of(U' ');
    collapsed = collapsed.substr(first, last - first + 1);
    // The text has at least one character here, so back() is valid. "Hi" becomes "Hi." while "Hi!"
    // is kept.
    if (!isClosingMark(collapsed.back())) collapsed.push_back(U'.');
    return collapsed;
}

const AppLogger& logger() {
    static const AppLogger instance("Supertonic3UnicodeProcessor");
    return instance;
}

}  // namespace

Supertonic3UnicodeProcessor::Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer)
    : indexer_(std::make_shared<const std::vector<std::int64_t>>(std::move(indexer))) {}

// Every standard exception raised inside, from the parser or from the checks, leaves as
// unicodeIndexerLoadFailed with its message kept.
std::vector<std::int64_t> Supertonic3UnicodeProcessor::decodeIndexer(std::string_view json) {
    try {
        const nlohmann::json root = platform::foundation::parseBoundedJsonOrThrow(json);
        if (!root.is_array()) throw std::runtime_error("expected a JSON array of integers");
        std::vector<std::int64_t> table;
        table.reserve(root.size());
        for (const auto& value : root) {
            // The JSON library counts unsigned numbers as integers too, so those above INT64_MAX
            // need their own test: 9223372036854775807 is accepted, while one more would turn
            // negative when read as signed. The table's current size is the index of the entry
            // being read.
            if (!value.is_number_integer() ||
                (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
                throw std::runtime_error("entry " + std::to_string(table.size()) +
                                         " is not a 64-bit integer");
            table.push_back(value.get<std::int64_t>());
        }
        return table;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

// Checks neither the language nor the content: a text that normalises to nothing gives "<en></en>"
// here, whereas encode refuses it.
std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
    const std::string tag(lang);
    return "<" + tag + ">" + uni::fromCodePoints(normalisedBody(text)) + "</" + tag + ">";
}

// The 5 covers the brackets and the slash of "<", ">", "</" and ">". For "Hello" in "en" this is 6
// + 2 * 2 + 5 = 15, the full stop included.
std::size_t Supertonic3UnicodeProcessor::taggedScalarCount(std::string_view text, std::string_view lang) {
    // The tags are ASCII: one scalar per byte.
    return normalisedBody(text).size() + 2 * lang.size() + 5;
}

std::vector<std::vector<float>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                  std::int64_t maxLen) {
    std::vector<std::vector<float>> rows;
    rows.reserve(lengths.size());
    // A negative width is raised to 0, which also keeps the bounds of the clamp below in order, as
    // std::clamp requires.
    const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
    for (const std::int64_t length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(width), 0.0f);
        const std::int64_t used = std::clamp<std::int64_t>(length, 0, width);
        std::fill_n(row.begin(), used, 1.0f);
        rows.push_back(std::move(row));
    }
    return rows;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    if (texts.size() != languages.size())
        throw std::invalid_argument("Supertonic3UnicodeProcessor::encode: " + std::to_string(texts.size()) +
                                    " texts but " + std::to_string(languages.size()) + " languages");
    constexpr std::size_t window = Supertonic3Constants::textTFixed;
    std::vector<std::u32string> tagged;
    tagged.reserve(texts.size());
    // The language is checked before the text is normalised, so a text with both problems reports
    // the language.
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::string& lang = languages[k];
        if (!Supertonic3Constants::isAvailableLanguage(lang))
            throw Supertonic3Error::unsupportedLanguage(lang);
        const std::u32string body = normalisedBody(texts[k]);
        if (body.empty()) throw Supertonic3Error::emptyText();
        const std::u32string tag = uni::toCodePoints(lang);
        tagged.push_back(U"<" + tag + U">" + body + U"</" + tag + U">");
    }
    Encoded encoded;
    std::vector<std::int64_t> lengths;
    const std::vector<std::int64_t>& table = *indexer_;
    for (const std::u32string& text : tagged) {
        // The cut takes the end of the tagged text, so the closing tag is lost first. A caller
        // that needs the whole text can compare taggedScalarCount with the window beforehand.
        if (text.size() > window)
            logger().warning("Text of " + std::to_string(text.size()) + " scalars is cut to the first " +
                             std::to_string(window));
        const std::size_t used = std::min(text.size(), window);
        lengths.push_back(static_cast<std::int64_t>(used));
        // The row starts as zeros, which serve as padding. The table may also hold 0 as an id, so
        // it is the mask that tells padding from text.
        std::vector<std::int64_t> row(window, 0);
        for (std::size_t i = 0; i < used; ++i) {
            const std::size_t value = text[i];
            row[i] = value < table.size() ? table[value] : -1;
        }
        encoded.ids.push_back(std::move(row));
    }
    // The lengths are those after the cut, so an overlong text gets a row of 128 ones.
    encoded.mask = mask(lengths, static_cast<std::int64_t>(window));
    return encoded;
}

}  // namespace aurelon
