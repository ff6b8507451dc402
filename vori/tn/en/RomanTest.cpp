/*
 * Checks Roman numeral reading at three levels: the functions that turn a bare numeral into a
 * value or nothing, the tagger that reads a numeral after a heading word or name, and the
 * rewriting of list markers inside running text. The tagger cases go through the shared table
 * helper, which expects no value where a case declines.
 */
#include "vori/tn/en/Roman.h"

#include "vori/tn/en/TaggerCases.h"

namespace vori::tn::en::roman {
namespace {

using ::testing::expectTagger;
using ::testing::kDeclines;

// Both functions take lower case and refuse "", but their ranges differ: strict_value gives
// nothing for "XL", while canonical_value reads up to 3999 here.
TEST(TnEnRoman, Validators) {
    EXPECT_EQ(strict_value("xxxix"), 39u);
    EXPECT_EQ(strict_value("iv"), 4u);
    EXPECT_EQ(strict_value("XL"), std::nullopt);
    EXPECT_EQ(strict_value(""), std::nullopt);
    EXPECT_EQ(strict_value("XXXX"), std::nullopt);
    EXPECT_EQ(canonical_value("MMMCMXCIX"), 3999u);
    EXPECT_EQ(canonical_value("mcmxciv"), 1994u);
    EXPECT_EQ(canonical_value("MMMM"), std::nullopt);
    EXPECT_EQ(canonical_value("IIII"), std::nullopt);
    EXPECT_EQ(canonical_value("IM"), std::nullopt);
    EXPECT_EQ(canonical_value("VX"), std::nullopt);
    EXPECT_EQ(canonical_value(""), std::nullopt);
}

// The word before the numeral picks the form: "Chapter XIV" gives the cardinal "fourteen", "Louis
// XIV" the ordinal "fourteenth". A mixed-case numeral ("Iv") or one standing alone declines.
TEST(TnEnRoman, HeadingsAndNames) {
    expectTagger(parse, {
                            {"Chapter XIV", "Chapter fourteen"},
                            {"part iv", "part four"},
                            {"SECTION MCMXCIV", "SECTION one thousand nine hundred ninety four"},
                            {"paragraph xl", kDeclines},
                            {"Article IIII", kDeclines},
                            {"Louis XIV", "Louis fourteenth"},
                            {"Henry VIII", "Henry eighth"},
                            {"Henry V", kDeclines},
                            {"McDonald III", kDeclines},
                            {"World War II", kDeclines},
                            {"Chapter Iv", kDeclines},
                            {"XIV", kDeclines},
                        });
}

// Text that holds no marker must come back unchanged. In the last case the malformed run stays,
// yet the marker on the next line is still rewritten.
TEST(TnEnRoman, SpellEnumerators) {
    EXPECT_EQ(spell_enumerators("(i) apples (ii) pears"), "(one) apples (two) pears");
    EXPECT_EQ(spell_enumerators("Steps: iv. Done"), "Steps: four. Done");
    EXPECT_EQ(spell_enumerators("IV. Methods\nV. Results"), "four. Methods\nfive. Results");
    EXPECT_EQ(spell_enumerators("f(x)"), "f(x)");
    EXPECT_EQ(spell_enumerators("choose (v) now"), "choose (v) now");
    EXPECT_EQ(spell_enumerators("see (IV) below"), "see (IV) below");
    EXPECT_EQ(spell_enumerators("the list ends with iv"), "the list ends with iv");
    EXPECT_EQ(spell_enumerators("viiiiiii. a\nii. b"), "viiiiiii. a\ntwo. b");
}

}  // namespace
}  // namespace vori::tn::en::roman
