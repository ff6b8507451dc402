/*
 * Covers the term type, its JSON form, the sanitizer and the readers for JSON and plain text. The
 * reader tests share a fixture with a temporary folder and a log capture: each writes a small
 * file, loads it and compares the terms, the thresholds and, in some, the logged warnings. Much of
 * the weight lies on the limits, such as numbers just inside and just past a 32-bit field, and on
 * which odd inputs fail the file, drop a term or pass unchanged.
 */
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/vocabulary/VocabularyTestLog.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Strings = std::vector<std::string>;

TEST(CustomVocabularyTermTest, ClampsSimilarityAndLowerCases) {
    EXPECT_EQ(CustomVocabularyTerm("A", {}, {}, {}, {}, 1.7f).minSimilarity, 1.0f);
    EXPECT_EQ(CustomVocabularyTerm("A", {}, {}, {}, {}, -0.2f).minSimilarity, 0.0f);
    // NaN is neither above nor below a bound, so a plain min and max could let it through; it has
    // to come out as 0.
    EXPECT_EQ(
        CustomVocabularyTerm("A", {}, {}, {}, {}, std::numeric_limits<float>::quiet_NaN()).minSimilarity,
        0.0f);
    EXPECT_EQ(CustomVocabularyTerm("A", {}, {}, {}, {}, 0.7f).minSimilarity, 0.7f);
    // A missing similarity must not turn into 0, which would be a floor of its own.
    EXPECT_FALSE(CustomVocabularyTerm("A").minSimilarity);
    // The accented capital shows that lower-casing goes beyond ASCII.
    EXPECT_EQ(CustomVocabularyTerm("ÉCOLE Kestrel").textLowercased, "école kestrel");
}

// tokenIds is absent and must not appear as a key, not even as null. The conversions go through
// the adl_serializer specialisation, since the type has no default constructor.
TEST(CustomVocabularyTermTest, JsonRoundTripWritesOnlyPresentFields) {
    const CustomVocabularyTerm term("Kestrel", 2.0f, Strings{"kestral"}, std::nullopt,
                                    std::vector<int>{5, 6});
    const nlohmann::json json = term;
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"text":"Kestrel","weight":2.0,"aliases":["kestral"],"ctcTokenIds":[5,6]})"));
    EXPECT_EQ(json.get<CustomVocabularyTerm>(), term);
    // One input checks three rules: 3 is clamped to 1, a null weight reads as absent, and the
    // unknown key is ignored.
    const auto decoded = nlohmann::json::parse(R"({"text":"X","minSimilarity":3,"weight":null,"other":1})")
                             .get<CustomVocabularyTerm>();
    EXPECT_EQ(decoded.minSimilarity, 1.0f);
    EXPECT_FALSE(decoded.weight);
    EXPECT_EQ(decoded.textLowercased, "x");
}

class CustomVocabularyFileTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory dir{"vocab-file"};
    // Collects the log entries of each test, so the warnings can be compared as well as the terms.
    testlog::CapturedLog log;
};

TEST_F(CustomVocabularyFileTest, JsonReaderAppliesDefaultsAndFileThresholds) {
    const auto defaults = CustomVocabularyContext::load(dir.write("a.json", R"({"terms": []})"));
    EXPECT_TRUE(defaults.terms.empty());
    // The expected values are written out, not taken from a default-made context, so a change to
    // the fallbacks in load or to the struct's defaults shows up here.
    EXPECT_EQ(defaults, CustomVocabularyContext({}, 0.5f, -12.0f, 0.52f, 0.54f, 3));

    const auto custom = CustomVocabularyContext::load(dir.write("b.json", R"({
        "alpha": 0.7, "minCtcScore": -9, "minSimilarity": 0.6, "minCombinedConfidence": 0.5, "minTermLength": 4,
        "terms": [{"text": "Kestrel", "tokenIds": [1, 2], "ctcTokenIds": [3], "weight": 1.5, "minSimilarity": 0.8}]
    })"));
    // Each value differs from its built-in default, so a threshold that was not taken from the
    // file would be noticed.
    EXPECT_EQ(custom.alpha, 0.7f);
    EXPECT_EQ(custom.minCtcScore, -9.0f);
    EXPECT_EQ(custom.minSimilarity, 0.6f);
    EXPECT_EQ(custom.minCombinedConfidence, 0.5f);
    EXPECT_EQ(custom.minTermLength, 4);
    ASSERT_EQ(custom.terms.size(), 1u);
    EXPECT_EQ(custom.terms[0], CustomVocabularyTerm("Kestrel", 1.5f, std::nullopt, std::vector<int>{1, 2},
                                                    std::vector<int>{3}, 0.8f));
}

