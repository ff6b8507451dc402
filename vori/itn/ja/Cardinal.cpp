#include "vori/itn/ja/Cardinal.h"

#include "platform/foundation/Unicode.h"
#include "vori/engine/Numbers.h"

namespace vori::itn::ja {
namespace {

constexpr char32_t kTen = U'十';
constexpr char32_t kHundred = U'百';
constexpr char32_t kThousand = U'千';
constexpr char32_t kMan = U'万';
constexpr char32_t kOku = U'億';
constexpr char32_t kCho = U'兆';

bool isUnitOrMyriad(char32_t c) {
    return c == kTen || c == kHundred || c == kThousand || c == kMan || c == kOku || c == kCho;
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

// The longest run kanji_to_number reads. A group below 万 (parse_sub_man) reads at most 7 characters: a
// digit and 千, a digit and 百, a digit and 十, a digit; three groups may each end in 兆, 億 or 万, and a
// last group follows.
constexpr std::size_t kLongestNumber = 3 * (7 + 1) + 7;

const cjk::NumeralScript& numeral_script() {
    static constexpr cjk::NumeralScript kScript{is_numeral, digit_value, cardinal::kanji_to_number,
                                                kLongestNumber};
    return kScript;
}

std::size_t run_start_before(const CodePointText& text, std::size_t end, std::size_t floor) {
    return cjk::run_start_before(numeral_script(), text, end, floor);
}

std::size_t run_end_after(const CodePointText& text, std::size_t start) {
    return cjk::run_end_after(numeral_script(), text, start);
}

std::optional<int64_t> read_run(const CodePointText& text, std::size_t start, std::size_t end) {
    return cjk::read_run(numeral_script(), text, start, end);
}

std::string rewrite_before_marker(std::string_view source, std::u32string_view marker,
                                  const std::function<bool(const CodePointText&, std::size_t)>& skip) {
    return cjk::rewrite_before_marker(numeral_script(), source, marker, skip);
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
    total = checked_add(total, readUnit(group, position, kHundred, 100));
    total = checked_add(total, readUnit(group, position, kTen, 10));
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
        total = checked_add(total, checked_mul(group, value));
        position = at + 1;
    }
    if (position < text.size()) total = checked_add(total, parse_sub_man(text.substr(position)));
    return total;
}

std::optional<int64_t> kanji_to_number(std::string_view text) {
    return kanji_to_number(platform::foundation::unicode::toCodePoints(text));
}

std::string replace_kanji_numbers(std::string_view text) {
    return cjk::rewrite_runs(
        numeral_script(), text,
        [](const CodePointText& t, std::size_t start, std::size_t end) -> std::optional<std::string> {
            const auto value = read_run(t, start, end);
            if (!value) return std::nullopt;
            return format_with_commas(*value);
        });
}

}  // namespace cardinal
}  // namespace vori::itn::ja
