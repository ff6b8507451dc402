#include "vori/itn/zh/Decimal.h"

#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::decimal {

bool is_point(char32_t c) {
    return c == U'点' || c == U'點';
}

namespace {

// 点 or 點 between the integer and the digits; 负 or 負 before; the integer part with separators.
constexpr cjk::DecimalWords kWords{
    is_point,
    [](const CodePointText& text, std::size_t at) -> std::size_t {
        return text[at] == U'负' || text[at] == U'負' ? 1 : 0;
    },
    cardinal::format_with_commas,
};

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_decimal_at(std::string_view text) {
    return cjk::decimal_at_start(numeral_script(), kWords, text);
}

std::string process(std::string_view text) {
    return cjk::rewrite_decimals(numeral_script(), kWords, text);
}

}  // namespace vori::itn::zh::decimal
