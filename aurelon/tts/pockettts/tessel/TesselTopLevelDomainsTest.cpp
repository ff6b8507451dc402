/*
 * Checks the set built from the embedded list of top-level domains, then the lookup of single
 * labels in it. The first test guards how the list was read: known names are present, and comment
 * lines and reserved names are not. The second sends labels through `contains`, which upper-cases
 * them before it looks.
 */
#include "aurelon/tts/pockettts/tessel/TesselTopLevelDomains.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::foundation::unicode::toCodePoints;

TEST(TesselTopLevelDomainsTest, HoldsTheRootZoneInUpperCase) {
    const auto& all = TesselTopLevelDomains::all();
    // The checked-in edition has 1,480 names, 161 of them internationalised.
    EXPECT_GT(all.size(), 1400u);
    const auto internationalised =
        std::count_if(all.begin(), all.end(), [](std::string_view name) { return name.starts_with("XN--"); });
    // Both bounds lie below the counts given above, so an edition that loses a few names still
    // passes.
    EXPECT_GT(internationalised, 130);
    for (const std::string_view name : all) {
        // A name with a lower-case letter or a leftover carriage return could never equal an
        // upper-cased label, so it would be in the set but out of reach.
        EXPECT_TRUE(!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        })) << name;
    }
    for (const std::string_view name : {"AAA", "AI", "APP", "CO", "COM", "DE", "DEV", "EDU", "GAME", "IO",
                                        "NET", "ORG", "UK", "XN--P1AI", "ZW"}) {
        EXPECT_TRUE(all.contains(name)) << name;
    }
    // Reserved and look-alike names are not domains; neither are the data file's comment lines.
    for (const std::string_view name : {"TEST", "EXAMPLE", "LOCAL", "JS", "GO", "INVALID", "LOCALHOST", ""}) {
        EXPECT_FALSE(all.contains(name)) << name;
    }
    EXPECT_FALSE(
        std::any_of(all.begin(), all.end(), [](std::string_view name) { return name.starts_with("#"); }));
}

struct LabelCase {
    std::string label;
    bool contained;
};

class TesselTopLevelDomainsContainsTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TesselTopLevelDomainsContainsTest, UpperCasesTheLabelFully) {
    EXPECT_EQ(TesselTopLevelDomains::contains(toCodePoints(GetParam().label)), GetParam().contained);
}

// Nothing is trimmed, so "com " fails on its space. The 100,000 letters are longer than the
// longest name and are refused before any upper-casing.
INSTANTIATE_TEST_SUITE_P(
    Labels, TesselTopLevelDomainsContainsTest,
    ::testing::Values(LabelCase{"com", true}, LabelCase{"Com", true}, LabelCase{"COM", true},
                      LabelCase{"xn--p1ai", true}, LabelCase{"world", true}, LabelCase{"co", true},
                      // "ı" upper-cases to "I": the label is "IO".
                      LabelCase{"\u0131o", true},
                      // The Cyrillic name itself is not in its ASCII form.
                      LabelCase{"\u0440\u0444", false}, LabelCase{"invalid", false}, LabelCase{"go", false},
                      LabelCase{"js", false}, LabelCase{"", false}, LabelCase{"c\u00F6m", false},
                      LabelCase{"com ", false}, LabelCase{std::string(100'000, 'a'), false}));

}  // namespace
}  // namespace aurelon
