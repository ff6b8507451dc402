#include "aurelon/tts/pockettts/tessel/TesselTextNormalizer.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "aurelon/tts/pockettts/tessel/TesselCharTables.h"
#include "aurelon/tts/pockettts/tessel/TesselScalar.h"
#include "aurelon/tts/pockettts/tessel/TesselStringAppender.h"
#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::TesselTextNormalizer {

namespace {

using TesselScalar::isAsciiDigit;
using TesselScalar::isWhitespace;
namespace unicode = platform::foundation::unicode;

constexpr char32_t kFilledStar = 0x2605;
constexpr char32_t kEmptyStar = 0x2606;
constexpr char32_t kOneHalf = 0x00BD;
constexpr char32_t kDegree = 0x00B0;
constexpr char32_t kOrdinalO = 0x00BA;
constexpr char32_t kVariationSelector16 = 0xFE0F;
constexpr char32_t kZeroWidthJoiner = 0x200D;

// Typographic quotes, primes and hyphens, and the ASCII scalar each becomes.
std::optional<char32_t> asciiQuoteOrHyphen(char32_t c) {
    switch (c) {
        case 0x00AB:
        case 0x00BB:
        case 0x201C:
        case 0x201D:
        case 0x201E:
        case 0x201F:
        case 0x2033:
        case 0x2036:
        case 0x2039:
        case 0x203A:
        case 0x275D:
        case 0x275E:
        case 0x2760:
        case 0x2E42:
        case 0x301D:
        case 0x301E:
        case 0x301F:
        case 0xFF02:
            return U'"';
        case 0x0060:
        case 0x00B4:
        case 0x02B9:
        case 0x02BB:
        case 0x02BC:
        case 0x2018:
        case 0x2019:
        case 0x201A:
        case 0x201B:
        case 0x2032:
        case 0x2035:
        case 0x275B:
        case 0x275C:
        case 0x275F:
        case 0xFF07:
            return U'\'';
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2015:
            return U'-';
        default:
            return std::nullopt;
    }
}

// ASCII scalars that some rule of the scalar pass handles: controls and the space, the grave accent
// (an apostrophe), "*", brackets and braces, "~", "$", "=", ":", parentheses and ";". Every other
// ASCII scalar is simply pushed.
constexpr std::array<bool, 128> kAsciiWithRule = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c <= 0x20; ++c) table[c] = true;
    table[0x7F] = true;
    for (const char c : std::string_view("`*[]{}~$=:();")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// The plain character of a superscript ("²" gives "2", "⁻" "-", "ⁿ" "n"), or none.
std::optional<char32_t> superscriptBase(char32_t c) {
    switch (c) {
        case 0x00B2:
            return U'2';
        case 0x00B3:
            return U'3';
        case 0x00B9:
            return U'1';
        case 0x2070:
            return U'0';
        case 0x207A:
            return U'+';
        case 0x207B:
            return U'-';
        case 0x207F:
            return U'n';
        default:
            if (c >= 0x2074 && c <= 0x2079) return U'4' + (c - 0x2074);
            return std::nullopt;
    }
}

std::optional<std::u32string_view> greekName(char32_t c) {
    if (c >= 0x0391 && c <= 0x03A1) return TesselCharTables::greekNames[c - 0x0391];
    if (c >= 0x03B1 && c <= 0x03C1) return TesselCharTables::greekNames[c - 0x03B1];
    if (c >= 0x03A3 && c <= 0x03A9) return TesselCharTables::greekNames[17 + (c - 0x03A3)];
    if (c >= 0x03C3 && c <= 0x03C9) return TesselCharTables::greekNames[17 + (c - 0x03C3)];
    if (c == 0x03C2) return TesselCharTables::greekNames[17];  // final sigma
    return std::nullopt;
}

bool isCurrencySymbol(char32_t c) {
    return c == U'$' || c == 0x00A2 || c == 0x00A3 || c == 0x00A5 || c == 0x20AC;
}

bool isPictograph(char32_t c) {
    return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) ||
           c == kZeroWidthJoiner || c == kVariationSelector16;
}

// General category Cc (fixed by Unicode's stability policy).
bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

void appendDecimal(std::u32string& out, std::size_t value) {
    for (const char digit : std::to_string(value)) out.push_back(static_cast<char32_t>(digit));
}

// The word between single spaces.
void pushWord(TesselStringAppender& buffer, std::u32string_view word) {
    buffer.pushWhitespace();
    buffer.pushString(word);
    buffer.pushWhitespace();
}

