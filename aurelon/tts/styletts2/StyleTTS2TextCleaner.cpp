/*
 * Turns phoneme text into token ids by looking up each code point in tables built from one ordered
 * symbol list. The constants below fix that order, and a position in the joined list is the id, so
 * inserting or moving an entry shifts the ids around it. The tables are built on the first call
 * that reaches tables() and only read afterwards. The encoder uses the direct table, while
 * symbols() and dictionary() expose the list and map it was built from.
 */
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"

#include <array>
#include <string_view>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

// Ids start at 1 because the pad holds 0. The 16 entries end with the space at 16, so the letters
// begin at 17 and 'a' gets 17 + 26 = 43.
constexpr std::u32string_view kPunctuation = U";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
constexpr std::u32string_view kLetters = U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// In id order from 69; the apostrophe stands twice (174 and 176), U+0329 and U+1D7B close the list.
constexpr char32_t kIpa[] = {
    0x0251, 0x0250, 0x0252, 0x00E6, 0x0253, 0x0299, 0x03B2, 0x0254, 0x0255, 0x00E7, 0x0257, 0x0256, 0x00F0,
    0x02A4, 0x0259, 0x0258, 0x025A, 0x025B, 0x025C, 0x025D, 0x025E, 0x025F, 0x0284, 0x0261, 0x0260, 0x0262,
    0x029B, 0x0266, 0x0267, 0x0127, 0x0265, 0x029C, 0x0268, 0x026A, 0x029D, 0x026D, 0x026C, 0x026B, 0x026E,
    0x029F, 0x0271, 0x026F, 0x0270, 0x014B, 0x0273, 0x0272, 0x0274, 0x00F8, 0x0275, 0x0278, 0x03B8, 0x0153,
    0x0276, 0x0298, 0x0279, 0x027A, 0x027E, 0x027B, 0x0280, 0x0281, 0x027D, 0x0282, 0x0283, 0x0288, 0x02A7,
    0x0289, 0x028A, 0x028B, 0x2C71, 0x028C, 0x0263, 0x0264, 0x028D, 0x03C7, 0x028E, 0x028F, 0x0291, 0x0290,
    0x0292, 0x0294, 0x02A1, 0x0295, 0x02A2, 0x01C0, 0x01C1, 0x01C2, 0x01C3, 0x02C8, 0x02CC, 0x02D0, 0x02D1,
    0x02BC, 0x02B4, 0x02B0, 0x02B1, 0x02B2, 0x02B7, 0x02E0, 0x02E4, 0x02DE, 0x2193, 0x2191, 0x2192, 0x2197,
    0x2198, 0x0027, 0x0329, 0x0027, 0x1D7B};
// With the pad, 16 punctuation marks and 52 letters this makes 1 + 16 + 52 + 109 = 178. An entry
// lost or added stops the build instead of silently shifting ids.
static_assert(std::size(kIpa) == 109);

// The symbols, the dictionary and a direct table for encoding, built once.
struct Tables {
    std::vector<char32_t> symbols;
    std::unordered_map<char32_t, std::int32_t> dictionary;
    // Id + 1 of each code point below the table's end (0: not a symbol), so encoding needs no hash.
    std::vector<std::uint8_t> direct;

    Tables() {
        symbols.push_back(U'$');
        symbols.insert(symbols.end(), kPunctuation.begin(), kPunctuation.end());
        symbols.insert(symbols.end(), kLetters.begin(), kLetters.end());
        symbols.insert(symbols.end(), std::begin(kIpa), std::end(kIpa));
        char32_t highest = 0;
        for (std::size_t id = 0; id < symbols.size(); ++id) {
            dictionary[symbols[id]] = static_cast<std::int32_t>(id);  // a later duplicate replaces
            highest = std::max(highest, symbols[id]);
        }
        // The highest symbol is U+2C71, so the table has 11,378 one-byte entries.
        direct.assign(static_cast<std::size_t>(highest) + 1, 0);
        // Filled from the dictionary, where duplicates are already settled: the apostrophe stores
        // 176 + 1 = 177. A byte holds at most 255, so a list of more than 255 symbols would need a
        // wider entry type.
        for (const auto& [codePoint, id] : dictionary) direct[codePoint] = static_cast<std::uint8_t>(id + 1);
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

std::string utf8(std::u32string_view codePoints) {
    return unicode::fromCodePoints(codePoints);
}

}  // namespace

const std::string& StyleTTS2TextCleaner::padSymbol() {
    static const std::string value = "$";
    return value;
}

const std::string& StyleTTS2TextCleaner::punctuation() {
    static const std::string value = utf8(kPunctuation);
    return value;
}

const std::string& StyleTTS2TextCleaner::letters() {
    static const std::string value = utf8(kLetters);
    return value;
}

const std::string& StyleTTS2TextCleaner::ipaLetters() {
    // The length is passed explicitly because the array has no terminating zero.
    static const std::string value = utf8(std::u32string_view(kIpa, std::size(kIpa)));
    return value;
}

const std::vector<char32_t>& StyleTTS2TextCleaner::symbols() {
    return tables().symbols;
}

const std::unordered_map<char32_t, std::int32_t>& StyleTTS2TextCleaner::dictionary() {
    return tables().dictionary;
}

std::size_t StyleTTS2TextCleaner::vocabularySize() {
    return tables().symbols.size();
}

std::vector<std::int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
    const Tables& t = tables();
    std::vector<std::int32_t> ids;
    ids.reserve(text.size() + (prependPad ? 1 : 0));
    if (prependPad) ids.push_back(padId);
    // No increment here: nextCodePoint moves the index past what it read.
    for (std::size_t index = 0; index < text.size();) {
        const char32_t codePoint = unicode::nextCodePoint(text, index);
        // Code points above U+2C71, such as emoji, must be turned away before the table is
        // indexed. For 'a' the entry is 44, which gives id 43.
        if (codePoint < t.direct.size())
            if (const std::uint8_t entry = t.direct[codePoint]; entry != 0) ids.push_back(entry - 1);
    }
    return ids;
}

}  // namespace aurelon
