/*
 * Converts spoken Spanish clock times to digits, or declines with nullopt. parse first tries two
 * shapes that need no leading article, "... para las ..." and "... y media de la tarde". Then it
 * requires "la" or "las" and strips from the end inward: the UTC offset, the spoken a.m. or p.m.,
 * and the part of the day. What remains is read as hour and minutes by a chain of shapes, and
 * format_time assembles most results.
 */
#include "vori/itn/es/Time.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/es/Cardinal.h"

namespace vori::itn::es::time {
namespace {

std::optional<std::int64_t> count_of(std::string_view text) {
    auto value = cardinal::words_to_number(words::trim(text));
    // The number reader returns a 128-bit value, so it must be checked before it is narrowed.
    if (!value || !words::fits_int64(*value)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::string_view article_for(std::int64_t hour) {
    return hour == 1 ? "la" : "las";
}

struct Reckoned {
    std::int64_t hour;
    std::int64_t minutes;
};

// The time `minutes` before `hour` on a 24-hour dial (computed wide, so no count overflows).
std::optional<Reckoned> minutes_before(std::int64_t hour, std::int64_t minutes) {
    // A quarter to eight is 8 * 60 - 15 = 465, which gives hour 7 and minute 45.
    const words::i128 total = static_cast<words::i128>(hour) * 60 - minutes;
    // Division truncates toward zero, so negative totals need the - 59 to round down. Ten minutes
    // before hour 0 is -10, and -69 / 60 gives -1, which the next line wraps to 23; the minutes
    // come out as 50.
    words::i128 written = total >= 0 ? total / 60 : (total - 59) / 60;
    written = ((written % 24) + 24) % 24;
    return Reckoned{static_cast<std::int64_t>(written), static_cast<std::int64_t>(((total % 60) + 60) % 60)};
}

}  // namespace

// The forms of "one" and zero are settled here, before the general number reader is asked.
std::optional<std::int64_t> parse_hour_word(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    if (trimmed == "un" || trimmed == "una" || trimmed == "uno") return 1;
    if (trimmed == "cero") return 0;
    return count_of(trimmed);
}

// Adds the fractions of an hour to plain counts, so "media para las tres" takes 30 minutes off.
std::optional<std::int64_t> parse_minutes_before(std::string_view text) {
    const std::string_view trimmed = words::trim(text);
    if (trimmed == "media") return 30;
    if (trimmed == "cuarto" || trimmed == "un cuarto") return 15;
    return count_of(trimmed);
}

std::string format_time(std::string_view article, std::int64_t hour, std::int64_t minutes,
                        std::optional<std::string_view> period, std::optional<std::string_view> zone) {
    std::string out = std::string(article) + " " + std::to_string(hour);
    // Zero minutes appear as ":00" when a period follows, as in "las 8:00 a.m."; without one the
    // hour stands alone.
    if (minutes == 0 && period) {
        out += ":00";
    } else if (minutes > 0) {
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        out += ":" + words::pad2(minutes);
        VOXTIL_GCC12_WARNINGS_END
    }
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (period) out += " " + std::string(*period);
    if (zone) out += " " + std::string(*zone);
    VOXTIL_GCC12_WARNINGS_END
    return out;
}

std::optional<std::string> parse(std::string_view span) {
    const std::string lowered = words::lower_trim(span);
    const std::string_view t = lowered;

    if (const std::size_t para = t.find(" para las "); para != std::string_view::npos) {
        // The marker with its spaces is 10 bytes long. "diez para las ocho" gives 480 - 10 = 470,
        // written "las 7:50". If either side is not understood, the later shapes still get their
        // turn.
        auto hour = parse_hour_word(t.substr(para + 10));
        auto minutes = parse_minutes_before(t.substr(0, para));
        if (hour && minutes) {
            if (auto time = minutes_before(*hour, *minutes)) {
                return std::string(article_for(time->hour)) + " " + std::to_string(time->hour) + ":" +
                       words::pad2(time->minutes);
            }
        }
    }
    // Handles a span without an article, so it has to come before the article check: "tres y media
    // de la tarde" becomes "3:30 p.m.".
    if (t.size() > 11 && t.ends_with(" de la tarde")) {
        const std::string_view before = words::trim(t.substr(0, t.size() - 12));
        if (before.size() >= 8 && before.ends_with(" y media")) {
            if (auto hour = parse_hour_word(before.substr(0, before.size() - 8))) {
                return std::to_string(*hour) + ":30 p.m.";
            }
        }
    }
    if (t.size() < 3) return std::nullopt;
    std::string_view article;
    // The space in the pattern keeps "las" from matching here as "la".
    if (t.starts_with("la ")) {
        article = "la";
    } else if (t.starts_with("las ")) {
        article = "las";
    } else {
        return std::nullopt;
    }
    std::string_view r = words::trim(t.substr(article.size() + 1));

    std::optional<std::string> zone;
    for (const auto& [marker, prefix] :
         {std::pair<std::string_view, std::string_view>{" u t c más ", "UTC+"},
          std::pair<std::string_view, std::string_view>{" u t c menos ", "UTC-"}}) {
        const std::size_t at = r.find(marker);
        if (at == std::string_view::npos) continue;
        // The marker is cut off only when a number follows it; otherwise the text stays whole and
        // no zone is set.
        if (auto offset = count_of(r.substr(at + marker.size()))) {
            zone = std::string(prefix) + std::to_string(*offset);
            r = r.substr(0, at);
            break;
        }
    }

    std::optional<std::string_view> period;
    r = words::trim(r);
    // The spoken letters come off before the part of the day is looked for, so a span may end with
    // both.
    if (r.size() > 5 && r.ends_with(" a eme")) {
        period = "a.m.";
        r = words::trim(r.substr(0, r.size() - 6));
    } else if (r.size() > 6 && r.ends_with(" pe eme")) {
        period = "p.m.";
        r = words::trim(r.substr(0, r.size() - 7));
    }
    std::optional<std::string_view> second;
    if (r.size() > 11 && r.ends_with(" de la tarde")) {
        second = "p.m.";
        r = r.substr(0, r.size() - 12);
    } else if (r.size() > 13 && r.ends_with(" de la mañana")) {
        second = "a.m.";
        // The suffix is 14 bytes long, not 13, because "ñ" takes two bytes in UTF-8.
        r = r.substr(0, r.size() - 14);
    }
    // When both were said, the spoken letters win over the part of the day.
    if (!period) period = second;
    const std::string_view k = words::trim(r);
    // This view points into zone, which must stay unchanged until the result is formatted.
    const std::optional<std::string_view> zoneView =
        zone ? std::optional<std::string_view>(*zone) : std::optional<std::string_view>();

    if (const std::size_t menos = k.find(" menos "); menos != std::string_view::npos) {
        auto hour = parse_hour_word(k.substr(0, menos));
        auto minutes = parse_minutes_before(k.substr(menos + 7));
        if (hour && minutes) {
            if (auto time = minutes_before(*hour, *minutes)) {
                // The article is chosen again because the subtraction can change the hour: "las
                // dos menos cuarto" becomes "la 1:45".
                return format_time(article_for(time->hour), time->hour, time->minutes, period, zoneView);
            }
        }
    }
    // Hour 1 takes "la"; other hours keep the article that was said.
    const auto article_by = [&](std::int64_t hour) { return hour == 1 ? std::string_view("la") : article; };
    if (k.ends_with(" y cuarto")) {
        auto hour = parse_hour_word(k.substr(0, k.size() - 9));
        if (!hour) return std::nullopt;
        return format_time(article_by(*hour), *hour, 15, period, zoneView);
    }
    if (k.ends_with(" y media")) {
        auto hour = parse_hour_word(k.substr(0, k.size() - 8));
        if (!hour) return std::nullopt;
        return format_time(article_by(*hour), *hour, 30, period, zoneView);
    }
    // Splitting at the first " y " lets the minutes hold another one: "ocho y treinta y cinco"
    // gives 8 and 35. A split that yields no valid hour and minutes falls through to the next
    // shape.
    for (std::string_view joiner : {" y ", " con "}) {
        const std::size_t at = k.find(joiner);
        if (at == std::string_view::npos) continue;
        auto hour = parse_hour_word(k.substr(0, at));
        auto minutes = count_of(k.substr(at + joiner.size()));
        if (hour && minutes && *minutes >= 0 && *minutes < 60) {
            return format_time(article_by(*hour), *hour, *minutes, period, zoneView);
        }
    }
    const auto list = words::split_ws(k);
    if (list.size() == 1) {
        auto hour = parse_hour_word(list[0]);
        // A lone hour needs a period to count as a time, so "las ocho" by itself declines.
        if (hour && period) return format_time(article, *hour, 0, period, zoneView);
        return std::nullopt;
    }
    // Without a joiner, the first word is the hour and all the rest must form the minutes: "las
    // ocho treinta" becomes "las 8:30".
    if (list.size() >= 2) {
        auto hour = parse_hour_word(list[0]);
        auto minutes =
            count_of(words::join(std::vector<std::string_view>(list.begin() + 1, list.end()), " "));
        if (hour && minutes && *minutes >= 1 && *minutes <= 59) {
            return format_time(article, *hour, *minutes, period, zoneView);
        }
    }
    return std::nullopt;
}

}  // namespace vori::itn::es::time
