#include "aurelon/tts/pockettts/tessel/TesselCharTables.h"

#include <unicode/unorm2.h>

#include "aurelon/tts/pockettts/tessel/TesselScalar.h"

namespace aurelon::TesselCharTables {

namespace {

constexpr char32_t kFirstFolded = 0x00C0;
constexpr char32_t kLastFolded = 0x1EFF;

// Letters of Latin-1 that keep their accent: the tokenizer knows them as they are. (U+00C6 and
// U+00E6 lie in these ranges but have no decomposition, so they would not fold anyway.)
bool keepsAccent(char32_t c) {
    const char32_t upper = c >= 0x00E0 ? c - 0x20 : c;  // the lower-case block mirrors the upper one
    if (c >= 0x0100 || upper < 0x00C0) return false;
    return upper <= 0x00CB || (upper >= 0x00CD && upper <= 0x00CF) || upper == 0x00D1 ||
           (upper >= 0x00D3 && upper <= 0x00D6) || (upper >= 0x00D9 && upper <= 0x00DC);
}

std::unordered_map<char32_t, char32_t> buildFolds() {
    std::unordered_map<char32_t, char32_t> table;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return table;
    for (char32_t c = kFirstFolded; c <= kLastFolded; ++c) {
        if (keepsAccent(c)) continue;
        UChar decomposition[32];
        status = U_ZERO_ERROR;
        const int32_t length = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), decomposition,
                                                       std::size(decomposition), &status);
        // More than one scalar, the first an ASCII letter (so one UTF-16 unit, then at least one more).
        if (U_FAILURE(status) || length < 2) continue;
        const char32_t base = decomposition[0];
        if (TesselScalar::isAsciiLetter(base)) table.emplace(c, base);
    }
    return table;
}

struct Subscript {
    char32_t scalar;
    char32_t base;
};
constexpr std::array<Subscript, 16> kLetterSubscripts{{
    {0x208A, U'+'},
    {0x208B, U'-'},
    {0x2090, U'a'},
    {0x2091, U'e'},
    {0x2092, U'o'},
    {0x2093, U'x'},
    {0x2095, U'h'},
    {0x2096, U'k'},
    {0x2097, U'l'},
    {0x2098, U'm'},
    {0x2099, U'n'},
    {0x209A, U'p'},
    {0x209B, U's'},
    {0x209C, U't'},
    {0x1D62, U'i'},
    {0x2C7C, U'j'},
}};

struct SymbolWord {
    char32_t scalar;
    std::u32string_view word;
};
constexpr std::array<SymbolWord, 10> kSymbols{{
    {0x00D7, U"times"},
    {0x00F7, U"divided by"},
    {0x2030, U"per mille"},
    {0x2211, U"sigma"},
    {0x221A, U"square root of"},
    {0x221E, U"infinity"},
    {0x2248, U"approximately"},
    {0x2260, U"is not equal to"},
    {0x2264, U"less than or equal to"},
    {0x2265, U"greater than or equal to"},
}};

}  // namespace

const std::unordered_map<char32_t, char32_t>& folds() {
    static const std::unordered_map<char32_t, char32_t> table = buildFolds();
    return table;
}

std::optional<char32_t> subscriptBase(char32_t scalar) {
    if (scalar >= 0x2080 && scalar <= 0x2089) return U'0' + (scalar - 0x2080);
    for (const Subscript& entry : kLetterSubscripts) {
        if (entry.scalar == scalar) return entry.base;
    }
    return std::nullopt;
}

bool isSpaceLike(char32_t scalar) {
    switch (scalar) {
        case U'*':
        case U'[':
        case U']':
        case U'{':
        case U'}':
        case 0x00B7:  // middle dot
        case 0x2013:  // en dash
        case 0x2014:  // em dash
        case 0x2022:  // bullet
        case 0x2023:  // triangular bullet
        case 0x25E6:  // white bullet
        case 0x279C:  // heavy round-tipped rightwards arrow
        case 0x27A1:  // black rightwards arrow
            return true;
        default:
            return scalar >= 0x2190 && scalar <= 0x2193;  // the four plain arrows
    }
}

std::optional<std::u32string_view> symbol(char32_t scalar) {
    for (const SymbolWord& entry : kSymbols) {
        if (entry.scalar == scalar) return entry.word;
    }
    return std::nullopt;
}

}  // namespace aurelon::TesselCharTables
