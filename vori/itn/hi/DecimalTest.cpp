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
        // A scale word after the digits multiplies the decimal; its zeros take the digits first.
        {"दो दशमलव पाँच लाख लोग", "२५०००० लोग"},
        {"एक दशमलव दो पाँच करोड़", "१२५०००००"},
        {"शून्य दशमलव पाँच हज़ार", "५००"},
        {"दो दशमलव एक दो तीन सौ", "२१२.३"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimal::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
