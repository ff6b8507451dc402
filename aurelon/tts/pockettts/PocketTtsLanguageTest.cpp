/*
 * Pins the properties of each language pack, the exact matching of pack names, and the raw values
 * of the model placements. One table holds the expected values for every pack and is walked in
 * step with the list of packs, so it checks the order of that list too. The other tests feed near
 * misses to the parsers and expect no value.
 */
#include "aurelon/tts/pockettts/PocketTtsLanguage.h"

#include <gtest/gtest.h>

#include <set>

#include "aurelon/shared/download/FamilyTypes.h"

namespace aurelon {
namespace {

TEST(PocketTtsLanguageTest, EveryPackHasItsFolderLayersAndTemperature) {
    struct Case {
        PocketTtsLanguage language;
        const char* raw;
        const char* folder;
        int layers;
        float temperature;
        bool english;
    };
    const Case cases[] = {
        {PocketTtsLanguage::english, "english", "v2.1/english_2026-10", 6, 0.3f, true},
        {PocketTtsLanguage::english2026Apr, "english_2026-04", "v2.1/english", 6, 0.7f, true},
        {PocketTtsLanguage::french24L, "french_24l", "v2.1/french_24l", 24, 0.7f, false},
        {PocketTtsLanguage::german, "german", "v2.1/german", 6, 0.7f, false},
        {PocketTtsLanguage::german24L, "german_24l", "v2.1/german_24l", 24, 0.7f, false},
        {PocketTtsLanguage::italian, "italian", "v2.1/italian", 6, 0.7f, false},
        {PocketTtsLanguage::italian24L, "italian_24l", "v2.1/italian_24l", 24, 0.7f, false},
        {PocketTtsLanguage::portuguese, "portuguese", "v2.1/portuguese", 6, 0.7f, false},
        {PocketTtsLanguage::portuguese24L, "portuguese_24l", "v2.1/portuguese_24l", 24, 0.7f, false},
        {PocketTtsLanguage::spanish, "spanish", "v2.1/spanish", 6, 0.7f, false},
        {PocketTtsLanguage::spanish24L, "spanish_24l", "v2.1/spanish_24l", 24, 0.7f, false},
    };
    // An assertion rather than an expectation: it ends the test on a length mismatch, before the
    // loop indexes the list with positions from the table.
    ASSERT_EQ(allPocketTtsLanguages().size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allPocketTtsLanguages()[k], c.language);
        // Both sides are C strings, so the contents are compared, not the pointers.
        EXPECT_STREQ(rawValue(c.language), c.raw);
        EXPECT_EQ(pocketTtsLanguage(c.raw), c.language);
        EXPECT_EQ(repoSubdirectory(c.language), c.folder);
        EXPECT_EQ(transformerLayers(c.language), c.layers);
        // Exact float comparison works here because both sides come from the same literals, 0.3f
        // and 0.7f.
        EXPECT_EQ(defaultTemperature(c.language), c.temperature);
        EXPECT_EQ(isEnglish(c.language), c.english);
    }
}

TEST(PocketTtsLanguageTest, OnlyExactRawValuesNameAPack) {
    // Near misses: a folder name that is no raw value, wrong case, a full folder path, and a
    // trailing space that is not trimmed.
    for (const char* raw : {"english_2026-10", "English", "FRENCH_24L", "", "v2.1/english", "german "}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(pocketTtsLanguage(raw), std::nullopt);
    }
}

TEST(PocketTtsLanguageTest, PlacementsReadOnlyTheirRawValues) {
    EXPECT_EQ(pocketTtsModelPlacement("gpu"), PocketTtsModelPlacement::gpu);
    EXPECT_EQ(pocketTtsModelPlacement("ane"), PocketTtsModelPlacement::ane);
    EXPECT_EQ(pocketTtsModelPlacement("ane-state"), PocketTtsModelPlacement::aneState);
    // The enumerator's spelling "aneState" is refused too; only the hyphenated "ane-state" names
    // that placement.
    for (const char* raw : {"aneState", "GPU", "ane_state", ""}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(pocketTtsModelPlacement(raw), std::nullopt);
    }
    EXPECT_STREQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
}

}  // namespace
}  // namespace aurelon
