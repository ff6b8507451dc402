/*
 * Rewrites Chinese amounts that stand before a currency word, with one pass over the whole text
 * for each currency. A pass finds the word, walks back over the numerals and points before it, and
 * hands that run to the decimal formatter if it holds a point, or to the whole-number formatter if
 * not. The symbol is then written in front and the currency word is dropped.
 */
#include "vori/itn/zh/Money.h"

#include "platform/foundation/Unicode.h"
#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::money {
namespace {

bool isPoint(char32_t c) {
    return c == U'点' || c == U'點';
}

// Looks for the first myriad character. If it ends the amount, or only 零 follows, and no is_yi
// character precedes it, the number before it is written and the character kept: 三万零 gives 3万.
// Otherwise the whole amount becomes plain digits: 三万五千 gives 35000.
std::optional<std::string> formatWhole(std::u32string_view amount) {
    using cardinal::zh_to_number;
    std::size_t wan = std::u32string_view::npos;
    for (std::size_t i = 0; i < amount.size() && wan == std::u32string_view::npos; ++i) {
        if (is_wan(amount[i])) wan = i;
    }
    if (wan != std::u32string_view::npos) {
        bool yiBefore = false;
        for (std::size_t i = 0; i < wan; ++i) yiBefore = yiBefore || is_yi(amount[i]);
        const bool last = wan + 1 == amount.size() || (wan + 2 == amount.size() && amount[wan + 1] == U'零');
        // With nothing before the myriad character, the count is taken as 1.
        if (last && !yiBefore) {
            // 三万元 is written ¥3万, keeping the myriad.
            const std::optional<int64_t> high = wan == 0 ? 1 : zh_to_number(amount.substr(0, wan));
            if (!high) return std::nullopt;
            std::string out = std::to_string(*high);
            platform::foundation::unicode::appendUtf8(out, amount[wan]);
            return out;
        }
    }
    const auto value = zh_to_number(amount);
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

}  // namespace

std::optional<std::string> format_money_decimal(std::u32string_view amount) {
    std::size_t point = amount.find(U'点');
    if (point == std::u32string_view::npos) point = amount.find(U'點');
    // A point at index 0 has no integer before it, so 点五 is refused.
    if (point == std::u32string_view::npos || point == 0) return std::nullopt;
    const std::u32string_view integerPart = amount.substr(0, point);
    for (const char32_t c : integerPart) {
        if (!is_numeral(c)) return std::nullopt;
    }
    const auto integer = cardinal::zh_to_number(integerPart);
    if (!integer) return std::nullopt;
    std::u32string_view rest = amount.substr(point + 1);
    if (rest.empty()) return std::nullopt;
    char32_t myriad = 0;
    // For 三点五万 the rest is 五万, so 万 is set aside and added back after the digits, giving 3.5万. The
    // size check keeps a lone 万 from being taken off, which would leave no decimals.
    if (rest.size() >= 2 && is_wan(rest.back())) {
        myriad = rest.back();
        rest.remove_suffix(1);
    }
    std::string digits;
    for (const char32_t c : rest) {
        if (is_digit_char(c)) digits.push_back(static_cast<char>('0' + digit_value(c)));
    }
    if (digits.empty()) return std::nullopt;
    std::string out = std::to_string(*integer) + "." + digits;
    if (myriad != 0) platform::foundation::unicode::appendUtf8(out, myriad);
    return out;
}

std::string process(std::string_view source) {
    constexpr std::pair<std::u32string_view, std::string_view> kCurrencies[] = {
        {U"印度卢布", "₹"}, {U"美元", "US$"},  {U"欧元", "€"}, {U"英镑", "£"},
        {U"韩元", "₩"},     {U"日元", "JPY¥"}, {U"元", "¥"},
    };
    std::string text(source);
    for (const auto& [word, symbol] : kCurrencies) {
        // Each pass reads the text that the previous pass wrote, so the code points are built
        // anew.
        const CodePointText cps(text);
        std::string out;
        out.reserve(text.size() + 8);
        std::size_t position = 0;
        while (true) {
            const std::size_t at = cps.find(word, position);
            if (at == CodePointText::npos) break;
            const std::size_t after = at + word.size();
            // 公元 and 纪元 are eras, not money.
            const bool era = word == U"元" && at > 0 && (cps[at - 1] == U'公' || cps[at - 1] == U'纪');
            std::size_t start = at;
            // The walk back stops at position, so characters already copied or replaced are not
            // taken a second time.
            while (!era && start > position && (is_numeral(cps[start - 1]) || isPoint(cps[start - 1])))
                --start;
            // The word is copied unchanged when it names an era, has no amount before it, or its
            // amount touches a written digit. In 3千元 the run 千 is only part of the number, so
            // nothing is rewritten.
            if (era || start == at || touches_written_digit(cps, start, at)) {
                cps.append(out, position, after);
                position = after;
                continue;
            }
            const std::u32string_view amount =
                std::u32string_view(cps.codePoints()).substr(start, at - start);
            bool hasPoint = false;
            for (const char32_t c : amount) hasPoint = hasPoint || isPoint(c);
            const auto written = hasPoint ? format_money_decimal(amount) : formatWhole(amount);
            cps.append(out, position, start);
            out += symbol;
            // An amount that does not read keeps its own characters after the symbol: 二二元 gives
            // ¥二二.
            if (written) {
                out += *written;
            } else {
                cps.append(out, start, at);
            }
            position = after;
        }
        cps.append(out, position, cps.size());
        text = std::move(out);
    }
    return text;
}

}  // namespace vori::itn::zh::money
