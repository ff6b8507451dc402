#include "vori/itn/hi/Money.h"

#include <gtest/gtest.h>

#include <vector>

#include "vori/itn/hi/Words.h"

namespace vori::itn::hi {
namespace {

TEST(HindiMoneyTest, RewritesAmounts) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"पाँच सौ रुपये", "₹५००"},
        {"दस डॉलर", "$१०"},
        {"पाँच रुपये पचास पैसे", "₹५.५०"},
        {"एक सौ रुपये", "₹१००"},
        {"दो लाख रुपए", "₹२०००००"},
        {"बीस यूरो", "€२०"},
        {"पाँच रुपये और पचास पैसे", "₹५.५०"},
        {"पचास पैसे", "पचास पैसे"},
        {"दो दशमलव पाँच डॉलर", "$२.५"},
        {"दो दशमलव डॉलर", "$२."},
        {"दशमलव पाँच डॉलर", "दशमलव पाँच डॉलर"},
        {"दो दशमलव बारह डॉलर", "दो दशमलव बारह डॉलर"},
        {"पाँच त्रिनिदाद और टोबैगो डॉलर", "tt$५"},
        {"दस कैमन आइलैंड्स डॉलर", "ci$१०"},
        {"रुपये", "रुपये"},
        {"कुछ रुपये", "कुछ रुपये"},
        {"पाँच रुपये.", "पाँच रुपये."},
        {"तीन डॉलर पाँच सौ रुपये", "$३ ₹५००"},
        {"मुझे सौ बिटकॉइन चाहिए", "मुझे ₿१०० चाहिए"},
        // Paise are hundredths: five paise is .05, not .5.
        {"पाँच रुपये पाँच पैसे", "₹५.०५"},
        // A hundred paise or more is no paise amount; the words stay for the later rewriters.
        {"पाँच रुपये एक सौ पैसे", "₹५ एक सौ पैसे"},
        // Halves and quarters of a rupee are part of the amount.
        {"साढ़े तीन रुपये", "₹३.५"},
        {"सवा सौ रुपये", "₹१२५"},
        {"डेढ़ रुपये", "₹१.५"},
        {"साढ़े तीन रुपये पचास पैसे", "₹३.५ पचास पैसे"},
        {"दो दशमलव पाँच रुपये पचास पैसे", "₹२.५ पचास पैसे"},
        // A scale word after the decimal digits multiplies the amount, never reads on its own.
        {"दो दशमलव पाँच लाख रुपये", "₹२५००००"},
        {"एक दशमलव पाँच अरब डॉलर", "$१५००००००००"},
        // At most nineteen words of amount.
        {"सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ रुपये", "सौ ₹१९००"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(money::process(c.text), c.written);
    }
}

TEST(HindiMoneyTest, ReadsPaise) {
    const std::vector<std::string_view> words = split_words("और पचास पैसे");
    const auto paise = money::try_parse_paise(words, 1);
    ASSERT_TRUE(paise.has_value());
    EXPECT_EQ(paise->first, "५०");
    EXPECT_EQ(paise->second, 2u);
    EXPECT_FALSE(money::try_parse_paise(words, 0).has_value());
    EXPECT_FALSE(money::try_parse_paise(words, 2).has_value());
}

}  // namespace
}  // namespace vori::itn::hi
