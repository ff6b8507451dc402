/*
 * Turns a spoken time of day into "HH:MM" text, optionally followed by a period and a zone.
 * parse_with_options cuts the zone and then the period off the end of the span, keeping a
 * lower-cased view for matching and a parallel view as written for output. What is left is tried
 * against the fixed phrases, then minutesToTheHour, then wordByWord, and the first reading that
 * succeeds wins. A span that no reading accepts gives nullopt.
 */
#include "vori/itn/en/Time.h"

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/en/Cardinal.h"

#include <array>
#include <vector>

namespace vori::itn::en::time {

using vori::en::Int128;

namespace {

struct Zone {
    std::string_view spaced;
    std::string_view compact;
};

constexpr std::array<Zone, 5> kZones = {
    {{"g m t", "gmt"}, {"e s t", "est"}, {"p s t", "pst"}, {"c s t", "cst"}, {"m s t", "mst"}}};

struct Period {
    std::string_view ending;
    std::string_view written;
    // Equals the byte length of `ending`, for example 4 for " a m" and 17 for " in the afternoon";
    // a changed ending needs a changed length.
    std::size_t minimumLength;
    bool followsCase;  // "a.m."/"p.m." in capitals when the ending was spoken in capitals
};

// The leading space makes an ending match only as words of its own: "team" does not end in " am".
constexpr std::array<Period, 7> kPeriods = {{{" a m", "a.m.", 4, true},
                                             {" am", "a.m.", 3, true},
                                             {" p m", "p.m.", 4, true},
                                             {" pm", "p.m.", 3, true},
                                             {" in the morning", "a.m.", 15, false},
                                             {" in the afternoon", "p.m.", 17, false},
                                             {" in the evening", "p.m.", 15, false}}};

struct HourWord {
    std::string_view word;
    std::int64_t hour;
    // Set for ten, eleven and twelve, whose pairing with a minute of two digits could equally be a
    // plain number.
    bool twoDigits;
};

constexpr std::array<HourWord, 12> kHourWords = {{{"one", 1, false},
                                                  {"two", 2, false},
                                                  {"three", 3, false},
                                                  {"four", 4, false},
                                                  {"five", 5, false},
                                                  {"six", 6, false},
                                                  {"seven", 7, false},
                                                  {"eight", 8, false},
                                                  {"nine", 9, false},
                                                  {"ten", 10, true},
                                                  {"eleven", 11, true},
                                                  {"twelve", 12, true}}};

// The cardinal reader yields 128 bits. A value outside the 64-bit range is reported as no number,
// since the cast would otherwise change it.
std::optional<std::int64_t> readNumber(std::string_view words) {
    const std::optional<Int128> value = cardinal::words_to_number(words);
    if (!value || *value < INT64_MIN || *value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// Takes off a phrase said more than once, so "half past half past nine" leaves "nine". The prefix
// must not be empty: an empty one matches without shortening the text, and the loop would not end.
std::string_view stripPrefixRepeatedly(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

std::string_view stripSuffixRepeatedly(std::string_view text, std::string_view suffix) {
    while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

// Looks only for ASCII lower-case letters, so spaces do not count against it: " P M" passes and "
// Pm" does not.
bool allLettersUpper(std::string_view text) {
    for (char c : text) {
        if (vori::en::isAsciiLower(c)) return false;
    }
    return true;
}

// The two views borrow their characters, so the strings behind them must outlive the Reading;
// period and zone own theirs. Whatever is cut from `text` must be cut from `written` too, or the
// words kept for output no longer line up.
struct Reading {
    std::string_view text;     // lower case, what is left to read
    std::string_view written;  // the same stretch of the span as written
    std::string period;
    std::string zone;
};

// Reads "<minutes> to <hour>" by counting back from the hour: "twenty five minutes to one" has
// hour 1 and minutes 25, which gives 12 and 60 - 25, so "12:35". More than one " to " is ambiguous
// and declines.
std::optional<std::string> minutesToTheHour(const Reading& r) {
    if (vori::en::countOf(r.text, " to ") != 1) return std::nullopt;
    const std::size_t to = r.text.find(" to ");
    const std::optional<std::int64_t> v = readNumber(r.text.substr(to + 4));
    if (!v || *v < 1 || *v > 24) return std::nullopt;
    // The hour before one is twelve, not zero; 24 gives 23.
    const std::int64_t hour = *v == 1 ? 12 : *v - 1;

    std::string_view minuteWords = r.text.substr(0, to);
    for (std::string_view unit : {" min", " mins", " minute", " minutes"}) {
        minuteWords = stripSuffixRepeatedly(minuteWords, unit);
    }
    // A number that is read but lies outside 1 to 59 ends the attempt. Only words that are no
    // number as a whole go on to the search for a minute in the last word.
    if (const std::optional<std::int64_t> m = readNumber(minuteWords)) {
        if (*m < 1 || *m > 59) return std::nullopt;
        return format_time(hour, 60 - *m, r.period, r.zone);
    }
    // Without a period or zone there is too little sign of a time to pick a minute out of a longer
    // sentence.
    if (r.period.empty() && r.zone.empty()) return std::nullopt;
    // "let's meet ten to seven pm": the words before the minute stay as they were written.
    const std::vector<std::string_view> words = vori::en::splitWhitespace(minuteWords);
    if (words.size() < 2) return std::nullopt;
    const std::optional<std::int64_t> m = readNumber(words.back());
    if (!m || *m < 1 || *m > 59) return std::nullopt;
    const std::vector<std::string_view> written = vori::en::splitWhitespace(r.written);
    // Guards the iterator range below, which takes one word fewer than `words` holds: for "let's
    // meet ten" it keeps "let's meet".
    if (written.size() < words.size() - 1) return std::nullopt;
    const std::vector<std::string_view> kept(written.begin(),
                                             written.begin() + static_cast<std::ptrdiff_t>(words.size() - 1));
    return vori::en::join(kept, " ") + " " + format_time(hour, 60 - *m, r.period, r.zone);
}

// Reads an hour word followed by its minutes, or a lone hour when a period or zone marks it as a
// time. A lone hour may be any number from 1 to 24, whereas an hour with minutes must be one of
// the twelve words in kHourWords.
std::optional<std::string> wordByWord(const Reading& r) {
    const std::vector<std::string_view> words = vori::en::splitWhitespace(r.text);
    const bool marked = !r.period.empty() || !r.zone.empty();
    if (words.size() == 1) {
        if (!marked) return std::nullopt;
        const std::optional<std::int64_t> h = readNumber(words[0]);
        if (!h || *h < 1 || *h > 24) return std::nullopt;
        return format_time(*h, 0, r.period, r.zone);
    }
    if (words.size() < 2) return std::nullopt;
    const HourWord* hour = nullptr;
    for (const HourWord& candidate : kHourWords) {
        if (candidate.word == words[0]) hour = &candidate;
    }
    if (hour == nullptr) return std::nullopt;

    std::optional<std::int64_t> minute;
    if (words.size() == 2) {
        minute = readNumber(words[1]);
        // A minute below ten needs "o" or "oh" before it, so "seven five" declines while "seven oh
        // five" is 07:05.
        if (!minute || *minute < 10 || *minute > 59) return std::nullopt;
    } else if (words.size() == 3 && (words[1] == "o" || words[1] == "oh")) {
        minute = readNumber(words[2]);
        if (!minute || *minute < 0 || *minute >= 10) return std::nullopt;
    } else if (words.size() == 3 &&
               (words[1] == "twenty" || words[1] == "thirty" || words[1] == "forty" || words[1] == "fifty")) {
        const std::optional<char> digit = cardinal::single_digit_char(words[2]);
        // A tens word must be followed by one to nine; zero in any spoken form cannot complete a
        // minute such as "twenty five".
        if (!digit || *digit == '0' || words[2] == "o" || words[2] == "oh") return std::nullopt;
        minute = readNumber(std::string(words[1]) + " " + std::string(words[2]));
        if (!minute || *minute >= 60) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // "ten thirty" alone is as likely a number as a time.
    if (!marked && hour->twoDigits && *minute >= 10) return std::nullopt;
    return format_time(hour->hour, *minute, r.period, r.zone);
}

}  // namespace

// Pads both numbers to two digits, so 7 and 5 become "07:05". An empty period or zone adds
// nothing, not even its space.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view period,
                        std::string_view zone) {
    std::string out = vori::en::toDecimalPadded(hour, 2) + ":" + vori::en::toDecimalPadded(minute, 2);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (!period.empty()) out += " " + std::string(period);
    if (!zone.empty()) out += " " + std::string(zone);
    VOXTIL_GCC12_WARNINGS_END
    return out;
}

std::optional<std::string> parse_with_options(std::string_view span, bool small_numbers_as_words) {
    const std::string_view written = vori::en::trim(span);
    const std::string lower = vori::en::lowercase(written);
    // `r` holds views into `lower`, which therefore has to stay alive and unchanged until the
    // function returns.
    Reading r{lower, written, "", ""};
    // Letters whose lower case has another length leave no byte-for-byte written copy to cut.
    if (lower.size() != written.size()) r.written = lower;

    // The zone is said last, so it has to go before a period can be found at the end: "seven pm
    // est" becomes "seven pm". A compact zone needs no space before it; "the best" loses "est"
    // here and is declined later because "the" is no hour word.
    for (const Zone& zone : kZones) {
        std::string_view found;
        if (r.text.size() > 4 && r.text.ends_with(zone.spaced)) {
            found = zone.spaced;
        } else if (r.text.size() > 2 && r.text.ends_with(zone.compact)) {
            found = zone.compact;
        }
        if (found.empty()) continue;
        // Taken from the written text so that the spoken case survives: "E S T" gives "EST" and "e
        // s t" gives "est".
        r.zone = vori::en::replaceAll(r.written.substr(r.written.size() - found.size()), " ", "");
        r.text = vori::en::trim(r.text.substr(0, r.text.size() - found.size()));
        r.written = vori::en::trim(r.written.substr(0, r.written.size() - found.size()));
        break;
    }
    for (const Period& period : kPeriods) {
        if (r.text.size() < period.minimumLength || !r.text.ends_with(period.ending)) continue;
        // Capitals are judged on the ending as spoken, so "seven PM" gives "P.M." but "seven Pm"
        // gives "p.m.".
        const std::string_view spoken = r.written.substr(r.written.size() - period.ending.size());
        r.period = period.followsCase && allLettersUpper(spoken) ? vori::en::asciiUpper(period.written)
                                                                 : std::string(period.written);
        r.text = vori::en::trim(r.text.substr(0, r.text.size() - period.ending.size()));
        r.written = vori::en::trim(r.written.substr(0, r.written.size() - period.ending.size()));
        break;
    }

    // An hour that cannot be read does not end the parse; the span goes on to the readings below.
    if (r.text.starts_with("quarter past ")) {
        if (const std::optional<std::int64_t> h =
                readNumber(stripPrefixRepeatedly(r.text, "quarter past "))) {
            return format_time(*h, 15, r.period, r.zone);
        }
    }
    if (r.text.size() >= 10 && r.text.starts_with("half past ")) {
        if (const std::optional<std::int64_t> h = readNumber(stripPrefixRepeatedly(r.text, "half past "))) {
            return format_time(*h, 30, r.period, r.zone);
        }
    }
    // A period is recognised only at the very end, so in "seven pm o'clock" the "pm" remains among
    // the hour words and the span declines.
    if (r.text.ends_with(" o'clock") || r.text.ends_with(" oclock")) {
        const std::string_view hourWords =
            stripSuffixRepeatedly(stripSuffixRepeatedly(r.text, " o'clock"), " oclock");
        if (const std::optional<std::int64_t> h = readNumber(hourWords))
            return format_time(*h, 0, r.period, r.zone);
    }
    // Set when "quarter to" was heard without a usable hour, which sends the span straight to
    // wordByWord.
    bool skipMinutesTo = false;
    if (r.text.size() > 10 && r.text.starts_with("quarter to ")) {
        const std::optional<std::int64_t> v = readNumber(stripPrefixRepeatedly(r.text, "quarter to "));
        // No hour before "zero": the reading fails like any other that is not an hour.
        if (v && *v >= 1) return format_time(*v == 1 ? 12 : *v - 1, 45, r.period, r.zone);
        skipMinutesTo = true;
    }
    // With small_numbers_as_words only a period allows this reading; a zone alone is not enough.
    if (!skipMinutesTo && (!r.period.empty() || !small_numbers_as_words)) {
        if (std::optional<std::string> time = minutesToTheHour(r)) return time;
    }
    return wordByWord(r);
}

}  // namespace vori::itn::en::time
