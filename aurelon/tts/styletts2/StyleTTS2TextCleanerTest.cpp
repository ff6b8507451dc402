#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Ids = std::vector<std::int32_t>;
using C = StyleTTS2TextCleaner;

TEST(StyleTTS2TextCleanerTest, TableHas178SymbolsAnd177Keys) {
    EXPECT_EQ(C::vocabularySize(), 178u);
    EXPECT_EQ(C::symbols().size(), 178u);
    EXPECT_EQ(C::dictionary().size(), 177u);
    EXPECT_EQ(C::padSymbol(), "$");
    EXPECT_EQ(C::punctuation().size(), 28u);  // bytes of UTF-8
    EXPECT_EQ(C::letters().size(), 52u);
    EXPECT_EQ(C::ipaLetters().size(), 223u);
    EXPECT_EQ(C::punctuation(), ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ");
    // The apostrophe sits at 174 and 176; the dictionary keeps the later id.
    EXPECT_EQ(C::symbols()[174], U'\'');
    EXPECT_EQ(C::symbols()[176], U'\'');
    struct Entry {
        char32_t codePoint;
        std::int32_t id;
    };
    const Entry entries[] = {
        {U'$', 0},        {U';', 1},        {U'"', 11},   {U'\u201D', 15},  {U' ', 16},      {U'A', 17},
        {U'Z', 42},       {U'a', 43},       {U'e', 47},   {U'z', 68},       {U'\u0251', 69}, {U'\u02C8', 156},
        {U'\u02D0', 158}, {U'\u2198', 173}, {U'\'', 176}, {U'\u0329', 175}, {U'\u1D7B', 177}};
    for (const auto& e : entries) {
        EXPECT_EQ(C::dictionary().at(e.codePoint), e.id) << static_cast<std::uint32_t>(e.codePoint);
        EXPECT_EQ(C::symbols()[static_cast<std::size_t>(e.id)], e.codePoint);
    }
    for (const auto& [codePoint, id] : C::dictionary()) EXPECT_NE(id, 174);
}

TEST(StyleTTS2TextCleanerTest, EncodesCodePointByCodePoint) {
    struct Case {
        std::string text;
        bool pad;
        Ids ids;
    };
    const std::vector<Case> cases{
        {"", true, {0}},
        {"", false, {}},
        // Two words: the pad, the first word, 16 for the space, the second word.
        {"h\u0259\u02C8lo\u028A w\u025C\u02D0ld",
         true,
         {0, 50, 83, 156, 54, 57, 135, 16, 65, 87, 158, 54, 46}},
        // A combining tilde is not a symbol: the letter keeps its id, the mark goes.
        {"e\u0303", false, {47}},
        {"'\u0329", false, {176, 175}},
        {"'", false, {176}},
        {"\u1D7B", false, {177}},
        // Parentheses, digits, unknown letters and ill-formed UTF-8 are dropped without error.
        {"(1)x\xC3\xA9\xFF\xE2\x82", false, {66}},
        {"NASA.", false, {30, 17, 35, 17, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(C::encode(c.text, c.pad), c.ids) << c.text;
}

}  // namespace
}  // namespace aurelon
