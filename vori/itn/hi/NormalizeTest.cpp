#include "vori/itn/hi/Normalize.h"

#include <gtest/gtest.h>

#include "vori/itn/hi/Words.h"

namespace vori::itn::hi {
namespace {

TEST(HindiNormalizeTest, RunsTheWholeChain) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"दो लाख पचास हज़ार", "२५००००"},
        {"साढ़े तीन सौ", "३५०"},
        {"  पाँच   बजे  ", "५:००"},
        {"पाँच रुपये पचास पैसे", "₹५.५०"},
        {"साढ़े तीन किग्रा चीनी", "३.५ kg चीनी"},
        {"पच्चीसवां", "२५वां"},
        {"तीन दशमलव एक चार", "३.१४"},
        {"दो दशमलव पाँच लाख लोग", "२५०००० लोग"},
        {"तीन बटा चार", "३/४"},
        {"डॉक्टर शर्मा पाँच बजे आएँगे", "डॉ. शर्मा ५:०० आएँगे"},
        {"पंद्रह अगस्त उन्नीस सौ सैंतालीस", "१५ अगस्त, १९४७"},
        {"नौ आठ सात छह", "९८७६"},
        {"प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य", "+९१ ९८७६५४३२१०"},
        {"मकान बयालीस हाइफ़न सात", "मकान ४२-७"},
        // Two numbers said one after the other stay two numbers.
        {"दो तीन", "२ ३"},
        {"दो तीन दशमलव पाँच", "२ ३ दशमलव ५"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize(c.text), c.written);
    }
}

TEST(HindiNormalizeTest, KeepsTheNuktaFormOfTheInput) {
    // हज़ार and ज़रूर typed with the precomposed letter U+095B come back precomposed.
    EXPECT_EQ(normalize("दो ह\u095Bार \u095Bरूर"), "२००० \u095Bरूर");
    // A text that mixes both forms comes back decomposed.
    EXPECT_EQ(normalize("दो ह\u095Bार ज\u093Cरूर"), "२००० ज\u093Cरूर");
    EXPECT_EQ(normalize("साढ़े तीन"), "३:३०");
}

TEST(HindiNormalizeTest, DecomposesAndComposesEveryNuktaLetter) {
    const std::string precomposed = "\u0958\u0959\u095A\u095B\u095C\u095D\u095E\u095F";
    const std::string decomposed =
        "\u0915\u093C\u0916\u093C\u0917\u093C\u091C\u093C\u0921\u093C\u0922\u093C\u092B\u093C\u092F\u093C";
    EXPECT_EQ(decompose_nukta(precomposed), decomposed);
    EXPECT_EQ(compose_nukta(decomposed), precomposed);
    EXPECT_TRUE(has_precomposed_nukta(precomposed));
    EXPECT_FALSE(has_nukta_sign(precomposed));
    EXPECT_TRUE(has_nukta_sign(decomposed));
    // Bytes that are not UTF-8 pass through untouched.
    EXPECT_EQ(decompose_nukta("a\xFF\u095B"), "a\xFF\u091C\u093C");
}

}  // namespace
}  // namespace vori::itn::hi
