/*
 * Feeds whole strings to measure::process and compares the exact output, including the space
 * before the unit symbol. The rows mix quantities that must be rewritten with text that must come
 * back as it was, such as a unit with a full stop attached.
 */
#include "vori/itn/hi/Measure.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiMeasureTest, RewritesQuantities) {
    struct Case {
        const char* text;
        const char* written;
    };
    // In दो तीन मीटर the two words are not one number, so the rewrite starts at तीन and दो stays a
    // word.
    const Case cases[] = {
        {"पाँच किलोमीटर", "५ km"},
        {"पाँच किलोमीटर प्रति घंटा", "५ km/h"},
        {"दो दशमलव पाँच लीटर", "२.५ L"},
        {"साढ़े तीन किग्रा", "३.५ kg"},
        {"पौने दो लीटर", "१.७५ L"},
        {"डेढ़ सौ ग्राम", "१५० g"},
        {"साढ़े तीन सौ ग्राम", "३५० g"},
        {"दो वर्ग सेंटीमीटर", "२ cm²"},
        {"दो वर्गसेंटीमीटर", "२ cm²"},
        {"तीन घन मिलीमीटर", "३ mm³"},
        {"दो तीन मीटर", "दो ३ m"},
        {"डेढ़ किग्रा", "१.५ kg"},
        {"ढाई लीटर", "२.५ L"},
        {"सवा किग्रा", "सवा किग्रा"},
        {"दो दशमलव लीटर", "२. L"},
        {"दशमलव पाँच लीटर", "दशमलव पाँच लीटर"},
        {"दो दशमलव बारह लीटर", "दो दशमलव बारह लीटर"},
        {"पाँच मीटर.", "पाँच मीटर."},
        {"पाँच किलो", "पाँच किलो"},
        {"दो घंटे", "२ h"},
        {"दस बाई बीस मीटर", "१०x२० m"},
        {"दस बाई बीस", "१०x२०"},
        {"बाई बीस", "बाई बीस"},
        {"कमरा दस बाई बारह फुट का है", "कमरा १०x१२ ft का है"},
        // At most fourteen words of quantity.
        {"सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ मीटर", "सौ १४०० m"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since every row shares the same EXPECT_EQ line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(measure::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
