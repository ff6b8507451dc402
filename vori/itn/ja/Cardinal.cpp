#include "vori/itn/ja/Cardinal.h"

#include "platform/foundation/Unicode.h"

namespace vori::itn::ja {
namespace {

constexpr char32_t kTen = U'十';
constexpr char32_t kHundred = U'百';
constexpr char32_t kThousand = U'千';
constexpr char32_t kMan = U'万';
constexpr char32_t kOku = U'億';
constexpr char32_t kCho = U'兆';

bool isWrittenDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９');
}

bool isUnitOrMyriad(char32_t c) {
    return c == kTen || c == kHundred || c == kThousand || c == kMan || c == kOku || c == kCho;
}

std::optional<int64_t> add(std::optional<int64_t> a, std::optional<int64_t> b) {
    int64_t out = 0;
    if (!a || !b || __builtin_add_overflow(*a, *b, &out)) return std::nullopt;
    return out;
}

std::optional<int64_t> mul(std::optional<int64_t> a, int64_t b) {
    int64_t out = 0;
    if (!a || __builtin_mul_overflow(*a, b, &out)) return std::nullopt;
    return out;
}

// One unit of a group: absent, directly at the reading position (one of it), or after exactly one
// digit. Moves the position past the unit.
std::optional<int64_t> readUnit(std::u32string_view group, std::size_t& position, char32_t unit,
                                int64_t value) {
    const std::size_t at = group.find(unit, position);
    if (at == std::u32string_view::npos) return 0;
    std::optional<int64_t> count;
    if (at == position) {
        count = value;
    } else if (at == position + 1 && is_digit_char(group[position])) {
        count = static_cast<int64_t>(digit_value(group[position])) * value;
    }
    position = at + 1;
    return count;
}

}  // namespace

bool is_digit_char(char32_t c) {
    return digit_value(c) >= 0;
}

int digit_value(char32_t c) {
    switch (c) {
        case U'〇':
        case U'零':
            return 0;
        case U'一':
            return 1;
        case U'二':
            return 2;
        case U'三':
            return 3;
        case U'四':
            return 4;
        case U'五':
            return 5;
        case U'六':
            return 6;
        case U'七':
            return 7;
        case U'八':
            return 8;
        case U'九':
            return 9;
        default:
            return -1;
    }
}

bool is_numeral(char32_t c) {
    return is_digit_char(c) || isUnitOrMyriad(c);
}

std::size_t run_start_before(const CodePointText& text, std::size_t end, std::size_t floor) {
    std::size_t start = end;
    while (start > floor && is_numeral(text[start - 1])) --start;
    return start;
}

std::size_t run_end_after(const CodePointText& text, std::size_t start) {
    std::size_t end = start;
    while (end < text.size() && is_numeral(text[end])) ++end;
    return end;
}

std::optional<int64_t> read_run(const CodePointText& text, std::size_t start, std::size_t end) {
    if (start >= end) return std::nullopt;
    if ((start > 0 && isWrittenDigit(text[start - 1])) || (end < text.size() && isWrittenDigit(text[end]))) {
        return std::nullopt;
    }
    return cardinal::kanji_to_number(std::u32string_view(text.codePoints()).substr(start, end - start));
}

std::string rewrite_before_marker(std::string_view source, std::u32string_view marker,
                                  const std::function<bool(const CodePointText&, std::size_t)>& skip) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(marker, position);
        if (at == CodePointText::npos) break;
        const std::size_t after = at + marker.size();
        const std::size_t start = run_start_before(text, at, position);
        if ((skip && skip(text, at)) || start == at) {
            text.append(out, position, after);
        } else {
            text.append(out, position, start);
            if (const auto value = read_run(text, start, at)) {
                out += std::to_string(*value);
            } else {
                text.append(out, start, at);
            }
            text.append(out, at, after);
        }
        position = after;
    }
    text.append(out, position, text.size());
    return out;
}

namespace cardinal {

std::optional<int64_t> parse_sub_man(std::u32string_view group) {
    if (group.empty()) return std::nullopt;
    std::size_t position = 0;
    std::optional<int64_t> total = 0;

    // The thousands may only stand first, alone or after one digit.
    if (const std::size_t at = group.find(kThousand); at != std::u32string_view::npos) {
        if (at == 0) {
            total = 1'000;
        } else if (at == 1 && is_digit_char(group[0])) {
            total = static_cast<int64_t>(digit_value(group[0])) * 1'000;
        } else {
            return std::nullopt;
        }
        position = at + 1;
    }
    total = add(total, readUnit(group, position, kHundred, 100));
    total = add(total, readUnit(group, position, kTen, 10));
    if (!total) return std::nullopt;

    const std::size_t left = group.size() - position;
    if (left == 0) return total;
    if (left == 1 && is_digit_char(group[position])) return *total + digit_value(group[position]);
    return std::nullopt;
}

std::optional<int64_t> kanji_to_number(std::u32string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char32_t c : text) {
        if (!is_numeral(c)) return std::nullopt;
    }
    std::optional<int64_t> total = 0;
    std::size_t position = 0;
    // 兆, 億 and 万 in falling order, each counting the group before it (one when that group is empty).
    constexpr std::pair<char32_t, int64_t> kMyriads[] = {
        {kCho, 1'000'000'000'000}, {kOku, 100'000'000}, {kMan, 10'000}};
    for (const auto& [myriad, value] : kMyriads) {
        const std::size_t at = text.find(myriad, position);
        if (at == std::u32string_view::npos) continue;
        const std::optional<int64_t> group =
            at == position ? 1 : parse_sub_man(text.substr(position, at - position));
        total = add(total, mul(group, value));
        position = at + 1;
    }
    if (position < text.size()) total = add(total, parse_sub_man(text.substr(position)));
    return total;
}

std::optional<int64_t> kanji_to_number(std::string_view text) {
    return kanji_to_number(platform::foundation::unicode::toCodePoints(text));
}

std::string format_with_commas(int64_t value) {
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out = negative ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string replace_kanji_numbers(std::string_view source) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_numeral(text[i])) {
            ++i;
            continue;
        }
        // A run is written as a whole or not at all; it is never cut to find a part that reads.
        const std::size_t end = run_end_after(text, i);
        if (const auto value = read_run(text, i, end)) {
            text.append(out, copied, i);
            out += format_with_commas(*value);
            copied = end;
        }
        i = end;
    }
    text.append(out, copied, text.size());
    return out;
}

}  // namespace cardinal
}  // namespace vori::itn::ja
