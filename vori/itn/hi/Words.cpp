/*
 * Holds the word and nukta helpers that the Hindi rewriters share. Texts are read as code points,
 * so white space, nukta letters and digits are recognised by character, while unchanged stretches
 * are copied as their original bytes. Table phrases pass through decomposition before splitting,
 * and matching then compares bytes, so the text side must be decomposed as well.
 */
#include "vori/itn/hi/Words.h"

#include "platform/foundation/Unicode.h"
#include "vori/itn/ja/CodePointText.h"

namespace vori::itn::hi {
namespace {

constexpr char32_t kNukta = 0x093C;

// Precomposed letter U+0958 + k decomposes to kBases[k] + nukta.
constexpr char32_t kBases[8] = {0x0915, 0x0916, 0x0917, 0x091C, 0x0921, 0x0922, 0x092B, 0x092F};

// The index found here is also the letter's distance from U+0958, which lets one table serve both
// directions. Gives -1 for a character that is no such base.
int baseIndex(char32_t c) {
    for (int k = 0; k < 8; ++k) {
        if (kBases[k] == c) return k;
    }
    return -1;
}

bool isDevanagariDigit(char32_t c) {
    return c >= 0x0966 && c <= 0x096F;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
    namespace unicode = platform::foundation::unicode;
    const CodePointText cps(text);
    std::vector<std::string_view> words;
    std::size_t start = CodePointText::npos;
    // Runs one step past the last code point, and that step counts as white space, so a word
    // reaching the end of the text is closed too. The size test must come before the read of
    // cps[i].
    for (std::size_t i = 0; i <= cps.size(); ++i) {
        const bool space = i == cps.size() || unicode::isWhitespace(cps[i]);
        if (space && start != CodePointText::npos) {
            words.push_back(cps.bytes(start, i));
            start = CodePointText::npos;
        } else if (!space && start == CodePointText::npos) {
            start = i;
        }
    }
    // The views of CodePointText point into `text` itself, so they outlive `cps`.
    return words;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += pieces[i];
    }
    return out;
}

std::vector<std::string> phrase_words(std::string_view phrase) {
    const std::string decomposed = decompose_nukta(phrase);
    std::vector<std::string> words;
    for (const auto word : split_words(decomposed)) words.emplace_back(word);
    return words;
}

bool matches_at(std::span<const std::string_view> words, std::size_t at,
                const std::vector<std::string>& phrase) {
    // Keeps the reads below in range. An empty phrase passes even when `at` equals the number of
    // words.
    if (at + phrase.size() > words.size()) return false;
    for (std::size_t k = 0; k < phrase.size(); ++k) {
        if (words[at + k] != phrase[k]) return false;
    }
    return true;
}

std::string decompose_nukta(std::string_view text) {
    namespace unicode = platform::foundation::unicode;
    const CodePointText cps(text);
    std::string out;
    // Room for a few replacements: a precomposed letter takes three bytes in UTF-8, its
    // decomposition six.
    out.reserve(text.size() + 8);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c < 0x0958 || c > 0x095F) continue;
        cps.append(out, copied, i);
        // U+095B, for example, has index 3 and becomes U+091C followed by the nukta.
        unicode::appendUtf8(out, kBases[c - 0x0958]);
        unicode::appendUtf8(out, kNukta);
        copied = i + 1;
    }
    cps.append(out, copied, cps.size());
    return out;
}

std::string compose_nukta(std::string_view text) {
    namespace unicode = platform::foundation::unicode;
    const CodePointText cps(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    // A pair needs two code points, so the last one is never tried as a base; the final append
    // copies it if it is left over.
    for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
        const int k = baseIndex(cps[i]);
        if (k < 0 || cps[i + 1] != kNukta) continue;
        cps.append(out, copied, i);
        unicode::appendUtf8(out, static_cast<char32_t>(0x0958 + k));
        copied = i + 2;
        // Steps over the nukta already consumed, in addition to the loop's own step. U+091C with a
        // nukta has index 3 and gives U+095B.
        ++i;
    }
    cps.append(out, copied, cps.size());
    return out;
}

bool has_precomposed_nukta(std::string_view text) {
    const CodePointText cps(text);
    for (const char32_t c : cps.codePoints()) {
        if (c >= 0x0958 && c <= 0x095F) return true;
    }
    return false;
}

bool has_nukta_sign(std::string_view text) {
    const CodePointText cps(text);
    return cps.codePoints().find(kNukta) != std::u32string::npos;
}

bool is_devanagari_digits(std::string_view word) {
    if (word.empty()) return false;
    const CodePointText cps(word);
    for (const char32_t c : cps.codePoints()) {
        if (!isDevanagariDigit(c)) return false;
    }
    return true;
}

std::size_t devanagari_digit_count(std::string_view word) {
    // Counts code points without checking them, so the result is a digit count only for a word
    // that is_devanagari_digits accepts. The byte length would be three times as large.
    return CodePointText(word).size();
}

}  // namespace vori::itn::hi
