#include "vori/itn/hi/Decimal.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiDecimalTest, RewritesDecimals) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"तीन दशमलव एक चार", "३.१४"},
        {"दो दशमलव पाँच", "२.५"},
        {"एक सौ दशमलव शून्य पाँच", "१००.०५"},
        {"साढ़े तीन सौ दशमलव दो", "३५०.२"},
        {"लगभग दो दशमलव पाँच मीटर", "लगभग २.५ मीटर"},
        {"दशमलव पाँच", "दशमलव पाँच"},
        {"दो तीन दशमलव पाँच", "दो तीन दशमलव पाँच"},
        {"तीन दशमलव बारह", "तीन दशमलव बारह"},
        {"तीन दशमलव एक चार.", "३.१ चार."},
        // A fraction digit of one decimal is not the integer part of the next.
        {"एक दशमलव दो दशमलव तीन", "१.२ दशमलव तीन"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
