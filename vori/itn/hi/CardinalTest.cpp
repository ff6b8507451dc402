#include "vori/itn/hi/Cardinal.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vori/engine/Numbers.h"
#include "vori/itn/hi/Words.h"

namespace vori::itn::hi {
namespace {

std::optional<int64_t> read(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    return words_to_number(words);
}

TEST(HindiCardinalTest, ReadsRunsOfNumberWords) {
    struct Case {
        const char* words;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"पाँच", 5},
        {"पांचो", 5},
        {"निन्यानवें", 99},
        {"दो लाख पचास हज़ार", 250'000},
        {"दो लाख पचास हजार", 250'000},
        {"तीन सौ दो हज़ार", 302'000},
        {"सौ", 100},
        {"सौ सौ", 200},
        {"हज़ार पाँच", 1'005},
        {"एक करोड़ दो लाख", 10'200'000},
        {"साढ़े तीन सौ", 350},
        {"डेढ़ हज़ार", 1'500},
        {"सवा लाख", 125'000},
        {"ढाई सौ", 250},
        {"पौने दो सौ", 175},
        {"पौन लाख", 75'000},
        // Without a scale the halves and quarters have nothing to count in.
        {"साढ़े तीन", 3},
        {"पौने तीन", 3},
        {"ढाई दो", 3},
        // Two numbers side by side are not one number.
        {"दो तीन", std::nullopt},
        {"साढ़े", std::nullopt},
        {"दो साढ़े तीन", std::nullopt},
        {"करोड", std::nullopt},
        {"सौ किलो", std::nullopt},
        // The largest scale product that fits, and one that does not.
        {"नौ सौ करोड़ अरब", 9'000'000'000'000'000'000},
        {"निन्यानवे सौ करोड़ अरब", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(read(c.words), c.value);
    }
}

TEST(HindiCardinalTest, FindsTheLowestScale) {
    const std::vector<std::string_view> scaled = split_words("दो लाख पचास हज़ार");
    EXPECT_EQ(find_lowest_scale(scaled), 1'000);
    const std::vector<std::string_view> plain = split_words("दो तीन");
    EXPECT_EQ(find_lowest_scale(plain), 1);
}

TEST(HindiCardinalTest, ReadsQuantitiesExactlyInQuarters) {
    struct Case {
        const char* words;
        std::optional<int64_t> quarters;
        const char* written;
    };
    const Case cases[] = {
        {"साढ़े तीन", 14, "३.५"},    {"पौने दो", 7, "१.७५"}, {"सवा दो", 9, "२.२५"},        {"डेढ़", 6, "१.५"},
        {"ढाई", 10, "२.५"},        {"डेढ़ सौ", 600, "१५०"}, {"साढ़े तीन सौ", 1'400, "३५०"}, {"पाँच", 20, "५"},
        {"सवा", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const std::vector<std::string_view> words = split_words(c.words);
        const auto quarters = quantity_in_quarters(words);
        EXPECT_EQ(quarters, c.quarters);
        if (quarters) {
            EXPECT_EQ(format_quarters(*quarters), c.written);
        }
    }
    EXPECT_EQ(format_quarters(-1), "-०.२५");
}

TEST(HindiCardinalTest, WritesDevanagariDigits) {
    EXPECT_EQ(to_devanagari(0), "०");
    EXPECT_EQ(to_devanagari(1947), "१९४७");
    EXPECT_EQ(to_devanagari(-42), "-४२");
    EXPECT_EQ(to_devanagari(std::numeric_limits<int64_t>::min()), "-९२२३३७२०३६८५४७७५८०८");
    EXPECT_EQ(to_devanagari_str("3.14 km"), "३.१४ km");
}

// The compound reader as it reads a run, split by split: the largest scale's first word counts the
// words before it and adds the words after it. It read every span from scratch, which a long run
// makes slow (the square of the run's length for one span, more for a walk reading every suffix);
// the readers now must agree with it.
std::optional<int64_t> splitBySplit(Words words) {
    if (words.empty()) return std::nullopt;
    if (words.size() == 1) {
        if (const auto value = word_to_value(words[0])) return value;
        return scale_value(words[0]);
    }
    for (const int64_t scale : {1'000'000'000, 10'000'000, 100'000, 1'000, 100}) {
        for (std::size_t split = 0; split < words.size(); ++split) {
            if (scale_value(words[split]) != scale) continue;
            std::optional<int64_t> value = scale;
            if (split > 0) value = checked_mul(value, splitBySplit(words.first(split)));
            if (split + 1 < words.size()) value = checked_add(value, splitBySplit(words.subspan(split + 1)));
            return value;
        }
    }
    return std::nullopt;
}

// Random words: mostly number words, scales and modifiers, sometimes a plain word.
std::vector<std::string> randomWords(std::mt19937& random, std::size_t count, bool plain) {
    static const std::vector<std::string> vocabulary = [] {
        std::vector<std::string> out;
        for (const char* word :
             {"शून्य",  "एक",   "दो",  "पाँच",  "नौ",  "दस",  "पच्चीस", "निन्यानवे", "सौ",  "सौ", "सौ",
              "हज़ार", "हजार", "लाख", "करोड़", "अरब", "अरब", "साढ़े",   "सवा",     "पौने", "डेढ़", "ढाई"})
            out.push_back(decompose_nukta(word));
        return out;
    }();
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(plain && random() % 9 == 0 ? std::string("सेब")
                                                   : vocabulary[random() % vocabulary.size()]);
    }
    return words;
}

TEST(HindiCardinalTest, LongRunsReadAsSplitBySplit) {
    std::mt19937 random(17);
    for (int round = 0; round < 40; ++round) {
        const std::vector<std::string> owned = randomWords(random, 2 + random() % 40, round % 4 == 0);
        const std::vector<std::string_view> words(owned.begin(), owned.end());
        const Words all(words);
        for (std::size_t begin = 0; begin < words.size(); ++begin) {
            for (std::size_t end = begin + 1; end <= words.size(); ++end) {
                SCOPED_TRACE(::testing::Message()
                             << "round " << round << " words " << begin << " to " << end);
                ASSERT_EQ(parse_compound_number(all.subspan(begin, end - begin)),
                          splitBySplit(all.subspan(begin, end - begin)));
            }
        }
    }
    // Long runs of one scale, of scales that multiply past 64 bits and of a count before each scale.
    for (const char* unit : {"सौ", "दो सौ", "सौ हज़ार लाख करोड़ अरब", "नौ अरब दो करोड़ सौ"}) {
        std::string text;
        for (int k = 0; k < 120; ++k) text += decompose_nukta(unit) + " ";
        const std::vector<std::string_view> words = split_words(text);
        SCOPED_TRACE(unit);
        EXPECT_EQ(parse_compound_number(words), splitBySplit(words));
        EXPECT_EQ(parse_compound_number(Words(words).subspan(7)), splitBySplit(Words(words).subspan(7)));
    }
}

// The runs read for a whole text at once give at every word what reading the run from there gives.
TEST(HindiCardinalTest, RunsReadForAWholeTextAgreeWithEachWord) {
    std::mt19937 random(29);
    for (int round = 0; round < 30; ++round) {
        const std::vector<std::string> owned = randomWords(random, 1 + random() % 150, true);
        const std::vector<std::string_view> words(owned.begin(), owned.end());
        const Words all(words);
        for (const RunOf kind : {RunOf::number_parts, RunOf::numbers_and_scales}) {
            const NumberRuns runs(words, kind);
            const auto inRun = [&](std::string_view word) {
                return kind == RunOf::number_parts ? is_number_part(word)
                                                   : word_to_value(word) || scale_value(word);
            };
            for (std::size_t start = 0; start <= words.size(); ++start) {
                std::size_t end = start;
                while (end < words.size() && inRun(words[end])) ++end;
                SCOPED_TRACE(::testing::Message() << "round " << round << " start " << start);
                ASSERT_EQ(runs.end(start), end);
                ASSERT_EQ(runs.value(start), words_to_number(all.subspan(start, end - start)));
            }
        }
    }
}

TEST(HindiCardinalTest, RewritesNumbersInText) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"पाँच", "५"},
        {"शून्य", "०"},
        {"सौ", "१००"},
        {"हज़ार", "१०००"},
        {"दो लाख पचास हज़ार", "२५००००"},
        {"साढ़े तीन सौ", "३५०"},
        {"दो तीन", "२ ३"},
        {"ढाई", "ढाई"},
        {"सवा", "सवा"},
        {"सवा लाख", "१२५०००"},
        // A modifier inside a run ends the number before it.
        {"दो हज़ार साढ़े तीन सौ", "२००० ३५०"},
        {"पाँच?", "५?"},
        {"पाँच।", "पाँच।"},
        {"\"पाँच\"", "\"पाँच\""},
        // Only the mark of the window's last word stays.
        {"दो सौ, तीन", "२०३"},
        {"कुल दो सौ, तीन किलो", "कुल २०३ किलो"},
        {"42 सेब", "42 सेब"},
        {"दो\tसौ \n  सेब", "२०० सेब"},
        // At most fifteen words make one number.
        {"सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ", "१५०० १००"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cardinal::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