// "squared", "cubed", or "to the power of " and the exponent.
std::u32string power(std::u32string_view exponent) {
    if (exponent == U"2") return U"squared";
    if (exponent == U"3") return U"cubed";
    return U"to the power of " + std::u32string(exponent);
}

// The input's scalars, decoded from UTF-8 as the pass reaches them, with two scalars of look-ahead:
// the text is never held as a second array four times its size.
class ScalarCursor {
public:
    explicit ScalarCursor(std::string_view utf8) : utf8_(utf8) { fill(); }

    bool done() const { return count_ == 0; }
    // Whether there is a scalar `ahead` places on (0 is the current one, 1 the next, 2 the one after).
    bool has(std::size_t ahead) const { return ahead < count_; }
    char32_t at(std::size_t ahead) const { return window_[ahead]; }
    // How many scalars lie before the current one.
    std::size_t position() const { return position_; }

    void advance() {
        window_[0] = window_[1];
        window_[1] = window_[2];
        --count_;
        ++position_;
        fill();
    }

private:
    void fill() {
        while (count_ < window_.size() && byte_ < utf8_.size()) {
            const auto lead = static_cast<unsigned char>(utf8_[byte_]);
            if (lead < 0x80) {
                window_[count_++] = lead;
                ++byte_;
            } else {
                window_[count_++] = unicode::nextCodePoint(utf8_, byte_);  // U+FFFD when ill-formed
            }
        }
    }

    std::string_view utf8_;
    std::size_t byte_ = 0;
    std::array<char32_t, 3> window_{};
    std::size_t count_ = 0;
    std::size_t position_ = 0;
};

// The scalar pass: one rule per scalar (or run of scalars), the first that applies.
TesselStringAppender scalarPass(std::string_view text) {
    TesselStringAppender buffer;
    // A UTF-8 text has at most as many scalars as bytes; memory reserved but never written costs nothing.
    buffer.scalars.reserve(text.size() + text.size() / 8 + 16);
    const auto& folds = TesselCharTables::folds();
    std::optional<char32_t> previous;
    ScalarCursor in(text);
    while (!in.done()) {
        const char32_t h = in.at(0);
        if (h < 0x80 && !kAsciiWithRule[h]) {
            buffer.push(h);
            previous = h;
            in.advance();
            continue;
        }
        const bool first = in.position() == 0;
        const bool hasNext = in.has(1);
        const char32_t next = hasNext ? in.at(1) : 0;
        in.advance();  // what a rule consumes beyond h it advances past; in.at(0) is now next

        if (h == kFilledStar || h == kEmptyStar) {
            std::size_t filled = h == kFilledStar ? 1 : 0;
            std::size_t empty = 1 - filled;
            for (; !in.done() && (in.at(0) == kFilledStar || in.at(0) == kEmptyStar); in.advance()) {
                (in.at(0) == kFilledStar ? filled : empty) += 1;
            }
            const bool half = !in.done() && in.at(0) == kOneHalf;
            if (half) in.advance();
            std::u32string rating;
            appendDecimal(rating, filled);
            if (half) rating += U".5";
            if (empty >= 1) {
                rating += U" out of ";
                appendDecimal(rating, filled + empty + (half ? 1 : 0));
            }
            rating += U" stars";
            pushWord(buffer, rating);
        } else if (const auto ascii = asciiQuoteOrHyphen(h)) {
            buffer.push(*ascii);
        } else if ((h == kOrdinalO || h == kDegree) && buffer.endsWithN()) {
            if (buffer.scalars.back() == U'.') buffer.scalars.pop_back();
            const char32_t letter = buffer.scalars.back();
            buffer.scalars.pop_back();
            pushWord(buffer, letter == U'N' ? U"Number" : U"number");
        } else if (h == kDegree) {
            pushWord(buffer, buffer.endsWithOne() ? U"degree" : U"degrees");
            if (hasNext && (next == U'C' || next == U'F') &&
                (!in.has(1) || !TesselScalar::isAlphanumeric(in.at(1)))) {
                buffer.pushString(next == U'C' ? U"Celsius" : U"Fahrenheit");
                in.advance();
            }
        } else if (const auto folded = h >= 0x00CC && h <= 0x1EFF ? folds.find(h) : folds.end();
                   folded != folds.end()) {
            buffer.push(folded->second);
        } else if (const auto base = TesselCharTables::subscriptBase(h)) {
            buffer.push(*base);
        } else if (const auto superscript = superscriptBase(h)) {
            std::u32string plain(1, *superscript);
            for (; !in.done(); in.advance()) {
                const auto more = superscriptBase(in.at(0));
                if (!more) break;
                plain.push_back(*more);
            }
            if (!first && previous && (*previous == U')' || TesselScalar::isAlphanumeric(*previous))) {
                pushWord(buffer, power(plain));
            } else {
                buffer.pushString(plain);
            }
        } else if (const auto greek = greekName(h)) {
            pushWord(buffer, *greek);
        } else if (const auto word = TesselCharTables::symbol(h)) {
            pushWord(buffer, *word);
        } else if (h == 0x2764 || h == 0x2665) {  // hearts
            pushWord(buffer, U"love");
            if (hasNext && next == kVariationSelector16) in.advance();
        } else if (h == 0x00B1) {
            pushWord(buffer, U"plus or minus");
        } else if (h == U'*' && hasNext && isAsciiDigit(next) && (first || isWhitespace(*previous))) {
            pushWord(buffer, U"star");  // "*69"
        } else if (h == U'~' && hasNext && isAsciiDigit(next)) {
            pushWord(buffer, U"about");
        } else if (TesselCharTables::isSpaceLike(h)) {
            buffer.pushWhitespace();
        } else if (isCurrencySymbol(h) && buffer.endsWithSpacedDigit() && !(hasNext && isAsciiDigit(next))) {
            // "5 €" is an amount the word pass reads as "5€".
            buffer.popWhitespace();
            buffer.push(h);
        } else if (h == U'=') {
            pushWord(buffer, U"equals");
        } else if (h == 0x2026) {  // "…"
            buffer.push(U'.');
        } else if (h == U':' && !first) {
            if (!hasNext || isWhitespace(*previous) || isWhitespace(next)) {
                buffer.popWhitespace();
                buffer.push(U',');
                buffer.pushWhitespace();
            } else {
                buffer.push(U':');  // "10:30"
            }
        } else if (h == U'(' || h == U')' || h == U';' || h == U':') {
            buffer.popWhitespace();
            buffer.push(U',');
            buffer.pushWhitespace();
        } else if (isPictograph(h) || isControl(h) || isWhitespace(h)) {
            buffer.pushWhitespace();
        } else {
            buffer.push(h);
        }
        previous = h;
    }
    buffer.popWhitespace();
    return buffer;
}

