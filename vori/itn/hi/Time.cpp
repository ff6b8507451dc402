/*
 * Rewrites spoken clock times and durations into digits joined by colons. process splits the text
 * and walks the words once, trying its numbered rules in order at each word; the first that gives
 * a piece consumes the words it read, and a word no rule takes is copied unchanged. Number runs
 * are read for the whole text beforehand: minutes and seconds use `parts`, which admits modifiers,
 * and the hours of rules 3 and 4 use `numbers`. What is left as words, such as a quantity before a
 * measure unit, goes on to the rewriters that normalize_trimmed runs afterwards.
 */
#include "vori/itn/hi/Time.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::time {
namespace {

// Words are matched byte by byte against text in decomposed form, so a literal such as एकड़ must
// be decomposed too or it would not match.
std::vector<std::string> decomposed(std::initializer_list<const char*> words) {
    std::vector<std::string> out;
    for (const char* word : words) out.push_back(decompose_nukta(word));
    return out;
}

bool contains(const std::vector<std::string>& set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

bool isClockWord(std::string_view word) {
    static const auto words = decomposed({"बजकर", "बजके", "बजे"});
    return contains(words, word);
}

bool isHourWord(std::string_view word) {
    static const std::string hour = decompose_nukta("घंटा");
    return word == hour;
}

// A number word here is one the reader knows by itself: 0 to 99 or a scale.
bool isNumberWord(std::string_view word) {
    return word_to_value(word) || scale_value(word);
}

}  // namespace

bool is_minute_word(std::string_view word) {
    static const std::string minute = decompose_nukta("मिनट");
    return word == minute;
}

bool is_second_word(std::string_view word) {
    static const auto words = decomposed({"सेकंड", "सेकण्ड"});
    return contains(words, word);
}

bool is_measure_unit(std::string_view word) {
    // दशमलव is listed so that freeAfter refuses a number whose decimals are still to come: दस
    // पंद्रह दशमलव पाँच does not become १०:१५.
    static const auto words =
        decomposed({"घन",       "इंच",    "फुट",     "मीटर",     "लीटर",    "पिंट",        "गैलन",
                    "एकड़",      "वर्ष",   "वर्ग",    "घंटे",       "ग्राम",    "महीने",       "महीना",
                    "दर्जन",     "दशमलव", "किग्रा",  "ऐंपीयर",    "कैल्विन",   "मीट्रिक",     "किलोमीटर",
                    "मिलीमीटर", "हेक्टेयर", "सेल्सियस", "मिलिग्राम", "डेसिग्राम", "वर्गसेंटीमीटर", "क्यूबिकमिलीमीटर"});
    return contains(words, word);
}

// Pads 5 to ०५; a value of 100 or more keeps all its digits, and a negative one is not padded.
std::string format_two_digit_devanagari(int64_t value) {
    std::string ascii = std::to_string(value);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (value >= 0 && ascii.size() < 2) ascii.insert(0, "0");
    VOXTIL_GCC12_WARNINGS_END
    return to_devanagari_str(ascii);
}

std::string format_time(int64_t hours, int64_t minutes, std::optional<int64_t> seconds) {
    std::string out = to_devanagari(hours) + ":" + format_two_digit_devanagari(minutes);
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    if (seconds) out += ":" + format_two_digit_devanagari(*seconds);
    VOXTIL_GCC12_WARNINGS_END
    return out;
}

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    const Words words(list);
    const std::size_t n = words.size();
    // The runs ahead of every word, read for the whole text at once: the walk asks at every word of a
    // run of number words.
    const NumberRuns parts(words, RunOf::number_parts);
    const NumberRuns numbers(words, RunOf::numbers_and_scales);
    // From a word, a run of number words, scale words or modifiers directly followed by a word that
    // passes `keyword`: the position after that word and the value of the run.
    const auto numberThen =
        [&](std::size_t start,
            bool (*keyword)(std::string_view)) -> std::optional<std::pair<std::size_t, int64_t>> {
        // `start` may be n when a clock word ends the text, so NumberRuns has to accept that
        // position. The whole run must stand directly before the keyword; no shorter part of it is
        // tried.
        const std::size_t end = parts.end(start);
        if (end == start || end >= n || !keyword(words[end])) return std::nullopt;
        const auto value = parts.value(start);
        if (!value) return std::nullopt;
        return std::make_pair(end + 1, *value);
    };

    // No word, or one that neither continues a number nor names a unit.
    const auto freeAfter = [&](std::size_t at) {
        // Keeps rules 1 and 5 from cutting a larger quantity: साढ़े तीन सौ is 350, not ३:३०
        // followed by सौ.
        return at >= n || !(isNumberWord(words[at]) || is_modifier(words[at]) || is_measure_unit(words[at]));
    };

