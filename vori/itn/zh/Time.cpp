/*
 * Rewrites spoken clock times and durations in one walk from left to right. At each position the
 * duration matcher is tried first, then the clock matcher; each looks for its marker character
 * there and reads the number that ends just before it. A match says where the copied text stops,
 * what to write and where the walk resumes.
 */
#include "vori/itn/zh/Time.h"

#include <optional>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::zh::time {
namespace {

bool isHourWord(char32_t c) {
    return c == U'点' || c == U'點';
}

// Pads a single digit with a zero and leaves longer values as they are, so 5 gives 05 and 70 gives
// 70.
std::string twoDigits(int64_t value) {
    std::string out = std::to_string(value);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (value >= 0 && out.size() < 2) out.insert(0, "0");
    VOXTIL_GCC12_WARNINGS_END
    return out;
}

struct Match {
    std::size_t numberStart;  // where the copied text ends
    std::size_t end;          // where the walk goes on
    std::string written;
};

// 十分钟, 三十秒钟.
std::optional<Match> duration(const CodePointText& text, std::size_t i, std::size_t floor) {
    const char32_t c = text[i];
    // 钟 must follow the unit, so 十分 alone is not a duration.
    if ((c != U'分' && c != U'秒') || i == 0 || i + 1 >= text.size() || text[i + 1] != U'钟')
        return std::nullopt;
    const std::size_t start = run_start_before(text, i, floor);
    const auto value = read_run(text, start, i);
    if (!value) return std::nullopt;
    return Match{start, i + 2, std::to_string(*value) + (c == U'分' ? "分钟" : "秒钟")};
}

std::optional<Match> clock(const CodePointText& text, std::size_t i, std::size_t floor) {
    if (!isHourWord(text[i]) || i == 0) return std::nullopt;
    const std::size_t start = run_start_before(text, i, floor);
    const auto hour = read_run(text, start, i);
    if (!hour) return std::nullopt;
    const std::string h = std::to_string(*hour);
    const std::size_t f = i + 1;
    // Both forms of the hour word are written as 点.
    if (f >= text.size()) return Match{start, f, h + "点"};
    if (text[f] == U'半') return Match{start, f + 1, h + "点半"};

    // Reads minutes from runStart, which must be followed by 分. Seconds join only when a readable
    // number and 秒 come next; otherwise the match ends after 分, so 三点十五分二十 gives 03:15 and leaves
    // 二十 in the text.
    const auto minutesAt = [&](std::size_t runStart) -> std::optional<Match> {
        const std::size_t runEnd = run_end_after(text, runStart);
        if (runEnd == runStart || runEnd >= text.size() || text[runEnd] != U'分') return std::nullopt;
        const auto minutes = read_run(text, runStart, runEnd);
        if (!minutes) return std::nullopt;
        const std::string hm = twoDigits(*hour) + ":" + twoDigits(*minutes);
        const std::size_t secondsStart = runEnd + 1;
        const std::size_t secondsEnd = run_end_after(text, secondsStart);
        if (secondsEnd > secondsStart && secondsEnd < text.size() && text[secondsEnd] == U'秒') {
            if (const auto seconds = read_run(text, secondsStart, secondsEnd)) {
                return Match{start, secondsEnd + 1, hm + ":" + twoDigits(*seconds)};
            }
        }
        return Match{start, runEnd + 1, hm};
    };

    const std::size_t runEnd = run_end_after(text, f);
    if (runEnd > f) {
        if (auto match = minutesAt(f)) return match;
        // 三点一刻 gets here because its number is followed by 刻 and not by 分.
        if (runEnd < text.size() && text[runEnd] == U'刻') {
            if (const auto quarters = read_run(text, f, runEnd)) {
                return Match{start, runEnd + 1, h + "点" + std::to_string(*quarters) + "刻"};
            }
        }
    }
    if (text[f] == U'零') {
        // 十二点零五分: only when 零五 itself did not read as the minutes.
        if (auto match = minutesAt(f + 1)) return match;
    }
    // A digit here may start a decimal, so 三点五 is declined as a whole. 十 is not a digit character,
    // so 三点十 still matches its hour and gives 3点十.
    if (is_digit_char(text[f])) return std::nullopt;
    return Match{start, f, h + "点"};
}

}  // namespace

std::string process(std::string_view source) {
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // The number before a marker never reaches back into text already rewritten.
        auto match = duration(text, i, copied);
        if (!match) match = clock(text, i, copied);
        if (!match) {
            ++i;
            continue;
        }
        text.append(out, copied, match->numberStart);
        out += match->written;
        // A match ends past its marker, so the walk moves forward. Moving copied along as well
        // gives the next match its floor.
        copied = i = match->end;
    }
    text.append(out, copied, text.size());
    return out;
}

}  // namespace vori::itn::zh::time
