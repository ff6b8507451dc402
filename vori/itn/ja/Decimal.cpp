#include "vori/itn/ja/Decimal.h"

#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::decimal {
namespace {

constexpr std::u32string_view kMinus = U"マイナス";

// The decimal that starts at `start`: its written form and the index after its last digit.
std::optional<std::pair<std::string, std::size_t>> decimalAt(const CodePointText& text, std::size_t start) {
    std::size_t point = start;
    while (point < text.size() && text[point] != U'点') {
        if (!is_numeral(text[point])) return std::nullopt;
        ++point;
    }
    if (point >= text.size() || point == start) return std::nullopt;
    const auto integer = read_run(text, start, point);
    if (!integer) return std::nullopt;
    std::string written = std::to_string(*integer) + ".";
    std::size_t end = point + 1;
    while (end < text.size() && is_digit_char(text[end]))
        written.push_back(static_cast<char>('0' + digit_value(text[end++])));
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
        if (is_numeral(text[i])) {
            if (auto found = decimalAt(text, i)) {
                text.append(out, copied, i);
                out += found->first;
                copied = i = found->second;
                continue;
            }
        } else if (text.matches(i, kMinus)) {
            if (auto found = decimalAt(text, i + kMinus.size())) {
                text.append(out, copied, i);
                out += "-" + found->first;
                copied = i = found->second;
                continue;
            }
        }
        ++i;
    }
    text.append(out, copied, text.size());
    return out;
}

}  // namespace vori::itn::ja::decimal