    // Minutes and then seconds after `from`; the piece and the position after the last keyword.
    const auto clockTail = [&](int64_t hours, std::size_t from) {
        std::size_t end = from;
        int64_t minutes = 0;
        bool found = false;
        std::optional<int64_t> seconds;
        if (const auto m = numberThen(end, is_minute_word)) {
            minutes = m->second;
            end = m->first;
            found = true;
        }
        // Seconds are sought where the minutes ended, or at `from` when there were none: पाँच बजे
        // दस सेकंड gives ५:००:१०.
        if (const auto s = numberThen(end, is_second_word)) {
            seconds = s->second;
            end = s->first;
            found = true;
        }
        return std::make_tuple(format_time(hours, minutes, seconds), end, found);
    };

    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < n) {
        const std::string_view word = words[i];

        // Rule 1: साढ़े, सवा, पौने, ढाई, डेढ़ before an hour.
        if (const auto modifier = modifier_of(word)) {
            const std::optional<int64_t> hour = i + 1 < n ? word_to_value(words[i + 1]) : std::nullopt;
            const bool clockAfterHour = i + 2 < n && isClockWord(words[i + 2]);
            std::optional<std::string> piece;
            std::size_t consumed = 0;
            switch (*modifier) {
                case Modifier::sadhe:
                    // साढ़े adds half an hour. A clock word is taken in with the hour; without
                    // one, the next word must pass freeAfter, and it stays in the text.
                    if (hour && *hour >= 1 && *hour <= 24) {
                        if (clockAfterHour) {
                            piece = to_devanagari(*hour) + ":३०";
                            consumed = 3;
                        } else if (freeAfter(i + 2)) {
                            piece = to_devanagari(*hour) + ":३०";
                            consumed = 2;
                        }
                    }
                    break;
                case Modifier::sava:
                    // The clock word is required here: सवा पाँच बजे gives ५:१५, while सवा पाँच by
                    // itself is not read as a time.
                    if (hour && *hour >= 1 && *hour <= 24 && clockAfterHour) {
                        piece = to_devanagari(*hour) + ":१५";
                        consumed = 3;
                    }
                    break;
                // पौने counts back from the named hour, so पौने दो is १:४५. An hour of 1 is
                // excluded because it would give hour 0.
                case Modifier::paune:
                    VOXTIL_GCC12_OPTIONAL_BEGIN
                    if (hour && *hour >= 2 && *hour <= 24) {
                        if (i + 2 < n && (isClockWord(words[i + 2]) || isHourWord(words[i + 2]))) {
                            piece = to_devanagari(*hour - 1) + ":४५";
                            consumed = 3;
                        } else if (freeAfter(i + 2)) {
                            piece = to_devanagari(*hour - 1) + ":४५";
                            consumed = 2;
                        }
                    }
                    VOXTIL_GCC12_WARNINGS_END
                    break;
                case Modifier::dhai:
                case Modifier::dedh:
                    // These two hold their value themselves, so the clock or hour word comes right
                    // after: ढाई बजे gives २:३०, while ढाई लीटर is left alone.
                    if (i + 1 < n && (isClockWord(words[i + 1]) || isHourWord(words[i + 1]))) {
                        piece = *modifier == Modifier::dhai ? "२:३०" : "१:३०";
                        consumed = 2;
                    }
                    break;
            }
            // With no piece, the word goes on to rule 2, where a modifier may still begin a count
            // of minutes.
            if (piece) {
                pieces.push_back(std::move(*piece));
                i += consumed;
                continue;
            }
        }

        // Rule 2: minutes and seconds.
        if (isNumberWord(word) || is_modifier(word)) {
            if (const auto m = numberThen(i, is_minute_word)) {
                // Both parts are needed: दस मिनट पाँच सेकंड gives ००:१०:०५, and दस मिनट alone
                // stays in words.
                if (const auto s = numberThen(m->first, is_second_word)) {
                    pieces.push_back("००:" + format_two_digit_devanagari(m->second) + ":" +
                                     format_two_digit_devanagari(s->second));
                    i = s->first;
                    continue;
                }
            }
        }

        if (isNumberWord(word)) {
            const std::size_t runEnd = numbers.end(i);
            const auto hours = numbers.value(i);

            // Rule 3: a clock hour.
            if (hours && runEnd < n && isClockWord(words[runEnd])) {
                // When no minutes or seconds follow, `end` is still runEnd + 1 and the piece ends
                // in :००.
                auto [piece, end, found] = clockTail(*hours, runEnd + 1);
                pieces.push_back(std::move(piece));
                i = found ? end : runEnd + 1;
                continue;
            }
            // Rule 4: a duration in hours, with minutes or seconds after it.
            if (hours && runEnd < n && isHourWord(words[runEnd])) {
                auto [piece, end, found] = clockTail(*hours, runEnd + 1);
                // पाँच घंटा alone stays in words, while पाँच घंटा दस मिनट gives ५:१०.
                if (found) {
                    pieces.push_back(std::move(piece));
                    i = end;
                    continue;
                }
            }
            // Rule 5: a bare pair such as दस पंद्रह.
            const auto u = word_to_value(word);
            const auto w = i + 1 < n ? word_to_value(words[i + 1]) : std::nullopt;
            if (u && w && *u >= 1 && *u <= 24 && *w >= 10 && *w <= 59 && freeAfter(i + 2) &&
                (pieces.empty() || !is_devanagari_digits(pieces.back())) &&
                (i == 0 || !isNumberWord(words[i - 1]))) {
                pieces.push_back(to_devanagari(*u) + ":" + format_two_digit_devanagari(*w));
                i += 2;
                continue;
            }
        }

        pieces.emplace_back(word);
        ++i;
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::time
