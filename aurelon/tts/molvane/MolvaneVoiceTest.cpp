/*
 * Pins the Molvane voice, language, version and variant types to literal tables, so that a change
 * of order, spelling or mapping fails here. The first test walks a voice table and a repository
 * table row by row, going from value to raw text and back, and between the two compares the voice
 * list of each version. The second feeds near misses to the same parsers and expects no value. The
 * tests share no state, so either can run alone.
 */
#include "aurelon/tts/molvane/MolvaneVoice.h"

#include <gtest/gtest.h>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {
namespace {

using Voices = std::vector<MolvaneVoice>;

TEST(MolvaneVoiceTest, VoicesVersionsVariantsAndLanguagesFollowTheirTables) {
    // One row holds everything expected of a voice. The row's position counts too: it must equal
    // both the voice's place in allCases() and its index(), so a new voice needs its row at the
    // matching place.
    struct Case {
        MolvaneVoice voice;
        std::string_view rawValue;
        MolvaneLanguage language;
        std::string_view languageCode;
        bool isEnglish;
        bool isBritish;
    };
    const Case cases[] = {
        {MolvaneVoice::afHeart, "af_heart", MolvaneLanguage::americanEnglish, "en-us", true, false},
        {MolvaneVoice::bfIsabella, "bf_isabella", MolvaneLanguage::britishEnglish, "en-gb", true, true},
        {MolvaneVoice::amPuck, "am_puck", MolvaneLanguage::americanEnglish, "en-us", true, false},
        {MolvaneVoice::bmFable, "bm_fable", MolvaneLanguage::britishEnglish, "en-gb", true, true},
        {MolvaneVoice::hfAlpha, "hf_alpha", MolvaneLanguage::hindi, "hi", false, false},
        {MolvaneVoice::hmOmega, "hm_omega", MolvaneLanguage::hindi, "hi", false, false},
        {MolvaneVoice::ffSiwis, "ff_siwis", MolvaneLanguage::french, "fr", false, false},
        {MolvaneVoice::emAlex, "em_alex", MolvaneLanguage::spanish, "es", false, false},
    };
    // A fatal assertion, because the loop indexes allCases() by table position and would read past
    // its end if the list were shorter.
    ASSERT_EQ(MolvaneVoice::allCases().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The expectations below carry on after a failure, so the trace is what tells which voice
        // a message belongs to.
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(MolvaneVoice::allCases()[i], c.voice);
        EXPECT_EQ(c.voice.index(), static_cast<int>(i));
        EXPECT_EQ(c.voice.rawValue(), c.rawValue);
        EXPECT_EQ(MolvaneVoice::fromRawValue(c.rawValue), c.voice);
        EXPECT_EQ(c.voice.language(), c.language);
        EXPECT_EQ(c.voice.language().rawValue(), c.languageCode);
        EXPECT_EQ(MolvaneLanguage::fromRawValue(c.languageCode), c.language);
        EXPECT_EQ(c.voice.language().isEnglish(), c.isEnglish);
        EXPECT_EQ(c.voice.isBritish(), c.isBritish);
    }
    // The order is compared as well as the content; it is the order in which the languages first
    // appear in the voice table.
    EXPECT_EQ(MolvaneLanguage::allCases(),
              (std::vector<MolvaneLanguage>{MolvaneLanguage::americanEnglish, MolvaneLanguage::britishEnglish,
                                            MolvaneLanguage::hindi, MolvaneLanguage::french,
                                            MolvaneLanguage::spanish}));

    using V = MolvaneVoice;
    EXPECT_EQ(MolvaneVersion(MolvaneVersion::v10).voices(), Voices{V::afHeart});
    // Vectors compare element by element, so the voices must come in table order. Version 1.0 has
    // the first row, 1.2 the first four and 1.3 all eight.
    EXPECT_EQ(MolvaneVersion(MolvaneVersion::v12).voices(),
              (Voices{V::afHeart, V::bfIsabella, V::amPuck, V::bmFable}));
    EXPECT_EQ(MolvaneVersion(MolvaneVersion::v13).voices(), MolvaneVoice::allCases());
    EXPECT_EQ(MolvaneVersion::allCases(),
              (std::vector<MolvaneVersion>{MolvaneVersion::v10, MolvaneVersion::v12, MolvaneVersion::v13}));
    EXPECT_EQ(MolvaneVersion::fromRawValue("1.2"), MolvaneVersion(MolvaneVersion::v12));
    EXPECT_EQ(MolvaneVersion(MolvaneVersion::v13).rawValue(), "1.3");

    struct RepoCase {
        MolvaneVariant variant;
        std::string_view rawValue;
        Repo v10, v12, v13;
    };
    const RepoCase repos[] = {
        {MolvaneVariant::int8, "int8", Repo::molvaneInt8, Repo::molvaneV12Int8, Repo::molvaneV13Int8},
        {MolvaneVariant::fp32, "fp32", Repo::molvaneFp32, Repo::molvaneV12Fp32, Repo::molvaneV13Fp32},
    };
    // Fatal for the same reason as the voice count: the loop below indexes allCases() with the
    // table's positions.
    ASSERT_EQ(MolvaneVariant::allCases().size(), std::size(repos));
    for (std::size_t i = 0; i < std::size(repos); ++i) {
        const RepoCase& c = repos[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(MolvaneVariant::allCases()[i], c.variant);
        EXPECT_EQ(MolvaneVariant::fromRawValue(c.rawValue), c.variant);
        EXPECT_EQ(c.variant.rawValue(), c.rawValue);
        EXPECT_EQ(c.variant.subdirectory(), c.rawValue);
        // The plain repository is the 1.0 one whatever version is meant.
        EXPECT_EQ(c.variant.repo(), c.v10);
        EXPECT_EQ(c.variant.repo(MolvaneVersion::v10), c.v10);
        EXPECT_EQ(c.variant.repo(MolvaneVersion::v12), c.v12);
        EXPECT_EQ(c.variant.repo(MolvaneVersion::v13), c.v13);
    }
}

// Parsing neither trims, folds case nor accepts prefixes: "1.3 " fails for its trailing space,
// "FP32" for its case and "en" for its missing region. "afHeart" is the enumerator's spelling, not
// the raw value "af_heart".
TEST(MolvaneVoiceTest, RawValuesMatchOnlyExactly) {
    for (const char* text : {"13", "1.3 ", "v13", "", "1"})
        EXPECT_EQ(MolvaneVersion::fromRawValue(text), std::nullopt);
    for (const char* text : {"FP32", "int4", "fp32/"})
        EXPECT_EQ(MolvaneVariant::fromRawValue(text), std::nullopt);
    for (const char* text : {"EN-US", "en_us", "en", "hi "})
        EXPECT_EQ(MolvaneLanguage::fromRawValue(text), std::nullopt);
    for (const char* text : {"Af_heart", "afHeart", "af-heart"})
        EXPECT_EQ(MolvaneVoice::fromRawValue(text), std::nullopt);
}

}  // namespace
}  // namespace aurelon
