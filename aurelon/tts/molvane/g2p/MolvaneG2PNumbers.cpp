/*
 * Splits an integer into counts of large units, hundreds and a rest below 100, looks up a word for
 * each part and adjusts sounds where words meet. `read` chooses the language: Hindi words are
 * joined as they are, French words lose stress inside `french`, and Spanish words pass through
 * `softened` before joining. The functions keep no state between calls and take the number table
 * as an argument. Counts of a unit are read by the same functions recursively.
 */
#include "aurelon/tts/molvane/g2p/MolvaneG2PNumbers.h"

#include <array>

#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;

constexpr char32_t kPrimaryStress = U'\u02C8';
constexpr char32_t kSecondaryStress = U'\u02CC';
// "un" before "million" and "milliard".
constexpr std::string_view kFrenchOne = "\xC5\x93\xCC\x83";  // œ̃

// The reference points into `table` or at the shared empty string, so it lives at least as long as
// the table and a missing key needs no special case in the callers.
const std::string& entry(const MolvaneG2PNumbers::Table& table, std::string_view key) {
    static const std::string empty;
    const auto found = table.find(key);
    return found != table.end() ? found->second : empty;
}

const std::string& entry(const MolvaneG2PNumbers::Table& table, std::uint64_t key) {
    return entry(table, std::to_string(key));
}

void append(std::vector<std::string>& words, std::vector<std::string> more) {
    for (std::string& word : more) words.push_back(std::move(word));
}

// An empty word still gets its separator, so {"a", "", "b"} becomes "a  b" with two spaces.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return text;
}

std::string lastScalar(std::string_view word) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx), then over the lead byte. For a word
    // ending in "ŋ" (C5 8B) it passes 8B, then C5, and returns both bytes. An empty word returns
    // an empty string.
    std::size_t at = word.size();
    while (at > 0 && (static_cast<unsigned char>(word[at - 1]) & 0xC0) == 0x80) --at;
    if (at > 0) --at;
    return std::string(word.substr(at));
}

// Whether `needle`'s scalars stand, contiguously and in order, among `haystack`'s.
bool containsScalars(std::string_view haystack, std::string_view needle) {
    // Decides what an unknown context does: `soften` passes `before` as the needle, so an empty
    // one counts as blocking.
    if (needle.empty()) return true;
    return unicode::toCodePoints(haystack).find(unicode::toCodePoints(needle)) != std::u32string::npos;
}

// A unit, its table key and, for French only, the key used when the count is above one. The arrays
// below list units from largest to smallest, because each step leaves its remainder to the next.
struct Scale {
    std::uint64_t value;
    std::string_view key;
    std::string_view plural;
};

}  // namespace

std::string MolvaneG2PNumbers::read(std::uint64_t n, MolvaneLanguage language, const Table& table,
                                    std::string_view before) {
    switch (language.value()) {
        case MolvaneLanguage::americanEnglish:
        case MolvaneLanguage::britishEnglish:
            return {};
        case MolvaneLanguage::hindi:
            return joined(hindi(n, table));
        case MolvaneLanguage::french:
            return joined(french(n, table, true));
        case MolvaneLanguage::spanish:
            // The character before the number also serves as the fallback, so a word after an
            // empty one softens as if it opened the number.
            return joined(softened(spanish(n, table), before, before));
    }
    return {};
}