// The cases are a missing "terms", a term without "text", a "text" of the wrong type and JSON that
// breaks off. One bad term is enough to refuse the file.
TEST_F(CustomVocabularyFileTest, JsonReaderFailsAsAWholeOnMissingKeys) {
    EXPECT_THROW(CustomVocabularyContext::load(dir.write("a.json", R"({"alpha": 1})")),
                 nlohmann::json::exception);
    EXPECT_THROW(CustomVocabularyContext::load(dir.write("b.json", R"({"terms": [{"weight": 1}]})")),
                 nlohmann::json::exception);
    EXPECT_THROW(CustomVocabularyContext::load(dir.write("c.json", R"({"terms": [{"text": 5}]})")),
                 nlohmann::json::exception);
    EXPECT_THROW(CustomVocabularyContext::load(dir.write("d.json", "{")), nlohmann::json::exception);
    // Numbers past the range of what they count: they wrapped round to other ids and lengths (a
    // token id of 2^32 + 1 read as 1, a minimum length of 2^64 - 1 as -1).
    EXPECT_THROW(CustomVocabularyContext::load(
                     dir.write("e.json", R"({"terms": [{"text": "Kestrel", "tokenIds": [4294967297]}]})")),
                 nlohmann::json::exception);
    EXPECT_THROW(CustomVocabularyContext::load(
                     dir.write("f.json", R"({"terms": [], "minTermLength": 18446744073709551615})")),
                 nlohmann::json::exception);
    // A file that cannot be read gives a system error and not a JSON one, so callers can tell the
    // two apart.
    EXPECT_THROW(CustomVocabularyContext::load(dir / "missing.json"), std::system_error);
}

TEST_F(CustomVocabularyFileTest, JsonReaderRefusesMinimumLengthsPastThe32BitRange) {
    // The context counts lengths in 32 bits: these wrapped round to 1, 0 and the lowest value, so
    // a minimum meant to leave every term alone let terms of any length through.
    for (const std::string value : {"4294967297", "4294967296", "2147483648", "-2147483649"}) {
        SCOPED_TRACE(value);
        try {
            const auto context = CustomVocabularyContext::load(
                dir.write("len" + value + ".json",
                          R"({"terms": [{"text": "Kestrel"}], "minTermLength": )" + value + "}"));
            // Reached only if the load did not throw; it prints the length that was read, which
            // shows how the number was changed.
            ADD_FAILURE() << "read as minimum length " << context.minTermLength;
        } catch (const nlohmann::json::exception& error) {
            // The message must name the key, or the user could not tell which number in the file
            // to correct.
            EXPECT_NE(std::string(error.what()).find("'minTermLength'"), std::string::npos) << error.what();
        }
    }
    // The 32-bit bounds themselves still read.
    EXPECT_EQ(
        CustomVocabularyContext::load(dir.write("max.json", R"({"terms": [], "minTermLength": 2147483647})"))
            .minTermLength,
        std::numeric_limits<int>::max());
    EXPECT_EQ(
        CustomVocabularyContext::load(dir.write("min.json", R"({"terms": [], "minTermLength": -2147483648})"))
            .minTermLength,
        std::numeric_limits<int>::min());
}

