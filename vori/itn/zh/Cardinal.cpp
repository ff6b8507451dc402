#include "vori/itn/zh/Cardinal.h"

#include "platform/foundation/Unicode.h"
#include "vori/engine/Numbers.h"

namespace vori::itn::zh {
namespace {

constexpr char32_t kZero = U'零';

bool isTen(char32_t c) {
    return c == U'十' || c == U'拾';
}
bool isHundred(char32_t c) {
    return c == U'百' || c == U'佰';
}
bool isThousand(char32_t c) {
    return c == U'千' || c == U'仟';
}
bool isUnit(char32_t c) {
    return isTen(c) || isHundred(c) || isThousand(c);
}
std::size_t findIf(std::u32string_view text, bool (*test)(char32_t), std::size_t from = 0) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (test(text[i])) return i;
    }
    return std::u32string_view::npos;
}

bool onlyMyriads(std::u32string_view text) {
    for (const char32_t c : text) {
        if (!is_myriad(c)) return false;
    }
    return true;
}

bool allNumerals(std::u32string_view text) {
    for (const char32_t c : text) {
        if (!is_numeral(c)) return false;
    }
    return true;
}

// The rest of a number after a unit or myriad. A lone digit there is said short for the next lower
// place (三万五 is 三万五千), so it counts `place` times; after a 零 (`place` 0) it is just the ones.
std::optional<int64_t> readRest(std::u32string_view rest, int64_t place) {
    if (rest.size() == 1 && place > 0 && is_digit_char(rest[0])) return digit_value(rest[0]) * place;
    return cardinal::parse_sub_wan(rest);
}

// Skips one 零 at `position`; answers whether it did.
bool skipZero(std::u32string_view text, std::size_t& position) {
    if (position < text.size() && text[position] == kZero) {
        ++position;
        return true;
    }
    return false;
}

// The part of a number below one myriad `unit` (10^4 or 10^8), starting at `position`: the group and
// what follows it, with the shortened last digit counted at `unit` / 10.
std::optional<int64_t> readAfterMyriad(std::u32string_view text, std::size_t position, int64_t unit) {
    const bool zero = skipZero(text, position);
    if (position >= text.size()) return 0;
    return readRest(text.substr(position), zero ? 0 : unit / 10);
}

// The value of the part before 亿, which may hold a 万.
std::optional<int64_t> readBelowYi(std::u32string_view part) {
    if (part.empty()) return 1;
    const std::size_t wan = findIf(part, is_wan);
    if (wan == std::u32string_view::npos) return cardinal::parse_sub_wan(part);
    const std::optional<int64_t> high = wan == 0 ? 1 : cardinal::parse_sub_wan(part.substr(0, wan));
    return checked_add(checked_mul(high, 10'000), readAfterMyriad(part, wan + 1, 10'000));
}

}  // namespace

int digit_value(char32_t c) {
    switch (c) {
        case U'〇':
        case U'零':
            return 0;
        case U'一':
        case U'壹':
            return 1;
        case U'二':
        case U'两':
        case U'兩':
        case U'贰':
        case U'貳':
            return 2;
        case U'三':
        case U'叁':
        case U'參':
            return 3;
        case U'四':
        case U'肆':
            return 4;
        case U'五':
        case U'伍':
            return 5;
        case U'六':
        case U'陆':
        case U'陸':
            return 6;
        case U'七':
        case U'柒':
            return 7;
        case U'八':
        case U'捌':
            return 8;
        case U'九':
        case U'玖':
            return 9;
        default:
            return -1;
    }
}

bool is_digit_char(char32_t c) {
    return digit_value(c) >= 0;
}
bool is_wan(char32_t c) {
    return c == U'万' || c == U'萬';
}
bool is_yi(char32_t c) {
    return c == U'亿' || c == U'億';
}
bool is_myriad(char32_t c) {
    return is_wan(c) || is_yi(c);
}
bool is_numeral(char32_t c) {
    return is_digit_char(c) || isUnit(c) || is_myriad(c);
}

// The longest run zh_to_number reads. A group below 万 (parse_sub_wan) reads at most 10 characters: a
// 零, a digit and 千, a 零, a digit and 百, a 零, a digit and 十, a digit. The part before 亿 is a group,
// 万, a 零 and a group (22); then 亿 and a 零, a group, 万 and a 零, and a last group.
constexpr std::size_t kLongestNumber = 22 + 2 + 10 + 2 + 10;

