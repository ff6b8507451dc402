/*
 * Pins the fixed values the Cadrel code relies on: symbol ids, variant names and sizes, chunk
 * limits and error texts. Most checks are tables of inputs and expected results run through one
 * loop, so a new case is usually a new row. No model is loaded; the tests call only static
 * lookups, constants and error factories.
 */
#include "aurelon/tts/cadrel/CadrelSymbols.h"

#include <gtest/gtest.h>

#include <set>

#include "aurelon/tts/cadrel/CadrelConstants.h"
#include "aurelon/tts/cadrel/CadrelError.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"

namespace aurelon {
namespace {

using Ids = std::vector<std::int32_t>;

TEST(CadrelSymbolsTest, PhonemeStringsBecomeIdsAndBlanksGoAroundThem) {
    // Ids are table positions: the semicolon follows the pad as 1, A follows the space (16) as 17,
    // and a comes 26 places later at 43. "A;" shows that ids keep the text's order, and "(9)" that
    // text with no known symbol gives an empty list, not an error.
    const struct {
        std::string text;
        Ids ids;
    } cases[] = {
        {"", {}},
        {"ab", {43, 44}},
        {" ", {16}},
        {"_", {0}},
        {"\u02C8", {156}},             // stress mark
        {"\u02D0", {158}},             // length mark
        {"\u00E9", {}},                // precomposed: no id
        {"e\u0301", {47}},             // the letter stays, the mark goes
        {"'", {176}},                  // the later of the apostrophe's two positions
        {"\u0329\u1D7B", {175, 177}},  // the combining line below has an id of its own
        {"A;", {17, 1}},
        {"(9)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(CadrelSymbols::sequence(c.text), c.ids) << c.text;

    EXPECT_EQ(CadrelSymbols::intersperse(Ids{43, 44}), (Ids{0, 43, 0, 44, 0}));
    // No ids still give one blank, so emptiness has to be judged before interspersing, not from
    // the result's length.
    EXPECT_EQ(CadrelSymbols::intersperse(Ids{}), Ids{0});
    EXPECT_EQ(CadrelSymbols::symbols().size(), 178u);
    EXPECT_EQ(CadrelSymbols::scalarToID().size(), 177u);
    // The same ids as the StyleTTS2 table for every symbol but the pad.
    for (const auto& [scalar, id] : StyleTTS2TextCleaner::dictionary()) {
        if (id == 0) continue;
        // Here at() throws when a StyleTTS2 symbol is absent, so a missing entry fails the test
        // just as a different id does.
        EXPECT_EQ(CadrelSymbols::scalarToID().at(scalar), id);
    }
}

TEST(CadrelSymbolsTest, VariantsAndConstants) {
    EXPECT_EQ(CadrelVariant::fromRawValue("micro"), CadrelVariant(CadrelVariant::micro));
    EXPECT_EQ(CadrelVariant::fromRawValue("nano"), CadrelVariant(CadrelVariant::nano));
    EXPECT_EQ(CadrelVariant::fromRawValue("Micro"), std::nullopt);
    EXPECT_EQ(CadrelVariant::fromRawValue(""), std::nullopt);
    // ASSERT stops the test on a wrong count, before the next line indexes the list.
    ASSERT_EQ(CadrelVariant::allCases().size(), 2u);
    EXPECT_EQ(CadrelVariant::allCases()[0], CadrelVariant::micro);
    EXPECT_EQ(CadrelVariant(CadrelVariant::nano).subdirectory(), "nano");
    EXPECT_EQ(CadrelVariant(CadrelVariant::micro).repo(), Repo::cadrelMicro);
    EXPECT_EQ(CadrelVariant(CadrelVariant::nano).repo(), Repo::cadrelNano);
    EXPECT_EQ(CadrelConstants::interChannels(CadrelVariant::micro), 192);
    EXPECT_EQ(CadrelConstants::interChannels(CadrelVariant::nano), 128);

    // The limit is the largest n with 2n + 1 ids within encoderTokens, capped by the preferred
    // count and never below 0. For 512 tokens that is 255, since 2 × 255 + 1 = 511 fits and 256
    // phonemes would need 513; a preferred 240 stays 240.
    const struct {
        int encoderTokens, preferred, limit;
    } limits[] = {{2, 100, 0},  {11, 100, 5}, {512, 240, 240}, {512, 0, 0},
                  {512, -3, 0}, {3, 100, 1},  {512, 400, 255}};
    for (const auto& c : limits)
        EXPECT_EQ(CadrelConstants::phonemeLimit(c.encoderTokens, c.preferred), c.limit)
            << c.encoderTokens << " " << c.preferred;
    // A whole chunk of phonemes fits the encoder once interspersed.
    EXPECT_LE(2 * CadrelConstants::maxPhonemeChunkChars + 1, CadrelConstants::encoderTokens);
    // The synthesizer holds the same 120 in a static_assert, so a new fade time or sample rate has
    // to change both places.
    EXPECT_EQ(CadrelConstants::edgeFadeMs * CadrelConstants::sampleRate / 1000, 120);
}

TEST(CadrelSymbolsTest, EveryErrorHasItsFixedDescription) {
    using K = CadrelError::Kind;
    // Descriptions are compared whole, so any rewording must be repeated here. The overflow row
    // uses 2049, the first total that synthesize rejects.
    const struct {
        CadrelError error;
        K kind;
        std::string description;
    } cases[] = {
        {CadrelError::downloadFailed("HTTP 404"), K::downloadFailed,
         "Cadrel model download failed: HTTP 404"},
        {CadrelError::modelFileNotFound("encoder.mlmodelc"), K::modelFileNotFound,
         "Cadrel model file not found: encoder.mlmodelc"},
        {CadrelError::corruptedModel("synthesizer_f256.mlmodelc", "bad program"), K::corruptedModel,
         "Cadrel model synthesizer_f256.mlmodelc failed to load: bad program"},
        {CadrelError::phonemizationFailed("x"), K::phonemizationFailed, "Cadrel phonemization failed: x"},
        {CadrelError::inputProcessingFailed("no speakable phonemes in input"), K::inputProcessingFailed,
         "Cadrel input processing failed: no speakable phonemes in input"},
        {CadrelError::durationOverflow(2049, 2048), K::durationOverflow,
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {CadrelError::predictionFailed("missing output 'logw'"), K::predictionFailed,
         "Cadrel CoreML prediction failed: missing output 'logw'"},
        {CadrelError::notInitialized(), K::notInitialized,
         "Cadrel backend is not initialized; call initialize() first."},
    };
    std::set<K> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        kinds.insert(c.kind);
    }
    // Eight rows giving eight distinct kinds means no two factories share one; a row for a new
    // kind raises this count.
    EXPECT_EQ(kinds.size(), 8u);
    // Frame counts are read back as numbers, and the two differ so that swapped accessors would
    // show.
    const auto overflow = CadrelError::durationOverflow(1234567, 2048);
    EXPECT_EQ(overflow.frames(), 1234567);
    EXPECT_EQ(overflow.maxFrames(), 2048);
    EXPECT_EQ(CadrelError::corruptedModel("a", "b").underlying(), "b");
}

}  // namespace
}  // namespace aurelon
