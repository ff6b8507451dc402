/*
 * Checks the full message of each error factory, the kind it sets and the values it keeps. The
 * first test runs a table of ready-made errors through one loop, comparing the text both as
 * errorDescription() and as what(). The second reads back the stored fields and catches one error
 * through its base class.
 */
#include "aurelon/tts/chatterbox/ChatterboxError.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using E = ChatterboxError;

TEST(ChatterboxErrorTest, EveryCaseRendersItsFixedText) {
    // The kind is listed apart from the error, so a factory that renders the right text under the
    // wrong kind still fails.
    struct Case {
        E error;
        E::Kind kind;
        std::string text;
    };
    // The texts are whole literals, not assembled from the parts the factories use, so a change of
    // wording shows up here. The factories do not range-check their counts: -1 tokens and a budget
    // of 0 render as given, the latter as 0.0 s of audio.
    const Case cases[] = {
        {E::downloadFailed("HTTP 503"), E::Kind::downloadFailed, "Chatterbox download failed: HTTP 503"},
        {E::modelNotFound("t3_prefill"), E::Kind::modelNotFound, "Chatterbox model not found: t3_prefill"},
        {E::malformedAsset("tokenizer json missing model.vocab"), E::Kind::malformedAsset,
         "Chatterbox asset is malformed: tokenizer json missing model.vocab"},
        {E::processingFailed("models unavailable"), E::Kind::processingFailed,
         "Chatterbox synthesis failed: models unavailable"},
        // An empty detail leaves the prefix with its trailing blank.
        {E::malformedAsset(""), E::Kind::malformedAsset, "Chatterbox asset is malformed: "},
        {E::downloadFailed(""), E::Kind::downloadFailed, "Chatterbox download failed: "},
        {E::unsupportedLanguage("zh"), E::Kind::unsupportedLanguage,
         "Chatterbox language 'zh' is not supported by the Aurelon frontend yet (needs language-specific "
         "text "
         "preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"},
        {E::textTooLong(300, 220), E::Kind::textTooLong,
         "Text tokenizes to 300 BPE tokens but the usable budget is 220 (the prefill window minus the "
         "voice's "
         "conditioning); split the text"},
        {E::textTooLong(-1, 0), E::Kind::textTooLong,
         "Text tokenizes to -1 BPE tokens but the usable budget is 0 (the prefill window minus the voice's "
         "conditioning); split the text"},
        {E::generationTooLong(520, 466), E::Kind::generationTooLong,
         "Generated 520 speech tokens but the usable budget is 466 \xE2\x89\x88 18.6 s of audio (the flow "
         "bucket "
         "minus the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended "
         "(Nano "
         "only)"},
        {E::generationTooLong(1, 0), E::Kind::generationTooLong,
         "Generated 1 speech tokens but the usable budget is 0 \xE2\x89\x88 0.0 s of audio (the flow bucket "
         "minus "
         "the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano "
         "only)"},
        // Seconds round to one decimal: 1,001 / 25 = 40.04.
        {E::generationTooLong(1200, 1001), E::Kind::generationTooLong,
         "Generated 1200 speech tokens but the usable budget is 1001 \xE2\x89\x88 40.0 s of audio (the flow "
         "bucket minus the voice's prompt tokens); split the text or load "
         "ChatterboxNanoOutputCapacity.extended (Nano only)"},
    };
    for (const auto& c : cases) {
        // Adds the expected text to any failure inside the loop, which tells the table rows apart.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        // Compares the characters; what() returns a C string, for which EXPECT_EQ would compare
        // pointers.
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(ChatterboxErrorTest, CasesKeepTheirValuesAndAreLibraryErrors) {
    const E language = E::unsupportedLanguage("ru");
    EXPECT_EQ(language.detail(), "ru");
    // The two counts differ, so a factory that swapped them would be caught.
    const E text = E::textTooLong(300, 220);
    EXPECT_EQ(text.tokens(), 300);
    EXPECT_EQ(text.max(), 220);
    const E generated = E::generationTooLong(520, 466);
    EXPECT_EQ(generated.tokens(), 520);
    EXPECT_EQ(generated.max(), 466);
    EXPECT_EQ(E::malformedAsset("x").detail(), "x");
    // Catching by const reference to the base keeps the thrown object whole, and what() must still
    // give the Chatterbox text.
    try {
        throw E::processingFailed("boom");
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Chatterbox synthesis failed: boom");
    }
}

}  // namespace
}  // namespace aurelon
