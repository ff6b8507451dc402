/*
 * Checks the token table through its public interface: which lines parse accepts and the exact
 * message for those it refuses, the id range check, the dropping and logging of unknown phonemes,
 * and loading from disk. The parsing and range tests feed in-memory text and compare whole
 * messages, so a change of wording in the tokenizer shows up here. The logging test captures log
 * lines, and the last test writes real files in a temporary folder.
 */
#include "aurelon/tts/vesktts/VeskTtsTokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

// Gives the message parse fails with, or "" when the text is accepted, so a case that expects a
// message fails if parse lets its text through.
std::string failureOf(const std::string& text) {
    try {
        VeskTtsTokenizer::parse(text);
    } catch (const VeskTtsError& error) {
        EXPECT_EQ(error.kind(), VeskTtsError::Kind::tokenizerFailed);
        return error.what();
    }
    return "";
}

TEST(VeskTtsTokenizerTest, LinesAreTakenAsWrittenAndFaultsNameTheFirstBadLine) {
    // The blank line adds no entry, but "\t7" is an entry whose symbol is empty, which makes six
    // symbols in all.
    const VeskTtsTokenizer table = VeskTtsTokenizer::parse("_\t0\n \t4\n\t7\n\nb\t+5\nc\t-3\nd\t2147483647\n");
    EXPECT_EQ(table.id(" "), 4);
    EXPECT_EQ(table.id(""), 7);
    EXPECT_EQ(table.id("b"), 5);
    EXPECT_EQ(table.id("c"), -3);
    EXPECT_EQ(table.id("d"), 2147483647);
    EXPECT_EQ(table.id("e"), std::nullopt);
    EXPECT_EQ(table.padId(), 0);
    EXPECT_EQ(table.vocabSize(), 6u);

    struct Case {
        std::string text, message;
    };
    const std::string malformed = "VeskTTS tokenizer failure: malformed tokens.txt line: ";
    // The malformed texts carry a pad entry, so the bad line is the one fault to report. In the
    // carriage-return case both lines are bad and the first is named.
    const Case cases[] = {
        {"_\t0\na\t 1\n", malformed + "a\t 1"},                // nothing is trimmed
        {"_\t0\r\na\t1\r\n", malformed + "_\t0\r"},            // carriage-return line ends
        {"_\t0\na\t\n", malformed + "a\t"},                    // no id
        {"_\t0\na1\n", malformed + "a1"},                      // no tab
        {"_\t0\na\t2147483648\n", malformed + "a\t2147483648"},  // past 32 bits
        {"_\t0\na\t-2147483649\n", malformed + "a\t-2147483649"},
        {"_\t0\na\t5x\n", malformed + "a\t5x"},
        {"_\t0\na\t+\n", malformed + "a\t+"},
        {"_\t0\na\t1\na\t2\n", "VeskTTS tokenizer failure: duplicate token: a"},
        {"a\t1\nb\t2\n", "VeskTTS tokenizer failure: tokens.txt has no pad token '_'"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.text), c.message) << c.text;
}

TEST(VeskTtsTokenizerTest, IdsPastTheTablesLargestIdOrBelowZeroAreRefused) {
    // Ids need not be dense: 7 is the largest, so the encoder's embedding has rows 0 to 7.
    const VeskTtsTokenizer table = VeskTtsTokenizer::parse("_\t0\na\t7\nb\t2\n");
    // One past the largest id, 7 + 1, though the table has three entries.
    EXPECT_EQ(table.idLimit(), 8);
    struct Case {
        std::vector<std::int32_t> ids;
        std::string message;  // empty: accepted
    };
    const std::string prefix = "VeskTTS tokenizer failure: text token id ";
    // In {0, -1, 9} both -1 and 9 are out of range; the message must name -1, which comes first.
    const Case cases[] = {
        {{}, ""},
        {{0, 7, 2, 5}, ""},  // 5 names no symbol but a row of the embedding
        {{0, -1, 9}, prefix + "-1 is outside the token table (ids 0 to 7)"},
        {{8}, prefix + "8 is outside the token table (ids 0 to 7)"},
        {{std::numeric_limits<std::int32_t>::max()},
         prefix + "2147483647 is outside the token table (ids 0 to 7)"},
    };
    for (const Case& c : cases) {
        // Stays empty when nothing is thrown, which matches the accepted cases.
        std::string message;
        try {
            table.requireKnownIds(c.ids, "text");
        } catch (const VeskTtsError& error) {
            EXPECT_EQ(error.kind(), VeskTtsError::Kind::tokenizerFailed);
            message = error.what();
        }
        EXPECT_EQ(message, c.message) << c.ids.size();
    }
}

TEST(VeskTtsTokenizerTest, UnknownScalarsAreDroppedAndNamedOnceInCodePointOrder) {
    testing::LogCapture logs;
    const VeskTtsTokenizer table = VeskTtsTokenizer::parse("_\t0\na\t1\nb\t2\n\u0259\t3\nab\t9\n");
    // U+028A and "z" are unknown and occur twice each. "ab" is in the table, but this overload
    // looks up single scalars, so its id 9 cannot appear.
    EXPECT_EQ(table.tokenIds("a\u028Ab\u0259zz\u028A"), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(logs.count("Skipped OOV phoneme tokens: "), 1u);
    // "z" (U+007A) is listed before U+028A although it comes later in the text.
    EXPECT_TRUE(logs.contains("WARN VeskTtsTokenizer: Skipped OOV phoneme tokens: z \u028A"));
    // Cleared so that the final check covers just the two calls below, neither of which may log.
    logs.clear();
    EXPECT_TRUE(table.tokenIds("").empty());
    // Multi-scalar entries are reachable only as whole strings.
    EXPECT_EQ(table.tokenIds(std::vector<std::string>{"ab", "q", "a"}), (std::vector<std::int32_t>{9, 1}));
    EXPECT_TRUE(logs.lines().empty());
}

TEST(VeskTtsTokenizerTest, TheFileIsReadAsUtf8) {
    testing::TemporaryDirectory folder("vesktts-tokens");
    const auto file = folder.path() / "tokens.txt";
    try {
        VeskTtsTokenizer missing(file);
        FAIL();
    } catch (const VeskTtsError& error) {
        // rfind with position 0 is a prefix test; the reason after the colon comes from the file
        // reader and is left open.
        EXPECT_EQ(std::string(error.what()).rfind("VeskTTS tokenizer failure: cannot read " + file.string() + ": ", 0),
                  0u)
            << error.what();
    }
    // \xC3 opens a two-byte sequence but a tab follows, so the text is not UTF-8. The temporary
    // stream is destroyed at the end of the statement, so the file is closed before it is read.
    std::ofstream(file, std::ios::binary) << "_\t0\n\xC3\t1\n";
    EXPECT_THROW(VeskTtsTokenizer bad(file), VeskTtsError);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "_\t0\n\xC9\x99\t1\n";
    EXPECT_EQ(VeskTtsTokenizer(file).id("\u0259"), 1);
}

}  // namespace
}  // namespace aurelon
