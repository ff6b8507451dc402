/*
 * Runs the text processor against an artificial table in which each id reveals the scalar it came
 * from. The tests cover a complete encoding with its padding, the normalisation rules, the edges
 * of the table and of the window, and the inputs that must be refused.
 */
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "aurelon/tts/supertonic3/Supertonic3Error.h"

namespace aurelon {
namespace {

// Scalar k gets id k + 1000, so an id shows which scalar it read.
Supertonic3UnicodeProcessor processor(std::size_t size = 0x300) {
    // The default table ends at U+02FF, so combining accents, which start at U+0300, lie just past
    // it.
    std::vector<std::int64_t> table(size);
    std::iota(table.begin(), table.end(), 1000);
    return Supertonic3UnicodeProcessor(std::move(table));
}

TEST(Supertonic3UnicodeProcessorTest, HelloBecomesFifteenTaggedScalars) {
    const auto encoded = processor().encode({"Hello"}, {"en"});
    ASSERT_EQ(encoded.ids.size(), 1u);
    const std::string tagged = "<en>Hello.</en>";
    ASSERT_EQ(tagged.size(), 15u);
    for (std::size_t i = 0; i < 128; ++i) {
        // The 15 positions are 4 for the opening tag, 6 for "Hello." and 5 for the closing tag;
        // the remaining 113 are padding.
        EXPECT_EQ(encoded.ids[0][i], i < 15 ? 1000 + static_cast<unsigned char>(tagged[i]) : 0) << i;
        EXPECT_EQ(encoded.mask[0][i], i < 15 ? 1.0f : 0.0f) << i;
    }
}

TEST(Supertonic3UnicodeProcessorTest, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hi!", "<en>Hi!</en>"},
        {"Hi", "<en>Hi.</en>"},
        {"A @ B", "<en>A at B.</en>"},
        {"e.g., this", "<en>for example, this.</en>"},
        {"  a \u201Cquote\u201D  \n b ", "<en>a \"quote\" b.</en>"},
        {"one , two !", "<en>one, two!</en>"},
        {"x\u2014y [z] \u00A9", "<en>x-y z.</en>"},
        {"ok \U0001F600", "<en>ok.</en>"},
        {"caf\u00E9", "<en>cafe\u0301.</en>"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(input, "en"), expected) << input;
    // The accent is a scalar of its own after decomposition: 6 for the body and 9 for the tags. In
    // bytes the string would be 16 long.
    EXPECT_EQ(Supertonic3UnicodeProcessor::taggedScalarCount("caf\u00E9", "en"), 15u);
}

TEST(Supertonic3UnicodeProcessorTest, ScalarPastTheTableGetsMinusOne) {
    // A table of 0x80 entries covers ASCII only. Positions 0 to 3 hold "<en>", so the body starts
    // at 4.
    const auto encoded = processor(0x80).encode({"\u00E5"}, {"en"});  // a + U+030A after decomposition
    EXPECT_EQ(encoded.ids[0][4], 1000 + 'a');
    EXPECT_EQ(encoded.ids[0][5], -1);
    EXPECT_EQ(encoded.ids[0][6], 1000 + '.');
}

TEST(Supertonic3UnicodeProcessorTest, RefusesWhatItCannotEncode) {
    try {
        processor().encode({"Hello"}, {"EN"});
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::unsupportedLanguage);
        EXPECT_EQ(error.text(), "EN");
    }
    try {
        // The emoji, the heart and the backslash are all removed, and the spaces between them do
        // not count as content.
        processor().encode({"\U0001F600 \u2665 \\"}, {"en"});
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::emptyText);
    }
}

TEST(Supertonic3UnicodeProcessorTest, LongTextFillsTheWholeWindow) {
    // The tagged text has 4 + 201 + 5 = 210 scalars, so the last position still holds a letter and
    // the closing tag is gone.
    const auto encoded = processor().encode({std::string(200, 'a')}, {"en"});
    EXPECT_EQ(encoded.ids[0][127], 1000 + 'a');
    EXPECT_EQ(encoded.mask[0][127], 1.0f);
    EXPECT_EQ(Supertonic3UnicodeProcessor::mask({3, 300, -1}, 4),
              (std::vector<std::vector<float>>{{1, 1, 1, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}}));
}

}  // namespace
}  // namespace aurelon