TEST_F(CustomVocabularyFileTest, JsonReaderRefusesNumbersPastTheRangeOfAFloat) {
    // Each float field of the file and of a term, with a value just past the largest float, one far
    // past it and one below the lowest; each was read as an infinity (a conversion C++ leaves
    // undefined).
    const char* const fields[] = {"alpha",         "minCtcScore",
                                  "minSimilarity", "minCombinedConfidence",
                                  "term weight",   "term minSimilarity"};
    const char* const values[] = {"3.5e38", "1e300", "-3.5e38"};
    int file = 0;
    // Six fields with three values give 18 files, each with a single number out of range, so no
    // other error can stand in for the expected one.
    for (const std::string field : fields)
        for (const std::string value : values) {
            SCOPED_TRACE(field + " " + value);
            // The prefix "term " marks a field that belongs inside a term. It is five characters
            // long, so substr(5) leaves the bare key, for example "weight".
            const bool ofTerm = field.rfind("term ", 0) == 0;
            const std::string key = ofTerm ? field.substr(5) : field;
            const std::string text =
                ofTerm ? R"({"terms": [{"text": "Kestrel", ")" + key + "\": " + value + "}]}"
                       : R"({"terms": [{"text": "Kestrel"}], ")" + key + "\": " + value + "}";
            try {
                const auto context =
                    CustomVocabularyContext::load(dir.write(std::to_string(file++) + ".json", text));
                ADD_FAILURE() << "read as alpha " << context.alpha << ", weight "
                              << context.terms.at(0).weight.value_or(0.0f);
            } catch (const nlohmann::json::out_of_range& error) {
                EXPECT_NE(std::string(error.what()).find("'" + key + "'"), std::string::npos) << error.what();
            }
        }

    // The largest float itself still fits.
    const auto context = CustomVocabularyContext::load(dir.write(
        "max.json", R"({"terms": [{"text": "Kestrel", "weight": -3.4028234e38}], "alpha": 3.4028234e38})"));
    // 3.4028234e38 is not exactly the largest float but rounds to it, so the range check must
    // accept it; the weight tests the same limit with a minus sign.
    EXPECT_EQ(context.alpha, std::numeric_limits<float>::max());
    EXPECT_EQ(context.terms.at(0).weight, -std::numeric_limits<float>::max());
}

TEST_F(CustomVocabularyFileTest, JsonReaderSanitisesTermsAndLogsWarnings) {
    const auto context = CustomVocabularyContext::load(dir.write("a.json", R"({"terms": [
        {"text": "Jalapeño"},
        {"text": "X5-B7"},
        {"text": "\t\n"},
        {"text": "  "},
        {"text": "New\tYork", "aliases": ["", "\n", "NY"]},
        {"text": "Kestrel", "aliases": []},
        {"text": "Osprey", "aliases": ["\r"]}
    ]})"));
    Strings texts;
    for (const auto& term : context.terms) texts.push_back(term.text);
    // Six of the seven terms remain. "\t\n" is gone, the two plain blanks are kept, and the tab in
    // "New\tYork" was removed without leaving a blank.
    EXPECT_EQ(texts, (Strings{"Jalapeño", "X5-B7", "  ", "NewYork", "Kestrel", "Osprey"}));
    // Index 3 is "NewYork", because the third entry of the file was dropped. Its empty alias and
    // the one made of a newline are gone too.
    EXPECT_EQ(context.terms[3].aliases, Strings{"NY"});
    // An empty list and a list with nothing usable in it both read as absent.
    EXPECT_FALSE(context.terms[4].aliases);
    EXPECT_FALSE(context.terms[5].aliases);

    // The order follows the file, and the term is quoted as it was written there. The aliases "\n"
    // and "\r" hold control characters as well but add no entries, since warnings about aliases
    // are not logged.
    EXPECT_EQ(log.messages("CustomVocabulary"),
              (Strings{"Term 'Jalapeño': contains diacritics - consider adding ASCII alias",
                       "Term 'X5-B7': contains numbers, contains unusual characters",
                       "Term '\t\n': contains control characters",
                       "Term '\t\n' is empty after sanitization, skipping",
                       "Term 'New\tYork': contains control characters"}));
    for (const auto& entry : log.all()) EXPECT_EQ(entry.level, AppLogger::Level::warning);
}

TEST(CustomVocabularySanitizerTest, RemovesLineBreaksAndUnusualBlanksOnlyWhenControlsArePresent) {
    // A no-break space alone is not a control character and stays.
    EXPECT_EQ(CustomVocabularyContext::sanitizeVocabularyTerm("a\u00A0b").first, "a\u00A0b");
    // With a control character present, the no-break space goes too; a zero-width joiner stays.
    EXPECT_EQ(CustomVocabularyContext::sanitizeVocabularyTerm("a\u00A0b\tc\u200Dd").first, "abc\u200Dd");
    // The apostrophe and the hyphen count as usual characters in names.
    EXPECT_EQ(CustomVocabularyContext::sanitizeVocabularyTerm("O'Neil-Smith").second, Strings{});
    // The combining accent brings the diacritics warning only, because marks are not unusual
    // characters.
    EXPECT_EQ(CustomVocabularyContext::sanitizeVocabularyTerm("e\u0301").second,
              Strings{"contains diacritics - consider adding ASCII alias"});
}