// Closing double quotes go, and an apostrophe that closes after sentence punctuation ("'no.'"). The
// text is UTF-8, where a byte below 0x80 is always the ASCII scalar itself.
void stripClosingQuote(std::string& text) {
    while (!text.empty() && text.back() == '"') text.pop_back();
    if (text.size() >= 2 && text.back() == '\'') {
        const char before = text[text.size() - 2];
        if (before == '.' || before == '!' || before == '?' || before == ',' || before == ';')
            text.pop_back();
    }
}

// The byte length of the first extended grapheme cluster ("a" of "ab", "e" and its accent of "éb").
std::size_t firstCharacterLength(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    const std::unique_ptr<UText, decltype(&utext_close)> textOwner(text, utext_close);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaksOwner(breaks, ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(breaks, text, &status);
    if (U_FAILURE(status)) {
        // Without the break rules, the first scalar is the first character.
        std::size_t index = 0;
        unicode::nextCodePoint(utf8, index);
        return index;
    }
    const int32_t end = ubrk_following(breaks, 0);
    return end == UBRK_DONE ? utf8.size() : static_cast<std::size_t>(end);
}

}  // namespace

std::string normalize(std::string_view text) {
    const TesselStringAppender buffer = scalarPass(text);
    std::string rewritten = TesselTextRewriter::rewriteTextUtf8(buffer.scalars);
    stripClosingQuote(rewritten);
    return rewritten;
}

PreparedPrompt prepareTextPrompt(std::string_view text) {
    // Line breaks are white space too, so splitting at white space runs makes them single spaces.
    const std::vector<std::u32string> words = TesselScalar::splitWhitespace(unicode::toCodePoints(text));
    if (words.empty()) return {"", 3};
    std::u32string joined;
    for (const std::u32string& word : words) {
        if (!joined.empty()) joined.push_back(U' ');
        joined += word;
    }
    std::string prompt = unicode::fromCodePoints(joined);
    const std::size_t firstLength = firstCharacterLength(prompt);
    std::string upper = unicode::uppercased(std::string_view(prompt).substr(0, firstLength));
    // The last scalar is that of the upper-cased first character when that is the whole text.
    const char32_t last = firstLength == prompt.size() ? unicode::toCodePoints(upper).back() : joined.back();
    prompt.replace(0, firstLength, upper);
    if (TesselScalar::isAlphanumeric(last)) prompt.push_back('.');
    return {std::move(prompt), words.size() < 5 ? 3 : 1};
}

}  // namespace aurelon::TesselTextNormalizer
