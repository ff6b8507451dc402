#include "voxtil/dashboard/DashboardStats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {
namespace {

using Clock = std::chrono::system_clock;

// Cuts the log into lines at every newline the platform's text reader knows: LF, VT, FF, CR, CR LF,
// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR. Empty lines are dropped.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = next;
        i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    cut(text.size(), text.size());
    return lines;
}

// Fields between spaces; runs of spaces are one separator, tabs are ordinary characters.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Splits at the first "=" after any leading ones, keeping the rest whole; a pair needs a key and a
// non-empty value.
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view field) {
    std::size_t start = 0;
    while (start < field.size() && field[start] == '=') ++start;
    const std::size_t equals = field.find('=', start);
    if (equals == std::string_view::npos || equals == start) return std::nullopt;
    const std::string_view value = field.substr(equals + 1);
    if (value.empty()) return std::nullopt;
    return std::make_pair(field.substr(start, equals - start), value);
}

// An optional sign and ASCII digits, within the range of a 64-bit integer.
std::optional<std::int64_t> readInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // One sign only: "+-5" is no number.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
    const std::size_t digitsFrom = text.front() == '-' ? 1 : 0;
    if (!std::all_of(text.begin() + digitsFrom, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The standard text-to-number reading: optional sign, digits, fraction, exponent (and the special
// values), the whole text and nothing else.
std::optional<double> readDouble(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool twoDigits(std::string_view s, std::size_t at, int& out) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

bool sameLocalDay(Clock::time_point a, Clock::time_point b) {
    const std::time_t ta = Clock::to_time_t(a), tb = Clock::to_time_t(b);
    std::tm la{}, lb{};
    localtime_r(&ta, &la);
    localtime_r(&tb, &lb);
    return la.tm_year == lb.tm_year && la.tm_yday == lb.tm_yday;
}

// Adds without passing the range of a 64-bit integer; false leaves `into` as it was.
bool addChecked(std::int64_t& into, std::int64_t value) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(into, value, &sum)) return false;
    into = sum;
    return true;
}

}  // namespace

std::optional<Clock::time_point> parseLogDate(std::string_view s) {
    // yyyy-MM-ddTHH:mm:ss then Z or ±HH:mm
    if (s.size() < 20) return std::nullopt;
    int year = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        year = year * 10 + (s[i] - '0');
    }
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (s[4] != '-' || !twoDigits(s, 5, month) || s[7] != '-' || !twoDigits(s, 8, day) || s[10] != 'T' ||
        !twoDigits(s, 11, hour) || s[13] != ':' || !twoDigits(s, 14, minute) || s[16] != ':' ||
        !twoDigits(s, 17, second)) {
        return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    int offsetMinutes = 0;
    const std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = 0, om = 0;
        if (!twoDigits(zone, 1, oh) || !twoDigits(zone, 4, om) || oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    const auto moment = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                        std::chrono::minutes(minute) + std::chrono::seconds(second) -
                        std::chrono::minutes(offsetMinutes);
    // The clock counts in units far finer than seconds and so spans only some centuries around 1970;
    // a year outside them (a mistyped or damaged line) is no moment it can hold.
    using Seconds = std::chrono::sys_seconds;
    constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min());
    constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
    if (Seconds(moment) < earliest || Seconds(moment) > latest) return std::nullopt;
    return std::chrono::time_point_cast<Clock::duration>(moment);
}

DashboardStats DashboardStats::parse(std::string_view log, Clock::time_point now) {
    DashboardStats stats;
    for (const std::string_view line : splitLines(log)) {
        const std::vector<std::string_view> fields = splitFields(line);
        if (fields.empty()) continue;
        const auto date = parseLogDate(fields.front());
        const bool today = date && sameLocalDay(*date, now);

        std::map<std::string_view, std::string_view> pairs;
        for (std::size_t i = 1; i < fields.size(); ++i) {
            // The application's name is written last and as the window system gives it, spaces and
            // all: whatever follows it on the line is more of the name, never a field of the record,
            // or a name holding "local=applied" or "total_ms=1" would rewrite the dictation it names.
            // A name that begins with a space (or a line break, written as one) leaves "app=" with
            // no value of its own, and that ends the record all the same.
            const bool appField = fields[i].starts_with("app=");
            if (auto pair = splitPair(fields[i])) pairs[pair->first] = pair->second;
            if (appField) break;
        }
        auto count = [&](auto apply) {
            apply(stats.all);
            if (today) apply(stats.today);
        };

        if (auto local = pairs.find("local"); local != pairs.end()) {
            if (local->second == "applied") count([](Period& p) { addChecked(p.localApplied, 1); });
            continue;
        }
        if (auto polish = pairs.find("polish"); polish != pairs.end()) {
            const std::string_view outcome = polish->second;
            if (outcome == "ready_at_release" || outcome == "waited" || outcome == "swapped") {
                count([](Period& p) { addChecked(p.polishApplied, 1); });
            } else if (outcome != "unchanged") {
                count([](Period& p) { addChecked(p.polishMissed, 1); });
            }
            continue;
        }
        const auto audio = pairs.count("audio_s") ? readDouble(pairs["audio_s"]) : std::nullopt;
        const auto total = pairs.count("total_ms") ? readInteger(pairs["total_ms"]) : std::nullopt;
        const auto words = pairs.count("words") ? readInteger(pairs["words"]) : std::nullopt;
        if (!audio || !total || !words) continue;
        // A hand-edited line that would carry a sum past the range of its counter is skipped whole.
        auto fits = [&](const Period& p) {
            std::int64_t a = p.dictations, b = p.words;
            return addChecked(a, 1) && addChecked(b, *words);
        };
        if (!fits(stats.all) || (today && !fits(stats.today))) continue;
        count([&](Period& p) {
            p.dictations += 1;
            p.words += *words;
            VOXTIL_GCC12_OPTIONAL_BEGIN
            p.waits.push_back(*total);
            VOXTIL_GCC12_WARNINGS_END
            p.audioSeconds += *audio;
        });
    }
    return stats;
}

DashboardStats DashboardStats::load() {
    const auto path = Settings::supportDirectory() / "timings.log";
    std::optional<std::string> text;
    try {
        text = platform::foundation::readFileIfPresent(path);
    } catch (const std::exception&) {
        return {};
    }
    if (!text || !platform::foundation::unicode::isValidUtf8(*text)) return {};
    return parse(*text, Clock::now());
}

std::optional<std::int64_t> DashboardStats::Period::speakingPace() const {
    if (!(audioSeconds > 5)) return std::nullopt;
    const double pace = static_cast<double>(words) / (audioSeconds / 60);
    // Beyond the range of the integer (only a hand-edited log gets there) there is no pace to show.
    if (!std::isfinite(pace) || std::fabs(pace) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(pace);
}

std::optional<std::int64_t> DashboardStats::Period::medianMs() const {
    if (waits.empty()) return std::nullopt;
    std::vector<std::int64_t> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
}

std::optional<double> DashboardStats::Period::shareUnder300() const {
    if (waits.empty()) return std::nullopt;
    const auto under = std::count_if(waits.begin(), waits.end(), [](std::int64_t w) { return w < 300; });
    return static_cast<double>(under) / static_cast<double>(waits.size());
}

double DashboardStats::Period::minutesSaved() const {
    const double saved = static_cast<double>(words) / 40 - audioSeconds / 60;
    return saved > 0 ? saved : 0;
}

}  // namespace voxtil