TEST_F(CustomVocabularyFileTest, PlainTextReaderSplitsTermsAndAliases) {
    // The text mixes CR LF, LF, a lone CR and U+2028 as line ends and leaves the last line open,
    // so the splitting is tested along with the terms.
    const auto context =
        CustomVocabularyContext::loadFromSimpleFormat(dir.write("a.txt",
                                                                "# names\r\n"
                                                                "  Kestrel : kestral, kestle ,\n"
                                                                "\n"
                                                                "Time: 10:30, ten thirty\r"
                                                                ":orphan, alias\n"
                                                                "Osprey:\n"
                                                                "   # indented comment\n"
                                                                "Plain term\u2028"
                                                                "Last"));
    // The comments, the blank line and ":orphan, alias" add nothing, which leaves five terms.
    ASSERT_EQ(context.terms.size(), 5u);
    // The blanks around the colon and the commas are trimmed, and the trailing comma adds no empty
    // alias.
    EXPECT_EQ(context.terms[0], CustomVocabularyTerm("Kestrel", 10.0f, Strings{"kestral", "kestle"}));
    // The second colon stays within the alias "10:30".
    EXPECT_EQ(context.terms[1], CustomVocabularyTerm("Time", 10.0f, Strings{"10:30", "ten thirty"}));
    // A colon with nothing after it must leave the aliases absent, as the default argument does
    // here.
    EXPECT_EQ(context.terms[2], CustomVocabularyTerm("Osprey", 10.0f));
    EXPECT_EQ(context.terms[3].text, "Plain term");
    EXPECT_EQ(context.terms[4].text, "Last");
    // The terms are compared with themselves, so what this checks is the thresholds: they must
    // equal the defaults of the JSON reader.
    EXPECT_EQ(context, CustomVocabularyContext(context.terms, 0.5f, -12.0f, 0.52f, 0.54f, 3));
    EXPECT_TRUE(log.messages("CustomVocabulary").empty());
}

TEST_F(CustomVocabularyFileTest, PlainTextReaderRejectsInvalidUtf8AndReadsBlankFilesAsEmpty) {
    // The byte 0xFF cannot occur in UTF-8. The whole file is refused, not just the line that holds
    // it.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(dir.write("bad.txt", "Kes\xff\n")),
                 std::system_error);
    // Lines that hold only blanks or a tab are trimmed to nothing, and a vocabulary without terms
    // is a valid result.
    EXPECT_TRUE(
        CustomVocabularyContext::loadFromSimpleFormat(dir.write("blank.txt", "\n  \n\t\n")).terms.empty());
}

TEST_F(CustomVocabularyFileTest, ReaderIsChosenByTheFirstMeaningfulByte) {
    // Blank, tab, CR and LF in front of the brace are skipped, and the file has no extension to go
    // by.
    const auto json = CustomVocabularyContext::loadVocabularyFile(
        dir.write("a", " \t\r\n{\"terms\":[{\"text\":\"Kestrel\"}]}"));
    ASSERT_EQ(json.terms.size(), 1u);
    EXPECT_FALSE(json.terms[0].weight);  // the JSON reader leaves the weight absent

    // A byte-order mark in front hands the file to the plain-text reader, which takes the line as a term.
    const auto bom = CustomVocabularyContext::loadVocabularyFile(dir.write("b", "\xEF\xBB\xBF{x}"));
    ASSERT_EQ(bom.terms.size(), 1u);
    // The weight of 10 proves which reader ran, since the JSON reader sets no weight of its own.
    EXPECT_EQ(bom.terms[0].weight, 10.0f);

    // An empty file has no first byte to judge and must not reach the JSON reader, which would
    // refuse it.
    EXPECT_TRUE(CustomVocabularyContext::loadVocabularyFile(dir.write("c", "")).terms.empty());
    // The missing file already fails while the format is being chosen, with the same error type as
    // in the readers.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(dir / "none"), std::system_error);
}

}  // namespace
}  // namespace aurelon
