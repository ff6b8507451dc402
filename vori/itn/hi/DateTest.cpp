/*
 * Runs date::process on a table of Hindi phrases and compares each result with the exact expected
 * text. The table pairs phrases that are rewritten, such as year ranges with and without तक, with
 * phrases that must come back unchanged, such as सन with no year after it.
 */
#include "vori/itn/hi/Date.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiDateTest, RewritesDates) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"पंद्रह अगस्त उन्नीस सौ सैंतालीस", "१५ अगस्त, १९४७"},
        {"सन दो हज़ार तेईस", "सन २०२३"},
        {"वर्ष दो हज़ार", "वर्ष २०००"},
        {"पाँच सौ ईसा पूर्व", "५०० ई.पू."},
        {"उन्नीस सौ पचास से उन्नीस सौ साठ तक", "१९५०-१९६० तक"},
        {"पंद्रह अगस्त", "१५ अगस्त"},
        {"अगस्त पंद्रह", "अगस्त १५"},
        {"जनवरी दो हज़ार तेईस", "जनवरी २०२३"},
        {"पाँच मई दो हज़ार बीस ईसवी", "५ मई, २०२० ई."},
        {"सन उन्नीस सौ सैंतालीस", "सन १९४७"},
        {"सन", "सन"},
        {"दो सौ से तीन सौ", "२००-३००"},
        {"पाँच सौ से चार सौ ईसा पूर्व तक", "५००-४०० ई.पू. तक"},
        {"दो सौ से", "दो सौ से"},
        {"पाँच सौ ईसा", "पाँच सौ ईसा"},
        {"मई की पाँच तारीख", "मई ५ तारीख"},
        {"मई पाँच दो हज़ार तेईस", "मई ५, २०२३"},
        {"मई, पाँच", "मई, पाँच"},
        {"मई", "मई"},
        {"पंद्रह फ़रवरी", "१५ फ़रवरी"},
        // A number at the end of the text is left to the cardinal rewriter.
        {"दो सौ", "दो सौ"},
    };
    for (const auto& c : cases) {
        // Names the input in a failure message, since the cases share one EXPECT_EQ line.
        // EXPECT_EQ does not stop the test, so later cases still run.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
