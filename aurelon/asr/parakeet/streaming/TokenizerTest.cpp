/*
 * Exercises the tokenizer through vocabulary files that each test writes to its own temporary
 * folder. The tests follow the path of the data: from ids to text, from JSON keys to ids, and from
 * unusable files to the error they raise.
 */
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"

#include <gtest/gtest.h>

#include <system_error>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

// A separate copy of the marker bytes, as the tokenizer's own constant is not visible outside its
// source.
const std::string kMarker = "\xE2\x96\x81";

TEST(StreamingTokenizerTest, DecodesPiecesWithWordMarkersAsSpacedText) {
    testing::TemporaryDirectory folder("tokenizer");
    const auto path =
        folder.write("vocab.json", R"({"0": ")" + kMarker + R"(hello", "1": ")" + kMarker +
                                       R"(world", "2": "!", "3": "line\n", "4": "\ttab ", "5": ")" + kMarker +
                                       kMarker + R"(two"})");
    const Tokenizer tokenizer(path);
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // Id 99 is in no entry and must vanish without a trace. For {4, 0, 4} the joined text is tab,
    // "tab", two spaces, "hello", tab, "tab", space; only the outer tab and the outer space go.
    const Case cases[] = {
        {{0, 1, 2}, "hello world!"},
        {{2, 0}, "! hello"},
        {{99}, ""},
        {{0, 99, 1}, "hello world"},
        {{}, ""},
        {{0, 3}, "helloline\n"},  // only spaces and tabs are trimmed
        {{4, 0, 4}, "tab  hello\ttab"},
        {{0, 5}, "hello  two"},  // interior runs of spaces stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
    EXPECT_EQ(tokenizer.piece(0), kMarker + "hello");
    EXPECT_EQ(tokenizer.rawToken(2), "!");
    EXPECT_EQ(tokenizer.piece(99), std::nullopt);
    EXPECT_EQ(tokenizer.vocabulary().size(), 6u);
}

// Of the fifteen keys, eight are not whole numbers in range, and "007" and "+5" repeat a number
// already taken, which leaves five entries.
TEST(StreamingTokenizerTest, KeepsOnlyKeysThatAreWholeSigned64BitNumbers) {
    testing::TemporaryDirectory folder("tokenizer");
    const auto path =
        folder.write("vocab.json", R"({"+7": "plus", "-1": "minus", "a": "letter", "1a": "mixed",
        "": "empty", " 1": "spaced", "1 ": "trailing", "+": "sign", "+-2": "signs", "007": "zeros",
        "9223372036854775807": "max", "9223372036854775808": "over", "-9223372036854775808": "min",
        "5": "first", "+5": "second"})");
    const Tokenizer tokenizer(path);
    // "007" also names 7, which "+7" took first.
    const Tokenizer::Vocabulary expected{
        {7, "plus"}, {-1, "minus"}, {INT64_MAX, "max"}, {INT64_MIN, "min"}, {5, "first"}};
    // Comparing the whole table also catches a key that should have been skipped.
    EXPECT_EQ(tokenizer.vocabulary(), expected);
    EXPECT_EQ(tokenizer.piece(7), "plus");
    EXPECT_EQ(tokenizer.piece(5), "first");  // the first key in the file naming a number wins
}

TEST(StreamingTokenizerTest, RefusesFilesThatAreNotAnObjectOfStrings) {
    testing::TemporaryDirectory folder("tokenizer");
    // Each text is valid JSON, so the refusal comes from the check of its shape. In the second one
    // a single number among the values is enough to refuse the file.
    for (const std::string text :
         {R"(["a", "b"])", R"({"0": "a", "1": 2})", R"({"0": null})", R"("text")", R"({"0": ["a"]})", "12"}) {
        SCOPED_TRACE(text);
        const auto path = folder.write("vocab.json", text);
        try {
            Tokenizer tokenizer(path);
            FAIL() << "a tokenizer was made";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(error.what()),
                      "ASR processing failed: Vocabulary is not a JSON object of strings: " + path.string());
        }
    }
    // An empty object is still an object of strings: it loads and gives an empty table.
    EXPECT_NO_THROW(Tokenizer(folder.write("empty.json", "{}")));
    EXPECT_TRUE(Tokenizer(folder.write("empty.json", "{}")).vocabulary().empty());
    EXPECT_THROW(Tokenizer(folder / "missing.json"), std::system_error);
    EXPECT_ANY_THROW(Tokenizer(folder.write("broken.json", R"({"0": "a")")));
}

}  // namespace
}  // namespace aurelon
