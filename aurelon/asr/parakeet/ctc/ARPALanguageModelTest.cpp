/*
 * Writes small ARPA texts to temporary files, loads them with ARPALanguageModel and compares the
 * parsed maps, the log output and score() with values worked out by hand. The texts hold base-10
 * logs while the model holds natural logs, so expected figures are the written ones times
 * 2.3025851. Later tests cover skipped lines, errors with file and line, and input larger than the
 * reader's chunk.
 */
#include "aurelon/asr/parakeet/ctc/ARPALanguageModel.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

class ARPALanguageModelTest : public ::testing::Test {
protected:
    // Binary mode keeps "\r\n" and stray bytes exactly as given. The counter gives each call its
    // own file, so a test can write several models without overwriting one.
    fs::path write(const std::string& text) {
        const fs::path file = tmp / ("lm" + std::to_string(counter++) + ".arpa");
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    testing::TemporaryDirectory tmp{"voxtil-arpa"};
    int counter = 0;
};

TEST_F(ARPALanguageModelTest, ReadsUnigramsAndBigramsInNaturalLogs) {
    const auto model = ARPALanguageModel::load(
        write("\\data\\\r\nngram 1=3\r\nngram 2=2\r\n\r\n  "
              "\\1-grams:\n-1.0\thello\t-0.5\n-2.0\tworld\n-1.5\tcat\tjunk\n"
              "\n\\2-grams:\n-0.3\thello\tworld\n-0.7\thello\tcat\t-0.1\n-0.2\tworld\n"
              "\\3-grams:\n-0.1\thello\tworld\tcat\n\\end\\\n-9\tafter\n"));
    ASSERT_EQ(model.unigrams.size(), 3u);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").backoff, -1.1512926f);
    EXPECT_EQ(model.unigrams.at("world").backoff, 0.0f);
    EXPECT_EQ(model.unigrams.at("cat").backoff, 0.0f);  // an unparsable backoff counts as 0
    // The outer map is keyed by the left word. Both complete bigrams start with "hello", so it has
    // one entry, and the "-0.2 world" line, which lacks a second word, adds none.
    ASSERT_EQ(model.bigrams.size(), 1u);
    EXPECT_EQ(model.bigrams.at("hello").at("world").backoff, 0.0f);
    EXPECT_FLOAT_EQ(model.bigrams.at("hello").at("cat").backoff, -0.1f * 2.3025851f);
    EXPECT_FALSE(model.unigrams.count("after"));

    // Listed bigram: its own probability, no backoff. Unlisted pair: backoff of prev + unigram.
    EXPECT_FLOAT_EQ(model.score("world", "hello"), -0.3f * 2.3025851f);
    // The pair is not listed, so world's backoff of 0 is added to hello's unigram, -1.0 *
    // 2.3025851.
    EXPECT_FLOAT_EQ(model.score("hello", "world"), 0.0f + -2.3025851f);
    // A previous word that the model does not know adds no backoff.
    EXPECT_FLOAT_EQ(model.score("world", "hello2"), -2.0f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("hello", std::string("hello")), -1.1512926f - 2.3025851f);
    EXPECT_FLOAT_EQ(model.score("world"), -2.0f * 2.3025851f);
    // An unknown word gets the floor of -23.026 in place of a unigram, and the backoff of "hello"
    // still applies.
    EXPECT_FLOAT_EQ(model.score("dog", "hello"), -1.1512926f - 23.026f);
}

TEST_F(ARPALanguageModelTest, MalformedAndForeignLinesAreSkipped) {
    testing::LogCapture logs;
    // Spaces instead of tabs make both entries malformed, hence the two warnings below.
    const auto spaced = ARPALanguageModel::load(write("\\1-grams:\n-1.0 hello\n-2.0 world\n"));
    EXPECT_TRUE(spaced.unigrams.empty());
    EXPECT_EQ(logs.count("WARN ARPALanguageModel: Skipping malformed ARPA line: "), 2u);
    EXPECT_TRUE(logs.contains("Skipping malformed ARPA line: -1.0 hello"));
    // Entries ahead of any section header are not read as unigrams.
    EXPECT_TRUE(ARPALanguageModel::load(write("-1.0\thello\n-2.0\tworld\n")).unigrams.empty());
    EXPECT_EQ(ARPALanguageModel::load(write("\\1-grams:\n-1.0\thello")).unigrams.size(),
              1u);  // no \end\, no newline

    const ARPALanguageModel empty;
    EXPECT_FLOAT_EQ(empty.score("anything"), -23.026f);
    EXPECT_FLOAT_EQ(empty.score("anything", "else"), -23.026f);
}

TEST_F(ARPALanguageModelTest, ErrorsNameTheFileAndTheLine) {
    const fs::path missing = tmp / "missing.arpa";
    try {
        ARPALanguageModel::load(missing);
        // Reached only when load does not throw. Without it a missing exception would pass
        // unnoticed.
        FAIL();
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
        EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + missing.string());
    }
    // Invalid UTF-8 on line 3 would silently end the model there; it is an error instead.
    const fs::path bad = write(
        "\\1-grams:\n-1.0\thello\n-1.0\tw\xff"
        "rld\n-1.0\tcat\n");
    try {
        ARPALanguageModel::load(bad);
        FAIL();
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::invalidUTF8);
        // Lines count from 1 and the section header is one of them.
        EXPECT_EQ(error.line(), 3u);
        EXPECT_EQ(std::string(error.what()), "Invalid UTF-8 in ARPA file " + bad.string() + " at line 3");
    }
}

TEST_F(ARPALanguageModelTest, LinesSpanningChunksAreWhole) {
    std::string text = "\\1-grams:\n";
    for (int i = 0; i < 9000; ++i) text += "-1.5\tword" + std::to_string(i) + "\t-0.25\n";
    // Guards the test itself: the text, about 179,000 bytes, must cross at least two chunk ends,
    // or whole lines would prove nothing.
    ASSERT_GT(text.size(), 2 * ARPALineReader::chunkSize);
    const auto model = ARPALanguageModel::load(write(text));
    ASSERT_EQ(model.unigrams.size(), 9000u);
    EXPECT_FLOAT_EQ(model.unigrams.at("word8999").backoff, -0.25f * 2.3025851f);
}

}  // namespace
}  // namespace aurelon
