#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// Written Hindi and how it is read aloud, class by class, as the language writes and says it; the
// last rows mix classes in one sentence.
TEST(HindiGrammarTest, ReadsEachClassAsTheLanguageDoes) {
    const SpokenCase cases[] = {
        {"cardinal", "कुल 1,23,45,678 लोग थे।", "कुल एक करोड़ तेईस लाख पैंतालीस हज़ार छह सौ अठहत्तर लोग थे।"},
        {"cardinal", "कुल १२३ लोग थे।", "कुल एक सौ तेईस लोग थे।"},
        {"cardinal", "कुल 12345 किताबें थीं।", "कुल बारह हज़ार तीन सौ पैंतालीस किताबें थीं।"},
        {"cardinal", "कुल 99 और 100 थे।", "कुल निन्यानबे और एक सौ थे।"},
        {"ordinal", "यह ५वाँ दिन है।", "यह पाँचवाँ दिन है।"},
        {"ordinal", "यह 1ला मौका और 2री बार है।", "यह पहला मौका और दूसरी बार है।"},
        {"decimal", "यह 3.14 है।", "यह तीन दशमलव एक चार है।"},
        {"fraction", "लगभग 1/2 हिस्सा।", "लगभग आधा हिस्सा।"},
        {"fraction", "लगभग 3/4 हिस्सा।", "लगभग तीन चौथाई हिस्सा।"},
        {"fraction", "लगभग 2 1/2 किलो।", "लगभग ढाई किलो।"},
        {"fraction", "लगभग 1 1/2 किलो।", "लगभग डेढ़ किलो।"},
        {"money", "उसने ₹500 दिए।", "उसने पाँच सौ रुपये दिए।"},
        {"money", "उसने ₹5.50 दिए।", "उसने पाँच रुपये पचास पैसे दिए।"},
        {"money", "उसने ₹1 दिया।", "उसने एक रुपया दिया।"},
        {"money", "उसने $20 दिए।", "उसने बीस डॉलर दिए।"},
        {"measure", "उसने 5 km दौड़ा।", "उसने पाँच किलोमीटर दौड़ा।"},
        {"measure", "तापमान 35 °C था।", "तापमान पैंतीस डिग्री सेल्सियस था।"},
        {"measure", "वजन 2.5 kg था।", "वजन दो दशमलव पाँच किलोग्राम था।"},
        {"date", "मैं 15/08/1947 को आया।", "मैं पंद्रह अगस्त उन्नीस सौ सैंतालीस को आया।"},
        {"date", "मैं 15 अगस्त 2024 को आया।", "मैं पंद्रह अगस्त दो हज़ार चौबीस को आया।"},
        {"time", "मीटिंग 10:30 बजे है।", "मीटिंग दस बजकर तीस मिनट है।"},
        {"time", "मीटिंग 10:00 बजे है।", "मीटिंग दस बजे है।"},
        {"telephone", "कॉल करें +91 98765 43210 पर।",
         "कॉल करें प्लस नौ एक, नौ आठ सात छह पाँच, चार तीन दो एक शून्य पर।"},
        {"electronic", "लिखें info@example.com पर।", "लिखें info एट example डॉट com पर।"},
        {"abbreviation", "डॉ. शर्मा आए।", "डॉक्टर शर्मा आए।"},
        {"mixed", "मैंने 15/08/1947 को ₹500 दिए।", "मैंने पंद्रह अगस्त उन्नीस सौ सैंतालीस को पाँच सौ रुपये दिए।"},
    };
    expect_readings(cases, "hi");
}

// A date written year first with dashes, as the other languages read it, is a date and no telephone
// number; its digits may be Devanagari, and a month past twelve makes no date.
TEST(HindiGrammarTest, ReadsADateWrittenYearFirst) {
    const SpokenCase cases[] = {
        {"date", "मैं 1947-08-15 को आया।", "मैं पंद्रह अगस्त उन्नीस सौ सैंतालीस को आया।"},
        {"date", "मैं १९४७-०८-१५ को आया।", "मैं पंद्रह अगस्त उन्नीस सौ सैंतालीस को आया।"},
        {"date", "आज 2024-01-05 है।", "आज पाँच जनवरी दो हज़ार चौबीस है।"},
        {"date", "आज 2024-12-31 है।", "आज इकतीस दिसंबर दो हज़ार चौबीस है।"},
    };
    expect_readings(cases, "hi");
    const std::optional<std::string> noMonth = spoken_form("1947-13-15", "hi");
    ASSERT_TRUE(noMonth.has_value());
    EXPECT_EQ(noMonth->find("तेरह"), std::string::npos);
    EXPECT_EQ(noMonth->find("उन्नीस सौ सैंतालीस"), std::string::npos);
}

