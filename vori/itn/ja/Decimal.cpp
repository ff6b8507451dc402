#include "vori/itn/ja/Decimal.h"

#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::decimal {

bool is_point(char32_t c) {
    return c == U'点';
}

namespace {

constexpr std::u32string_view kMinus = U"マイナス";

// 点 between the integer and the digits; マイナス before; the integer part without separators.
constexpr cjk::DecimalWords kWords{
    is_point,
    [](const CodePointText& text, std::size_t at) { return text.matches(at, kMinus) ? kMinus.size() : 0; },
    [](int64_t value) { return std::to_string(value); },
};

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_decimal_at(std::string_view text) {
    return cjk::decimal_at_start(numeral_script(), kWords, text);
}

std::string process(std::string_view text) {
    return cjk::rewrite_decimals(numeral_script(), kWords, text);
}

}  // namespace vori::itn::ja::decimal
