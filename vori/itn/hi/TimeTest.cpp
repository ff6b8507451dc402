/*
 * Pins how Hindi number words become clock text and how the formatting helpers pad their parts.
 * Rows that come back unchanged matter as much as the rewritten ones, since they mark where number
 * words must stay a plain quantity.
 */
#include "vori/itn/hi/Time.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiTimeTest, RewritesTimes) {
    struct Case {
        const char* text;
        const char* written;
    };
    // साढ़े adds half an hour, सवा a quarter, and पौने takes a quarter away, so पौने चार is 4:00
    // less 15 minutes, 3:45. Of the bare pairs, दस पंद्रह is a time, but दस पाँच stays, as does a
    // pair with another number before it or a measure unit after it.
    const Case cases[] = {
        {"पाँच बजकर दस मिनट", "५:१०"},
        {"साढ़े तीन बजे", "३:३०"},
        {"पौने चार बजे", "३:४५"},
        {"दस मिनट तीस सेकंड", "००:१०:३०"},
        {"पाँच बजे", "५:००"},
        {"दो बजकर पाँच मिनट दस सेकंड", "२:०५:१०"},
        {"दो बजके तीस सेकण्ड", "२:००:३०"},
        {"दो घंटा तीस मिनट", "२:३०"},
        {"दस पंद्रह", "१०:१५"},
        {"साढ़े तीन", "३:३०"},
        {"साढ़े तीन ग्राम", "साढ़े तीन ग्राम"},
        {"साढ़े तीन सौ", "साढ़े तीन सौ"},
        {"सवा तीन", "सवा तीन"},
        {"सवा तीन बजे", "३:१५"},
        {"पौने चार", "३:४५"},
        {"पौने चार घंटा", "३:४५"},
        // N must be at least 2; एक बजे alone is still a time.
        {"पौने एक बजे", "पौने १:००"},
        {"ढाई बजे", "२:३०"},
        {"ढाई घंटा", "२:३०"},
        {"डेढ़ बजे", "१:३०"},
        {"पच्चीस बजे", "२५:००"},
        {"दस पाँच", "दस पाँच"},
        {"दस पंद्रह मीटर", "दस पंद्रह मीटर"},
        {"दो दस पंद्रह", "दो दस पंद्रह"},
        {"५ दस पंद्रह", "५ दस पंद्रह"},
        {"पाँच बजे.", "पाँच बजे."},
        {"दस मिनट", "दस मिनट"},
        {"दो घंटे", "दो घंटे"},
        {"दो घंटा", "दो घंटा"},
        {"मैं पाँच बजे आऊँगा", "मैं ५:०० आऊँगा"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(time::process(c.text), c.written);
    }
}

TEST(HindiTimeTest, FormatsParts) {
    EXPECT_EQ(time::format_two_digit_devanagari(5), "०५");
    EXPECT_EQ(time::format_two_digit_devanagari(45), "४५");
    EXPECT_EQ(time::format_time(12, 5, std::nullopt), "१२:०५");
    // Zero minutes are still written when seconds follow; without them the 9 would stand in the
    // minutes' place.
    EXPECT_EQ(time::format_time(1, 0, 9), "१:००:०९");
}

}  // namespace
}  // namespace vori::itn::hi
