/*
 * Pins down the Canary task prompts, the language and precision codes, and the pause preset by
 * comparing them with literal values. Accepted and refused inputs are tested separately, and
 * refusals are checked down to the message text, which makes that text part of the contract. The
 * loop over all languages also guards the row order that the table lookups depend on.
 */
#include "aurelon/asr/canary/CanaryConfig.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/vad/VadTypes.h"

namespace aurelon {
namespace {

using P = std::vector<std::int32_t>;
using L = CanaryLanguage;

TEST(CanaryConfigTest, PromptsNameTheTaskAndItsLanguages) {
    struct Case {
        L source, target;
        bool pnc;
        P prompt;
    };
    const Case cases[] = {
        {L::english, L::english, true, {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}},
        {L::german, L::german, false, {16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}},
        {L::german, L::english, true, {16053, 7, 4, 16, 78, 64, 5, 9, 11, 13}},
        {L::english, L::ukrainian, true, {16053, 7, 4, 16, 64, 192, 5, 9, 11, 13}},
        {L::maltese, L::maltese, true, {16053, 7, 4, 16, 127, 127, 5, 9, 11, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.source) + std::string(" ") + rawValue(c.target));
        EXPECT_EQ(CanaryConfig::makePrompt(c.source, c.target, c.pnc), c.prompt);
        // Runs on the expected prompt, not on the result of makePrompt, so a mistake in one
        // function cannot hide a mistake in the other.
        EXPECT_EQ(CanaryConfig::isTranslation(c.prompt), c.source != c.target);
    }
    EXPECT_EQ(P(CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()),
              CanaryConfig::makePrompt(L::english, L::english, true));
    // Too short to say what it translates.
    EXPECT_FALSE(CanaryConfig::isTranslation({16053, 7, 4, 16, 78}));
}

TEST(CanaryConfigTest, PairsWithoutEnglishAreRefusedByName) {
    struct Case {
        L source, target;
        bool pnc;
        const char* message;
    };
    // The literals are split after \x92 because a hex escape takes in every hex digit that
    // follows: the "f" of "fr" would otherwise become part of the arrow's last byte.
    const Case cases[] = {
        {L::german, L::french, true,
         "ASR processing failed: canary-1b-v2 only supports translation to or from English; de\xE2\x86\x92"
         "fr is not a trained task"},
        {L::maltese, L::polish, false,
         "ASR processing failed: canary-1b-v2 only supports translation to or from English; mt\xE2\x86\x92"
         "pl is not a trained task"},
    };
    for (const auto& c : cases) {
        try {
            CanaryConfig::makePrompt(c.source, c.target, c.pnc);
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining pairs are still tried.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CanaryConfigTest, LanguagesAndPrecisionsParseTheirExactCodes) {
    EXPECT_EQ(canaryLanguage("uk"), L::ukrainian);
    EXPECT_EQ(canaryLanguage("en"), L::english);
    // Near misses: other case, a three-letter code, nothing at all and a trailing space. Matching
    // neither trims nor folds case.
    for (const char* text : {"EN", "eng", "Uk", "", "en "})
        EXPECT_EQ(canaryLanguage(text), std::nullopt) << text;
    EXPECT_EQ(canaryPrecision("int8"), CanaryPrecision::int8);
    for (const char* text : {"Int8", "INT4", "fp32", ""})
        EXPECT_EQ(canaryPrecision(text), std::nullopt) << text;

    // Every code reads back as its language, in the listed order with the listed tokens.
    const auto& all = allCanaryLanguages();
    ASSERT_EQ(all.size(), 25u);
    EXPECT_EQ(all.front(), L::bulgarian);
    EXPECT_EQ(all.back(), L::ukrainian);
    std::int32_t previous = 0;
    for (const auto language : all) {
        // Fails when a table row is out of enumeration order: the code is read by enumerator
        // number, while the search returns the language written in the row.
        EXPECT_EQ(canaryLanguage(rawValue(language)), language);
        // Strictly rising tokens also prove that no two languages share one. Starting from 0 lets
        // the first token, 46, pass.
        EXPECT_GT(tokenId(language), previous) << rawValue(language);
        previous = tokenId(language);
    }
    EXPECT_EQ(tokenId(L::bulgarian), 46);
    EXPECT_EQ(tokenId(L::lithuanian), 120);
    EXPECT_EQ(tokenId(L::swedish), 175);
    // The parentheses around the expected array keep the macro from splitting it at its commas.
    EXPECT_EQ(allCanaryPrecisions(),
              (std::array<CanaryPrecision, 3>{CanaryPrecision::int4, CanaryPrecision::fp16,
                                              CanaryPrecision::int8}));
}

TEST(CanaryConfigTest, ThePausePresetKeepsTheDefaultsButTheCallersPauseAndNoLengthLimit) {
    for (const double pause : {0.0, 0.5, 2.25}) {
        const auto preset = CanaryConfig::vadSegmentation(pause);
        // Starts from the default settings, so this comparison fails as soon as the preset and the
        // defaults drift apart in a field other than the two set below.
        VadSegmentationConfig expected;
        expected.minSilenceDuration = pause;
        expected.maxSpeechDuration = std::numeric_limits<double>::infinity();
        EXPECT_EQ(preset, expected) << pause;
        EXPECT_NO_THROW(preset.validate());
    }
    for (const double pause : {-0.1, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        try {
            CanaryConfig::vadSegmentation(pause);
            ADD_FAILURE() << "no error for " << pause;
        } catch (const std::invalid_argument& e) {
            // Looks for the field's name alone, which leaves the rest of the wording free to
            // change.
            EXPECT_NE(std::string(e.what()).find("VadSegmentationConfig.minSilenceDuration"),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace aurelon
