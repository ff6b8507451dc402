/*
 * Pins the values that the rest of the engine builds on: the supported and unsupported language
 * codes with the list that the error text prints, and the transformer widths that both engines
 * hand out by default. The expected values are written out as literals, so a changed constant
 * fails here until the test is changed with it.
 */
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"

#include <gtest/gtest.h>

#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"

namespace aurelon {
namespace {

using C = ChatterboxConstants;

TEST(ChatterboxConstantsTest, LanguageSetsAreDisjointAndTheErrorListsTheSupportedOnesSorted) {
    const auto& supported = C::supportedLanguages();
    const auto& unsupported = C::unsupportedLanguages();
    EXPECT_EQ(supported.size(), 18u);
    EXPECT_EQ(unsupported, (std::set<std::string>{"zh", "ja", "he", "ko", "ru"}));
    for (const auto& code : unsupported) EXPECT_FALSE(supported.contains(code)) << code;
    EXPECT_TRUE(supported.contains(std::string(C::defaultLanguage)));
    EXPECT_EQ(ChatterboxError::supportedLanguageList(),
              "ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr");
    // Only the start and the end of the message are compared here, so the words between them can
    // change without failing this test.
    const std::string text = ChatterboxError::unsupportedLanguage("zh").what();
    EXPECT_TRUE(text.starts_with("Chatterbox language 'zh' is not supported by the ")) << text;
    EXPECT_TRUE(
        text.ends_with("(needs language-specific text preprocessing). Supported: "
                       "ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"))
        << text;
}

TEST(ChatterboxConstantsTest, DimensionsDefaultToEachEnginesConstants) {
    const auto multilingual = ChatterboxDimensions::multilingual();
    EXPECT_EQ(multilingual, (ChatterboxDimensions{1024, 30, 16, 64}));
    EXPECT_EQ(multilingual.hiddenSize, C::hiddenSize);
    // The cache block of one layer: two guidance rows of every head over the whole context.
    EXPECT_EQ(2 * C::kvHeads * C::maxContext * C::headDim, 2097152);
    const auto nano = ChatterboxDimensions::nano();
    EXPECT_EQ(nano, (ChatterboxDimensions{768, 12, 12, 64}));
    // No factor of two here, unlike the block above: 12 heads * 1,536 positions * 64 values =
    // 1,179,648.
    EXPECT_EQ(ChatterboxNanoConstants::kvHeads * ChatterboxNanoConstants::maxContext *
                  ChatterboxNanoConstants::headDim,
              1179648);
}

}  // namespace
}  // namespace aurelon