std::vector<std::string> MolvaneG2PNumbers::hindi(std::uint64_t n, const Table& table) {
    // Ends the recursion and is the only place where zero gets a word; the remainder at the end is
    // added only from 1 up.
    if (n <= 99) return {entry(table, n)};
    static constexpr std::array<Scale, 3> scales{
        {{10'000'000, "crore", {}}, {100'000, "lakh", {}}, {1000, "thousand", {}}}};
    std::vector<std::string> words;
    for (const Scale& scale : scales) {
        if (n < scale.value) continue;
        const std::uint64_t q = n / scale.value;
        // Lakh and thousand counts stay below 100 because the larger unit was taken off before.
        // Only the crore count can be larger: 1'000'000'000 gives 100 crore, read through the
        // hundreds branch.
        append(words, hindi(q, table));
        words.push_back(entry(table, scale.key));
        n -= q * scale.value;
    }
    if (n > 99) {
        // Whole hundreds are single entries: 678 looks up "600" and leaves 78.
        words.push_back(entry(table, n / 100 * 100));
        n %= 100;
    }
    if (n >= 1) words.push_back(entry(table, n));
    return words;
}

std::vector<std::string> MolvaneG2PNumbers::french(std::uint64_t n, const Table& table, bool top) {
    static constexpr std::array<Scale, 2> scales{
        {{1'000'000'000, "milliard", "milliards"}, {1'000'000, "million", "millions"}}};
    std::vector<std::string> words;
    for (const Scale& scale : scales) {
        if (n < scale.value) continue;
        const std::uint64_t q = n / scale.value;
        // A count of one takes the fixed word and the singular key; 2 and above read the count and
        // use the plural.
        if (q == 1) {
            words.emplace_back(kFrenchOne);
            words.push_back(entry(table, scale.key));
        } else {
            // `top` is false for counts, so stress is dropped once, by the outermost call, over
            // the complete reading.
            append(words, french(q, table, false));
            words.push_back(entry(table, scale.plural));
        }
        n -= q * scale.value;
    }
    if (n > 999) {
        // Below 2000 the count is left out, so 1021 reads "thousand", "21". The scales above have
        // already brought n under a million, which keeps this count at 999 or less.
        if (n >= 2000) append(words, french(n / 1000, table, false));
        words.push_back(entry(table, "thousand"));
        n %= 1000;
    }
    if (n >= 100) {
        words.push_back(entry(table, n / 100 * 100));
        n %= 100;
    }
    // Zero is spoken only when nothing came before it: 0 looks up "0", while 100 adds no second
    // word.
    if (n > 0 || words.empty()) words.push_back(entry(table, n));
    // The loop stops before the last word, which keeps its stress; a single word is left as it is.
    if (top && words.size() > 1)
        for (std::size_t i = 0; i + 1 < words.size(); ++i) words[i] = unstress(words[i]);
    return words;
}

std::vector<std::string> MolvaneG2PNumbers::spanish(std::uint64_t n, const Table& table) {
    std::vector<std::string> words;
    if (n >= 1'000'000) {
        if (n >= 2'000'000) {
            // The count goes through `spanish` and not `spanishThousands`, so 21 keeps its full
            // form before "millones". With no larger unit, 1'000'000'000 becomes a count of 1000.
            append(words, spanish(n / 1'000'000, table));
            words.push_back(entry(table, "millones"));
        } else {
            words.push_back(entry(table, "mill\xC3\xB3n"));
        }
        n %= 1'000'000;
    }
    if (n >= 1000) {
        if (n >= 2000) append(words, spanishThousands(n / 1000, table));
        words.push_back(entry(table, "thousand"));
        n %= 1000;
    }
    if (n > 99) {
        // "100+" is used only when a rest follows: 101 gives "100+", "1", while 100 and 200 use
        // their own keys.
        words.push_back(n / 100 == 1 && n % 100 != 0 ? entry(table, "100+") : entry(table, n / 100 * 100));
        n %= 100;
    }
    // An exact multiple ends here; only a plain 0 goes on to look up "0".
    if (n == 0 && !words.empty()) return words;
    words.push_back(entry(table, n));
    return words;
}

std::vector<std::string> MolvaneG2PNumbers::spanishThousands(std::uint64_t t, const Table& table) {
    std::vector<std::string> words = spanish(t, table);
    // 21 and 101 qualify, 11 does not. The emptiness checks must precede `back()`, which is
    // undefined on an empty container, and comparing with ASCII 'o' ensures that removing one byte
    // removes a whole character.
    if (t % 10 == 1 && t % 100 != 11 && !words.empty() && !words.back().empty() && words.back().back() == 'o')
        words.back().pop_back();
    return words;
}

// Copies the remaining scalars byte for byte, so other marks, such as the combining tilde in "œ̃",
// survive.
std::string MolvaneG2PNumbers::unstress(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    std::size_t at = 0;
    while (at < word.size()) {
        const std::size_t start = at;
        const char32_t scalar = unicode::nextCodePoint(word, at);
        if (scalar != kPrimaryStress && scalar != kSecondaryStress)
            out.append(word.substr(start, at - start));
    }
    return out;
}

std::string MolvaneG2PNumbers::soften(std::string_view word, std::string_view before) {
    std::size_t at = 0;
    std::size_t start = 0;
    char32_t x = 0;
    while (at < word.size()) {
        start = at;
        x = unicode::nextCodePoint(word, at);
        if (x != kPrimaryStress && x != kSecondaryStress) break;
        // Zero means that no letter has been found yet, so a word that is empty or holds only
        // stress marks is returned unchanged.
        x = 0;
    }
    if (x == 0) return std::string(word);
    const bool blocked = containsScalars("#nm\xC9\xB2\xC5\x8B", before);  // # n m ɲ ŋ
    std::string_view replacement;
    if (x == U'b' && !blocked)
        replacement = "\xCE\xB2";  // β
    else if (x == U'd' && !blocked && before != "l")
        replacement = "\xC3\xB0";  // ð
    else if (x == U'\u0261' && !blocked)
        replacement = "\xC9\xA3";  // ɣ
    if (replacement.empty()) return std::string(word);
    // Puts the skipped stress marks back in front. For "ˈdos" after "a", `start` is 2 and `at` is
    // 3, which gives "ˈ" + "ð" + "os".
    std::string out(word.substr(0, start));
    out += replacement;
    out += word.substr(at);
    return out;
}

std::vector<std::string> MolvaneG2PNumbers::softened(std::vector<std::string> words, std::string_view before,
                                                     std::string_view fallback) {
    std::string context(before);
    for (std::string& word : words) {
        word = soften(word, context);
        // The context comes from the word just processed, so the order of the loop matters. For
        // 202'000 after "#", "ˈdoθientos" stays and ends in "s", after which "ˈdos" becomes
        // "ˈðos".
        context = word.empty() ? std::string(fallback) : lastScalar(word);
    }
    return words;
}

}  // namespace aurelon
