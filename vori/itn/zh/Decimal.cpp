#include "vori/itn/zh/Decimal.h"

#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::decimal {
namespace {

bool isPoint(char32_t c) {
    return c == U'点' || c == U'點';
}

// The decimal that starts at `start`: its written form and the index after its last digit.
std::optional<std::pair<std::string, std::size_t>> decimalAt(const CodePointText& text, std::size_t start) {
    std::size_t point = start;
    while (point < text.size() && !isPoint(text[point])) {
        if (!is_numeral(text[point])) return std::nullopt;
        ++point;
    }
    if (point >= text.size() || point == start) return std::nullopt;
    const auto integer = read_run(text, start, point);
    if (!integer) return std::nullopt;
    std::string written = cardinal::format_with_commas(*integer) + ".";
    std::size_t end = point + 1;
    for (; end < text.size() && is_digit_char(text[end]); ++end) {
        written.push_back(static_cast<char>('0' + digit_value(text[end])));
    }
    if (end == point + 1) return std::nullopt;
    return std::make_pair(std::move(written), end);
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_decimal_at(std::string_view source) {
    const CodePointText text(source);
    auto found = decimalAt(text, 0);
    if (!found) return std::nullopt;
    return std::make_pair(std::move(found->first), text.byteOffset(found->second));
}

std::string process(std::string_view source) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Every numeral of a run is tried as a start, so a later start may read when the whole does not.
        const bool sign = text[i] == U'负' || text[i] == U'負';
        if (sign || is_numeral(text[i])) {
            if (auto found = decimalAt(text, sign ? i + 1 : i)) {
                text.append(out, copied, i);
                if (sign) out.push_back('-');
                out += found->first;
                copied = i = found->second;
                continue;
            }
        }
        ++i;
    }
    text.append(out, copied, text.size());
    return out;
}

}  // namespace vori::itn::zh::decimal