// An amount in thousands, lakhs or crores says its number, the scale word and then the currency; a
// point before the scale is a decimal point, not the paise.
TEST(HindiGrammarTest, ReadsAnAmountInLakhsAndCrores) {
    const SpokenCase cases[] = {
        {"money", "बजट ₹5 करोड़ है।", "बजट पाँच करोड़ रुपये है।"},
        {"money", "बजट ₹1.5 करोड़ है।", "बजट एक दशमलव पाँच करोड़ रुपये है।"},
        {"money", "वेतन ₹2.5 लाख है।", "वेतन दो दशमलव पाँच लाख रुपये है।"},
        {"money", "कीमत ₹10 हज़ार है।", "कीमत दस हज़ार रुपये है।"},
        {"money", "कीमत $3 अरब है।", "कीमत तीन अरब डॉलर है।"},
        {"money", "उसने ₹5.50 दिए।", "उसने पाँच रुपये पचास पैसे दिए।"},
    };
    expect_readings(cases, "hi");
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(HindiGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    const SpokenCase cases[] = {
        {"number", "999999", "नौ लाख निन्यानबे हज़ार नौ सौ निन्यानबे"},
        {"number", "1000000", "दस लाख"},
        {"number", "1000001", "दस लाख एक"},
        {"number", "999999999", "निन्यानबे करोड़ निन्यानबे लाख निन्यानबे हज़ार नौ सौ निन्यानबे"},
        {"number", "1000000000", "एक अरब"},
        {"number", "1000000001", "एक अरब एक"},
        {"number", "999999999999", "नौ खरब निन्यानबे अरब निन्यानबे करोड़ निन्यानबे लाख निन्यानबे हज़ार नौ सौ निन्यानबे"},
        {"number", "1000000000000", "दस खरब"},
        {"number", "1000000000001", "दस खरब एक"},
        {"number", "999999999999999",
         "निन्यानबे नील निन्यानबे खरब निन्यानबे अरब निन्यानबे करोड़ निन्यानबे लाख निन्यानबे हज़ार नौ सौ निन्यानबे"},
        {"number", "1000000000000000", "एक पद्म"},
        {"number", "1000000000000001", "एक पद्म एक"},
        {"number", "999999999999999999",
         "नौ शंख निन्यानबे पद्म निन्यानबे नील निन्यानबे खरब निन्यानबे अरब निन्यानबे करोड़ निन्यानबे लाख निन्यानबे हज़ार नौ सौ "
         "निन्यानबे"},
        {"number", "1000000000000000000",
         "एक शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य"},
        {"number", "1000005", "दस लाख पाँच"},
        {"number", "100300", "एक लाख तीन सौ"},
        {"number", "कुल 99999 लोग थे।", "कुल निन्यानबे हज़ार नौ सौ निन्यानबे लोग थे।"},
        {"number", "कुल 100000 लोग थे।", "कुल एक लाख लोग थे।"},
        {"number", "कुल 10000000 लोग थे।", "कुल एक करोड़ लोग थे।"},
        {"number", "कुल 1,00,00,005 लोग थे।", "कुल एक करोड़ पाँच लोग थे।"},
        {"number", "कुल 1000000000 तारे थे।", "कुल एक अरब तारे थे।"},
        {"number", "कुल 100000000000 तारे थे।", "कुल एक खरब तारे थे।"},
        {"number", "कुल 10000000000000 तारे थे।", "कुल एक नील तारे थे।"},
        {"number", "कुल 1000000000000000 तारे थे।", "कुल एक पद्म तारे थे।"},
        {"number", "कुल 100000000000000000 तारे थे।", "कुल एक शंख तारे थे।"},
        {"number", "यह 999999999999999999 है।",
         "यह नौ शंख निन्यानबे पद्म निन्यानबे नील निन्यानबे खरब निन्यानबे अरब निन्यानबे करोड़ निन्यानबे लाख निन्यानबे हज़ार नौ "
         "सौ निन्यानबे है।"},
        {"number", "यह 1000000000000000000 है।",
         "यह एक शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य है।"},
        {"number", "यह 10,00,00,00,00,00,00,00,000 है।",
         "यह एक शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य है।"},
    };
    expect_readings(cases, "hi");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(HindiGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    const SpokenCase cases[] = {
        {"telephone", "कॉल करें 9876543210 पर।", "कॉल करें नौ आठ सात छह पाँच चार तीन दो एक शून्य पर।"},
        {"telephone", "कॉल करें 98765 43210 पर।", "कॉल करें नौ आठ सात छह पाँच, चार तीन दो एक शून्य पर।"},
        {"telephone", "उसने 9876543 रुपये दिए।", "उसने अट्ठानबे लाख छिहत्तर हज़ार पाँच सौ तैंतालीस रुपये दिए।"},
        {"telephone", "कुल 5876543210 लोग थे।", "कुल पाँच अरब सत्तासी करोड़ पैंसठ लाख तैंतालीस हज़ार दो सौ दस लोग थे।"},
        // One or two digits before a lone point are a decimal's integer part, however long the fraction.
        {"telephone", "कॉल करें 555.1234 पर।", "कॉल करें पाँच पाँच पाँच, एक दो तीन चार पर।"},
        {"telephone", "पाई 3.1415926 है।", "पाई तीन दशमलव एक चार एक पाँच नौ दो छह है।"},
    };
    expect_readings(cases, "hi");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(HindiGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    const SpokenCase cases[] = {
        {"ratio", "स्क्रीन 16:9 है।", "स्क्रीन सोलह अनुपात नौ है।"},
        {"ratio", "पेज 17–19 पढ़ें।", "पेज सत्रह से उन्नीस पढ़ें।"},
        {"ratio", "साल 1990-1995 में।", "साल उन्नीस सौ नब्बे से उन्नीस सौ पंचानबे में।"},
        {"ratio", "हम 24/7 खुले हैं।", "हम चौबीस सात खुले हैं।"},
        {"ratio", "तापमान −5 °C था।", "तापमान ऋण पाँच डिग्री सेल्सियस था।"},
    };
    expect_readings(cases, "hi");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(HindiGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    const SpokenCase cases[] = {
        {"written", "उसकी लंबाई 5'11\" है।", "उसकी लंबाई पाँच फ़ुट ग्यारह इंच है।"},
        {"written", "क्षेत्र 5 m² है।", "क्षेत्र पाँच वर्ग मीटर है।"},
        {"written", "क्षेत्र 5 m2 है।", "क्षेत्र पाँच वर्ग मीटर है।"},
        {"written", "आयतन 3 km³ है।", "आयतन तीन घन किलोमीटर है।"},
    };
    expect_readings(cases, "hi");
}

}  // namespace
}  // namespace vori::grammars
