#include "vori/itn/hi/Cardinal.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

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