const cjk::NumeralScript& numeral_script() {
    static constexpr cjk::NumeralScript kScript{is_numeral, digit_value, cardinal::zh_to_number,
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

namespace cardinal {

std::optional<int64_t> parse_sub_wan(std::u32string_view group) {
    if (group.empty()) return std::nullopt;
    if (group.size() == 1 && group[0] == kZero) return 0;
    std::size_t position = group[0] == kZero ? 1 : 0;
    int64_t total = 0;
    // The place a lone last digit stands for: the one below the unit just read, unless a 零 came between.
    int64_t place = 1;
    const std::pair<bool (*)(char32_t), int64_t> units[] = {
        {isThousand, 1'000}, {isHundred, 100}, {isTen, 10}};
    for (const auto& [test, value] : units) {
        const std::size_t at = findIf(group, test, position);
        if (at == std::u32string_view::npos) continue;
        if (at == position) {
            total += value;
        } else if (at == position + 1 && is_digit_char(group[position])) {
            total += digit_value(group[position]) * value;
        } else {
            return std::nullopt;
        }
        position = at + 1;
        place = value / 10;
        if (value > 10 && skipZero(group, position)) place = 1;
    }
    const std::size_t left = group.size() - position;
    if (left == 0) return total;
    if (left == 1 && is_digit_char(group[position])) return total + digit_value(group[position]) * place;
    return std::nullopt;
}

std::optional<int64_t> zh_to_number(std::u32string_view text) {
    if (text.empty() || !allNumerals(text) || onlyMyriads(text)) return std::nullopt;
    std::optional<int64_t> total = 0;
    std::size_t position = 0;
    // The place of a lone digit at the end: one below the last myriad read, unless a 零 came between.
    int64_t place = 0;
    if (const std::size_t yi = findIf(text, is_yi); yi != std::u32string_view::npos) {
        total = checked_mul(readBelowYi(text.substr(0, yi)), 100'000'000);
        position = yi + 1;
        place = skipZero(text, position) ? 0 : 10'000'000;
    }
    if (const std::size_t wan = findIf(text, is_wan, position); wan != std::u32string_view::npos) {
        const std::optional<int64_t> group =
            wan == position ? 1 : parse_sub_wan(text.substr(position, wan - position));
        total = checked_add(total, checked_mul(group, 10'000));
        position = wan + 1;
        place = skipZero(text, position) ? 0 : 1'000;
    }
    if (position < text.size()) total = checked_add(total, readRest(text.substr(position), place));
    return total;
}

std::optional<int64_t> zh_to_number(std::string_view text) {
    return zh_to_number(platform::foundation::unicode::toCodePoints(text));
}

std::optional<std::string> format_zh_cardinal(std::u32string_view text) {
    if (text.empty() || !allNumerals(text) || onlyMyriads(text)) return std::nullopt;
    // A number that ends in its myriad (三万, 十亿) keeps the myriad character as written.
    const auto endsInMyriad = [&](std::size_t at) {
        return at + 1 == text.size() || (at + 2 == text.size() && text[at + 1] == kZero);
    };
    const auto write = [&](std::size_t at, int64_t unit) -> std::optional<std::string> {
        const std::optional<int64_t> high = at == 0 ? 1 : parse_sub_wan(text.substr(0, at));
        if (!high) return std::nullopt;
        if (endsInMyriad(at)) {
            std::string out = format_with_commas(*high);
            platform::foundation::unicode::appendUtf8(out, text[at]);
            return out;
        }
        std::optional<int64_t> rest;
        if (unit == 100'000'000) {
            std::size_t position = at + 1;
            const bool zero = skipZero(text, position);
            const std::u32string_view tail = text.substr(position);
            rest = findIf(tail, is_wan) == std::u32string_view::npos ? readRest(tail, zero ? 0 : unit / 10)
                                                                     : readBelowYi(tail);
        } else {
            rest = readAfterMyriad(text, at + 1, unit);
        }
        const auto value = checked_add(checked_mul(high, unit), rest);
        if (!value) return std::nullopt;
        return format_with_commas(*value);
    };
    if (const std::size_t yi = findIf(text, is_yi); yi != std::u32string_view::npos)
        return write(yi, 100'000'000);
    if (const std::size_t wan = findIf(text, is_wan); wan != std::u32string_view::npos)
        return write(wan, 10'000);
    const auto value = parse_sub_wan(text);
    if (!value) return std::nullopt;
    return format_with_commas(*value);
}

std::optional<std::string> format_zh_ordinal(std::u32string_view text) {
    if (text.empty() || !allNumerals(text)) return std::nullopt;
    for (const auto test : {is_yi, is_wan}) {
        const std::size_t at = findIf(text, test);
        if (at == std::u32string_view::npos) continue;
        const std::optional<int64_t> high = at == 0 ? 1 : parse_sub_wan(text.substr(0, at));
        if (!high) return std::nullopt;
        if (at + 1 == text.size() || (at + 2 == text.size() && text[at + 1] == kZero)) {
            std::string out = std::to_string(*high);
            platform::foundation::unicode::appendUtf8(out, text[at]);
            return out;
        }
        const auto value = zh_to_number(text);
        if (!value) return std::nullopt;
        return std::to_string(*value);
    }
    const auto value = parse_sub_wan(text);
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

std::string replace_zh_numbers(std::string_view text) {
    return cjk::rewrite_runs(
        numeral_script(), text,
        [](const CodePointText& t, std::size_t start, std::size_t end) -> std::optional<std::string> {
            if (touches_written_digit(t, start, end)) return std::nullopt;
            return format_zh_cardinal(std::u32string_view(t.codePoints()).substr(start, end - start));
        });
}

}  // namespace cardinal
}  // namespace vori::itn::zh
