/*
 * Rewrites Japanese dates in passes, each working on the result of the one before: weekday names,
 * then ranges, then single numbers before 世紀, 年代, 年, 月 and 日. The order carries meaning, since
 * earlier passes settle characters that later ones would otherwise take as markers.
 */
#include "vori/itn/ja/Date.h"

#include "vori/engine/Text.h"
#include "vori/itn/ja/Cardinal.h"

namespace vori::itn::ja::date {
namespace {

// 三から五日: both ends of a range of days, months or decades.
std::string ranges(std::string_view source) {
    constexpr std::u32string_view kFrom = U"から";
    const CodePointText text(source);
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (true) {
        const std::size_t at = text.find(kFrom, position);
        if (at == CodePointText::npos) break;
        const std::size_t after = at + kFrom.size();
        // The search for the left number stops at `position`, so text already written out is not
        // taken again.
        const std::size_t leftStart = run_start_before(text, at, position);
        const std::size_t rightEnd = run_end_after(text, after);
        const bool unitFollows =
            text.matches(rightEnd, U"日") || text.matches(rightEnd, U"月") || text.matches(rightEnd, U"年代");
        const auto left = unitFollows ? read_run(text, leftStart, at) : std::nullopt;
        const auto right = unitFollows ? read_run(text, after, rightEnd) : std::nullopt;
        if (!left || !right) {
            text.append(out, position, after);
            // Moving only past から lets the right number serve as the left end of the next range:
            // 三から五から七日 becomes 三から5〜7日.
            position = after;
            continue;
        }
        // The unit after the range stays in the text for the steps that follow.
        text.append(out, position, leftStart);
        out += std::to_string(*left) + "〜" + std::to_string(*right);
        // For 三から五日 this is index 4, just before 日, after "3〜5" has been written.
        position = rightEnd;
    }
    text.append(out, position, text.size());
    return out;
}

}  // namespace

std::string process_suffix(std::string_view text, std::u32string_view suffix) {
    return rewrite_before_marker(text, suffix);
}

std::string process(std::string_view source) {
    std::string text(source);
    constexpr std::pair<std::string_view, std::string_view> kWeekdays[] = {
        {"月曜日", "(月)"}, {"火曜日", "(火)"}, {"水曜日", "(水)"}, {"木曜日", "(木)"},
        {"金曜日", "(金)"}, {"土曜日", "(土)"}, {"日曜日", "(日)"},
    };
    // Weekdays go first so that their 月 and 日 are not read as date units; 三から五日曜日 would otherwise
    // pass for a range of days.
    for (const auto& [name, shortForm] : kWeekdays) text = replace_all(text, name, shortForm);

    // Must run while both ends are still kanji. The pass for 日 alone would turn 三から五日 into 三から5日.
    text = ranges(text);
    text = process_suffix(text, U"世紀");
    text = process_suffix(text, U"年代");
    // 年 of 年代 has been handled above.
    text = rewrite_before_marker(text, U"年", [](const CodePointText& t, std::size_t at) {
        return at + 1 < t.size() && t[at + 1] == U'代';
    });
    text = process_suffix(text, U"月");
    // The short weekday (日) keeps its day character.
    return rewrite_before_marker(text, U"日", [](const CodePointText& t, std::size_t at) {
        // Accepts the ASCII bracket written by the weekday step as well as a full-width one
        // already in the text.
        return at > 0 && (t[at - 1] == U'(' || t[at - 1] == U'（');
    });
}

}  // namespace vori::itn::ja::date
