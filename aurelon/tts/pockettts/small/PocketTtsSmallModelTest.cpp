/*
 * Checks the pack catalogue and its name lookups against tables written out by hand. The first
 * table fixes the list order, raw value, folder and default voice of each pack, and sends every
 * raw value back through both lookups. The second runs one set of names through the lenient and
 * the strict lookup side by side, so a name that only one of them accepts is checked on both
 * sides. The last test does the strict check for the two precisions.
 */
#include "aurelon/tts/pockettts/small/PocketTtsSmallModel.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Model = PocketTtsSmallModel;

TEST(PocketTtsSmallModelTest, CatalogueOfTheSevenPacks) {
    struct Case {
        Model model;
        const char* raw;
        const char* subdirectory;
        const char* voice;
    };
    // The rows stand in the order of allPocketTtsSmallModels(), because the loop compares the two
    // by index; a pack added there needs a row here at the same place.
    const Case cases[] = {
        {Model::english18m, "english_18m_2026-10", "v4/english_18m_2026-10", "alba"},
        {Model::english18mRefl, "english_18m_refl_2026-10", "v4/english_18m_refl_2026-10", "alba"},
        {Model::english7m, "english_7m_2026-10", "v4/english_7m_2026-10", "alba"},
        {Model::english7mRefl, "english_7m_refl_2026-10", "v4/english_7m_refl_2026-10", "alba"},
        {Model::english2m, "english_2m_2026-10", "v4/english_2m_2026-10", "alba"},
        {Model::english2mRefl, "english_2m_refl_2026-10", "v4/english_2m_refl_2026-10", "alba"},
        {Model::tessel31m, "tessel-31m-en", "tessel/tessel-31m-en", "default"},
    };
    // This has to be fatal: with a shorter list the loop below would index past its end.
    ASSERT_EQ(allPocketTtsSmallModels().size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allPocketTtsSmallModels()[k], c.model);
        EXPECT_STREQ(rawValue(c.model), c.raw);
        EXPECT_EQ(pocketTtsSmallModel(c.raw), c.model);
        EXPECT_EQ(pocketTtsSmallModelNamed(c.raw), c.model);
        EXPECT_EQ(repoSubdirectory(c.model), c.subdirectory);
        EXPECT_EQ(defaultVoice(c.model), c.voice);
    }
}

// The third column is nullopt in every row: no name here is an exact raw value, so even those the
// lenient lookup takes must get nothing from the strict one. "English_7m_Refl" is lower-cased and
// then read as the alias "english-7m-refl", while a full English raw value spelt with hyphens is
// refused, since "_" is read as "-" and not the other way round.
TEST(PocketTtsSmallModelTest, LenientNamesAndWhatTheyRefuse) {
    struct Case {
        const char* name;
        std::optional<Model> named;
        std::optional<Model> byRawValue;
    };
    const Case cases[] = {
        {"ENGLISH_18M_2026-10", Model::english18m, std::nullopt},
        {"English_7m_Refl", Model::english7mRefl, std::nullopt},
        {"2M", Model::english2m, std::nullopt},
        {"Tessel", Model::tessel31m, std::nullopt},
        {"tessel_31m_en", Model::tessel31m, std::nullopt},
        {"TESSEL31M", Model::tessel31m, std::nullopt},
        {"tessel-31m", Model::tessel31m, std::nullopt},
        {"English_18m", Model::english18m, std::nullopt},
        {"english-18m", Model::english18m, std::nullopt},
        {"18m_REFL", Model::english18mRefl, std::nullopt},
        {"7m", Model::english7m, std::nullopt},
        {"english_2m_refl", Model::english2mRefl, std::nullopt},
        {"english7m", std::nullopt, std::nullopt},
        {"18", std::nullopt, std::nullopt},
        {"18m ", std::nullopt, std::nullopt},
        {" 18m", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"english18m", std::nullopt, std::nullopt},
        {"english7mrefl", std::nullopt, std::nullopt},
        {"english-18m-2026-10", std::nullopt, std::nullopt},
        {"tessel_31m_en_", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pocketTtsSmallModelNamed(c.name), c.named);
        EXPECT_EQ(pocketTtsSmallModel(c.name), c.byRawValue);
    }
}

TEST(PocketTtsSmallModelTest, MimiPrecisionsByExactRawValueOnly) {
    // The vectors are compared element by element, so the order of the list is fixed here too.
    ASSERT_EQ(allPocketTtsSmallMimiPrecisions(),
              (std::vector{PocketTtsSmallMimiPrecision::fp32, PocketTtsSmallMimiPrecision::fp16Fused}));
    EXPECT_STREQ(rawValue(PocketTtsSmallMimiPrecision::fp32), "fp32");
    EXPECT_STREQ(rawValue(PocketTtsSmallMimiPrecision::fp16Fused), "fp16-fused");
    EXPECT_EQ(pocketTtsSmallMimiPrecision("fp32"), PocketTtsSmallMimiPrecision::fp32);
    EXPECT_EQ(pocketTtsSmallMimiPrecision("fp16-fused"), PocketTtsSmallMimiPrecision::fp16Fused);
    // These are near misses: the wrong separator, the wrong case, a name cut short and no name at
    // all.
    for (const char* refused : {"fp16_fused", "FP32", "Fp16-Fused", "fp16", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(pocketTtsSmallMimiPrecision(refused), std::nullopt);
    }
}

}  // namespace
}  // namespace aurelon
