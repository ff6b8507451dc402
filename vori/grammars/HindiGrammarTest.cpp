#include <gtest/gtest.h>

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
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, "hi"), c.spoken);
    }
}

}  // namespace
}  // namespace vori::grammars
