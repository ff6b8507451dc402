#include "vori/itn/hi/Date.h"

#include <algorithm>
#include <vector>

#include "vori/itn/hi/Cardinal.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi::date {
namespace {

struct Vocabulary {
    std::vector<std::string> months;
    std::string san, varsh, ki, se, tak, isa, purv, isvi, isvi2;

    bool isMonth(std::string_view word) const {
        return std::find(months.begin(), months.end(), word) != months.end();
    }
};

const Vocabulary& vocabulary() {
    static const Vocabulary v = [] {
        Vocabulary out;
        for (const char* month : {"जनवरी", "फरवरी", "फ़रवरी", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अगस्त",
                                  "सितंबर", "अक्टूबर", "नवंबर", "दिसंबर"}) {
            out.months.push_back(decompose_nukta(month));
        }
        out.san = decompose_nukta("सन");
        out.varsh = decompose_nukta("वर्ष");
        out.ki = decompose_nukta("की");
        out.se = decompose_nukta("से");
        out.tak = decompose_nukta("तक");
        out.isa = decompose_nukta("ईसा");
        out.purv = decompose_nukta("पूर्व");
        out.isvi = decompose_nukta("ईसवी");
        out.isvi2 = decompose_nukta("ईस्वी");
        return out;
    }();
    return v;
}

}  // namespace

std::optional<std::pair<std::size_t, std::string>> find_era_suffix(Words words, std::size_t start) {
    const Vocabulary& v = vocabulary();
    if (start + 1 < words.size() && words[start] == v.isa && words[start + 1] == v.purv) {
        return std::make_pair(start + 2, std::string("ई.पू."));
    }
    if (start < words.size() && (words[start] == v.isvi || words[start] == v.isvi2)) {
        return std::make_pair(start + 1, std::string("ई."));
    }
    return std::nullopt;
}

std::string process(std::string_view text) {
    const std::vector<std::string_view> list = split_words(text);
    if (list.empty()) return std::string(text);
    const Words words(list);
    const std::size_t n = words.size();
    const Vocabulary& v = vocabulary();
    // The longest run of number words, scale words and modifiers from a word, and its value: the
    // position after the run and the value, or nothing when the run is empty or does not read. The
    // runs are read for the whole text at once, as the walk asks at every word of a run.
    const NumberRuns runs(words, RunOf::number_parts);
    const auto numberSpan = [&](std::size_t start) -> std::optional<std::pair<std::size_t, int64_t>> {
        const std::size_t end = runs.end(start);
        if (end == start) return std::nullopt;
        const auto value = runs.value(start);
        if (!value) return std::nullopt;
        return std::make_pair(end, *value);
    };

    // A year and the era suffix after it, if one follows: the pieces and the position after them.
    const auto yearWithEra = [&](std::size_t afterYear, int64_t year, std::string& piece) {
        piece = to_devanagari(year);
        if (const auto era = find_era_suffix(words, afterYear)) {
            piece += " " + era->second;
            return era->first;
        }
        return afterYear;
    };

    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < n) {
        const std::string_view word = words[i];

        // सन / वर्ष and a year.
        if ((word == v.san || word == v.varsh) && i + 1 < n) {
            if (const auto span = numberSpan(i + 1)) {
                pieces.emplace_back(word);
                pieces.push_back(to_devanagari(span->second));
                i = span->first;
                continue;
            }
        }

        if (v.isMonth(word)) {
            // मई की पाँच: the month and the day, "की" dropped.
            if (i + 1 < n && words[i + 1] == v.ki) {
                if (const auto span = numberSpan(i + 2)) {
                    pieces.emplace_back(word);
                    pieces.push_back(to_devanagari(span->second));
                    i = span->first;
                    continue;
                }
            }
            if (i + 1 < n) {
                if (const auto span = numberSpan(i + 1)) {
                    pieces.push_back(std::string(word) + " " + to_devanagari(span->second));
                    i = span->first;
                    continue;
                }
                // मई पाँच दो हज़ार तेईस: the words do not read as one number, but as a day and a year.
                const auto day = word_to_value(words[i + 1]);
                if (day && *day >= 1 && *day <= 31) {
                    if (const auto year = numberSpan(i + 2)) {
                        pieces.push_back(std::string(word) + " " + to_devanagari(*day) + ",");
                        std::string piece;
                        i = yearWithEra(year->first, year->second, piece);
                        pieces.push_back(std::move(piece));
                        continue;
                    }
                }
            }
            pieces.emplace_back(word);
            ++i;
            continue;
        }

        // A number first: a range, a day and month, or a year with its era.
        if (is_number_part(word)) {
            const auto span = numberSpan(i);
            if (span && span->first < n) {
                const std::size_t e = span->first;
                const int64_t number = span->second;
                const std::string_view next = words[e];
                if (next == v.se) {
                    if (const auto to = numberSpan(e + 1)) {
                        std::string piece = to_devanagari(number) + "-" + to_devanagari(to->second);
                        std::size_t after = to->first;
                        if (const auto era = find_era_suffix(words, after)) {
                            piece += " " + era->second;
                            after = era->first;
                        }
                        if (after < n && words[after] == v.tak) {
                            piece += " " + std::string(words[after]);
                            ++after;
                        }
                        pieces.push_back(std::move(piece));
                        i = after;
                        continue;
                    }
                } else if (v.isMonth(next)) {
                    if (const auto year = numberSpan(e + 1)) {
                        pieces.push_back(to_devanagari(number) + " " + std::string(next) + ",");
                        std::string piece;
                        i = yearWithEra(year->first, year->second, piece);
                        pieces.push_back(std::move(piece));
                    } else {
                        pieces.push_back(to_devanagari(number) + " " + std::string(next));
                        i = e + 1;
                    }
                    continue;
                }
                if (const auto era = find_era_suffix(words, e)) {
                    pieces.push_back(to_devanagari(number) + " " + era->second);
                    i = era->first;
                    continue;
                }
            }
        }

        pieces.emplace_back(word);
        ++i;
    }
    return join_pieces(pieces);
}

}  // namespace vori::itn::hi::date
