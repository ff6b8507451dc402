/*
 * Pins the numbers and names that the rest of the recogniser builds on: the geometry presets with
 * their derived sizes, the configurations refused at construction, and the families, languages and
 * precisions that decide file names, blank ids and prompt ids. Most tests are tables of literal
 * values walked in a loop, so a changed constant shows up as a failing row. The literals are
 * written out and not computed from the code under test. Each test stands alone, and no model is
 * loaded.
 */
#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {
namespace {

using Family = UnifiedModelFamily;
using Language = NemotronUnifiedLanguage;

// The expected sizes follow from 1280 samples a frame. For 70_7_1 the window is 78 x 1280 =
// 99,840, and the latency counts only chunk and look-ahead: 8 x 80 ms = 640 ms.
TEST(UnifiedConfigTest, CatalogueGeometries) {
    struct Case {
        UnifiedConfig config;
        std::int64_t window, chunk, right, latency;
        const char* suffix;
    };
    const Case cases[] = {
        {UnifiedConfig::parakeetUnified320ms(), 94'720, 2'560, 2'560, 320, "70_2_2"},
        {UnifiedConfig::parakeetUnified640ms(), 99'840, 8'960, 1'280, 640, "70_7_1"},
        {UnifiedConfig::parakeetUnified1120ms(), 107'520, 8'960, 8'960, 1120, "70_7_7"},
        {UnifiedConfig::parakeetUnified2080ms(), 122'880, 16'640, 16'640, 2080, "70_13_13"},
        {UnifiedConfig::parakeetUnifiedOffline15s(), 122'880, 16'640, 16'640, 2080, "70_13_13"},
    };
    for (const auto& c : cases) {
        // The last two rows share a suffix, so a failure in either shows the same trace.
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(c.config.windowSamples(), c.window);
        EXPECT_EQ(c.config.chunkSamples(), c.chunk);
        EXPECT_EQ(c.config.rightSamples(), c.right);
        EXPECT_EQ(c.config.latencyMs(), c.latency);
        EXPECT_EQ(c.config.contextSuffix(), c.suffix);
        EXPECT_EQ(c.config.family(), Family::parakeetEnglish());
        EXPECT_EQ(c.config.sampleRate(), 16000);
        EXPECT_EQ(c.config.frameSamples(), 1280);
        EXPECT_EQ(c.config.melFeatures(), 128);
        EXPECT_EQ(c.config.decoderLayers(), 2);
        EXPECT_EQ(c.config.decoderHidden(), 640);
        EXPECT_EQ(c.config.blankIdx(), 1024);
        EXPECT_EQ(c.config.maxSymbolsPerFrame(), 10);
        EXPECT_TRUE(c.config.seamTimingRealignment());
    }
}

// A given blank id wins over the family's, even when it is another family's usual value, as in the
// last row.
TEST(UnifiedConfigTest, BlankComesFromTheFamilyUnlessGiven) {
    struct Case {
        Family family;
        std::optional<std::int64_t> blank;
        std::int64_t expected;
    };
    const Case cases[] = {
        {Family::parakeetEnglish(), std::nullopt, 1024},
        {Family::nemotronMultilingual(Language::de), std::nullopt, 4095},
        {Family::nemotronMultilingual(Language::auto_), std::nullopt, 4095},
        {Family::parakeetEnglish(), 7, 7},
        {Family::nemotronMultilingual(Language::fr), 1024, 1024},
    };
    for (const auto& c : cases) {
        const UnifiedConfig config(70, 2, 2, 16000, 1280, 128, 2, 640, c.blank, 10, false, c.family);
        EXPECT_EQ(config.blankIdx(), c.expected);
    }
}

// One frame of 1000 samples at 3000 Hz lasts 333.3 ms, and the integer division drops the rest.
// The multiplication by 1000 comes before the division; the other way round, 1000 / 3000 would
// give 0.
TEST(UnifiedConfigTest, LatencyTruncates) {
    const UnifiedConfig config(0, 1, 0, 3000, 1000, 128, 1, 1, std::nullopt, 1, false,
                               Family::parakeetEnglish());
    EXPECT_EQ(config.latencyMs(), 333);
    EXPECT_EQ(config.windowSamples(), 1000);
    EXPECT_EQ(config.contextSuffix(), "0_1_0");
}

// The constructor stops at the first rule broken, so each row breaks the named rule while passing
// those checked before it.
TEST(UnifiedConfigTest, RefusesConfigurationsThatCannotRun) {
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t left, chunk, right, rate, frame, mels, layers, hidden;
        const char* field;
    };
    // The last three rows reach the overflow checks one at a time. A chunk of huge / 1000 still
    // fits in the sum but not after the factor 1280; huge / 500 with one-sample frames fits as a
    // window but not after the factor 1000.
    const Case cases[] = {
        {70, 0, 2, 16000, 1280, 128, 2, 640, "chunkFrames"},
        {70, -1, 2, 16000, 1280, 128, 2, 640, "chunkFrames"},
        {-1, 2, 2, 16000, 1280, 128, 2, 640, "leftFrames"},
        {70, 2, -2, 16000, 1280, 128, 2, 640, "rightFrames"},
        {70, 2, 2, 0, 1280, 128, 2, 640, "sampleRate"},
        {70, 2, 2, 16000, 0, 128, 2, 640, "frameSamples"},
        {70, 2, 2, 16000, -1280, 128, 2, 640, "frameSamples"},
        {70, 2, 2, 16000, 1280, 0, 2, 640, "melFeatures"},
        {70, 2, 2, 16000, 1280, 128, 0, 640, "decoderLayers"},
        {70, 2, 2, 16000, 1280, 128, 2, 0, "decoderHidden"},
        {huge, 2, 2, 16000, 1280, 128, 2, 640, "leftFrames + chunkFrames + rightFrames"},
        {70, huge / 1000, 2, 16000, 1280, 128, 2, 640, "windowSamples"},
        {0, huge / 500, 0, 16000, 1, 128, 2, 640, "latency in milliseconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        try {
            UnifiedConfig(c.left, c.chunk, c.right, c.rate, c.frame, c.mels, c.layers, c.hidden, std::nullopt,
                          10, true, Family::parakeetEnglish());
            // Does not end the test, so the rows after it still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            // Searching backwards from position 0 can match only at the start, so the result is 0
            // exactly when the message opens with the expected field.
            EXPECT_EQ(
                std::string(error.what()).rfind(std::string("Invalid unified configuration: ") + c.field, 0),
                0u)
                << error.what();
        }
    }
    // The edges that still run: no left or right context, no symbols per frame.
    EXPECT_NO_THROW(UnifiedConfig(0, 1, 0, 1, 1, 1, 1, 1, std::nullopt, 0, false, Family::parakeetEnglish()));
}

// Checks the names the family builds, then compares them with the model registry, because a file
// listed under one name and opened under another would not be found.
TEST(UnifiedModelFamilyTest, FileNamesFollowFamilyGeometryAndPrecision) {
    using P = UnifiedEncoderPrecision;
    const auto parakeet = Family::parakeetEnglish();
    const auto german = Family::nemotronMultilingual(Language::de);
    struct Case {
        std::string actual, expected;
    };
    // Precision shows only in encoder names: int8 adds a suffix and fp16 adds none. The geometry
    // shows only in streaming encoder names. The vocabulary and metadata names carry no family at
    // all, and the language appears only in the display name.
    const Case cases[] = {
        {parakeet.streamingEncoderFile(P::int8, "70_2_2"),
         "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc"},
        {parakeet.streamingEncoderFile(P::fp16, UnifiedConfig::parakeetUnified640ms().contextSuffix()),
         "parakeet_unified_encoder_streaming_70_7_1.mlmodelc"},
        {german.streamingEncoderFile(P::int8, "70_13_13"),
         "nemotron_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
        {german.offlineEncoderFile(P::int8), "nemotron_unified_encoder_int8.mlmodelc"},
        {german.offlineEncoderFile(P::fp16), "nemotron_unified_encoder.mlmodelc"},
        {parakeet.offlineEncoderFile(P::int8), "parakeet_unified_encoder_int8.mlmodelc"},
        {parakeet.decoderFile(), "parakeet_unified_decoder.mlmodelc"},
        {german.decoderFile(), "nemotron_unified_decoder.mlmodelc"},
        {parakeet.jointDecisionFile(), "parakeet_unified_joint_decision_single_step.mlmodelc"},
        {german.jointDecisionFile(), "nemotron_unified_joint_decision_single_step.mlmodelc"},
        {german.vocab(), "vocab.json"},
        {parakeet.metadata(), "metadata.json"},
        {parakeet.displayName(), "Parakeet Unified 0.6B"},
        {german.displayName(), "Nemotron Unified ASR 0.6B (de)"},
        {Family::nemotronMultilingual(Language::auto_).displayName(), "Nemotron Unified ASR 0.6B (auto)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(parakeet.repo(), Repo::parakeetUnified);
    EXPECT_EQ(german.repo(), Repo::nemotronUnified);
    EXPECT_EQ(parakeet.blankIdx(), 1024);
    EXPECT_EQ(german.blankIdx(), 4095);
    // English Parakeet has no prompt, and the value is absent, not 0: 0 is a real prompt id, the
    // one for English in the language table below.
    EXPECT_EQ(parakeet.promptId(), std::nullopt);
    EXPECT_EQ(german.promptId(), 9);

    // The registry names the same files.
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(P::int8, "70_2_2"),
              parakeet.streamingEncoderFile(P::int8, "70_2_2"));
    // The offline variant asks for the int8 encoder beside the four files that do not depend on
    // precision.
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::nemotronUnified, std::string("offline")),
              (ModelNameSet{"nemotron_unified_decoder.mlmodelc",
                            "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                            "metadata.json", "nemotron_unified_encoder_int8.mlmodelc"}));
    // For this variant the registry lists just those four files and no encoder.
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::parakeetUnified, std::string("fp16")),
              (ModelNameSet{"parakeet_unified_decoder.mlmodelc",
                            "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                            "metadata.json"}));
}

// The language takes part in equality only when the family is Nemotron, since Parakeet has no use
// for it.
TEST(UnifiedModelFamilyTest, EqualityComparesTheLanguageOfNemotronOnly) {
    EXPECT_EQ(Family::parakeetEnglish(), Family::parakeetEnglish());
    EXPECT_EQ(Family::nemotronMultilingual(Language::de), Family::nemotronMultilingual(Language::de));
    EXPECT_NE(Family::nemotronMultilingual(Language::de), Family::nemotronMultilingual(Language::fr));
    EXPECT_NE(Family::parakeetEnglish(), Family::nemotronMultilingual(Language::auto_));
    // A Parakeet family built field by field with some language is still Parakeet.
    EXPECT_EQ((Family{Family::Kind::parakeetEnglish, Language::uk}), Family::parakeetEnglish());
    // Different languages share the repository and the files.
    EXPECT_EQ(Family::nemotronMultilingual(Language::de).repo(),
              Family::nemotronMultilingual(Language::fr).repo());
    // Only the prompt id and the display name change with the language, so one downloaded set
    // serves them all.
    EXPECT_EQ(Family::nemotronMultilingual(Language::de).decoderFile(),
              Family::nemotronMultilingual(Language::fr).decoderFile());
}

// The prompt ids follow no order that could be derived from the codes, so each one is written out.
// The position in the table matters too, as it is compared with the order of the full list.
TEST(NemotronUnifiedLanguageTest, RawValuesAndPromptIdsInDeclarationOrder) {
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"auto", 127}, {"bg", 30}, {"cs", 22},  {"da", 25}, {"de", 9},  {"el", 21}, {"en", 0},
        {"es", 3},     {"et", 60}, {"fi", 26},  {"fr", 8},  {"hr", 29}, {"hu", 23}, {"it", 15},
        {"lt", 31},    {"lv", 61}, {"mt", 102}, {"nl", 16}, {"pl", 17}, {"pt", 13}, {"ro", 20},
        {"ru", 11},    {"sk", 28}, {"sl", 62},  {"sv", 24}, {"uk", 19}};
    const auto& all = allNemotronUnifiedLanguages();
    // Stops on a different length, because the loop uses one index for both lists. A newly added
    // language therefore needs a row here as well.
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(rawValue(all[i]), expected[i].first);
        EXPECT_EQ(promptId(all[i]), expected[i].second);
        // Parsing the code must lead back to the same language, so the two directions cannot drift
        // apart.
        EXPECT_EQ(nemotronUnifiedLanguage(expected[i].first), all[i]);
        EXPECT_EQ(Family::nemotronMultilingual(all[i]).promptId(), expected[i].second);
    }
    EXPECT_EQ(all.front(), Language::auto_);
    // Parsing is exact: another case, a trailing space or an empty string gives no value, and
    // nothing falls back to auto.
    for (const char* unknown : {"xx", "EN", "DE", "", "auto ", "Auto"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(nemotronUnifiedLanguage(unknown), std::nullopt);
    }
}

// The text forms are checked in both directions. As with languages, the match is exact, so "FP16"
// is refused although "fp16" is known.
TEST(UnifiedEncoderPrecisionTest, RawValues) {
    // The order of the list is part of the check, with int8 first.
    EXPECT_EQ(
        allUnifiedEncoderPrecisions(),
        (std::vector<UnifiedEncoderPrecision>{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}));
    EXPECT_STREQ(rawValue(UnifiedEncoderPrecision::int8), "int8");
    EXPECT_STREQ(rawValue(UnifiedEncoderPrecision::fp16), "fp16");
    EXPECT_EQ(unifiedEncoderPrecision("fp16"), UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(unifiedEncoderPrecision("int8"), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(unifiedEncoderPrecision("FP16"), std::nullopt);
    EXPECT_EQ(unifiedEncoderPrecision("int4"), std::nullopt);
}

}  // namespace
}  // namespace aurelon
