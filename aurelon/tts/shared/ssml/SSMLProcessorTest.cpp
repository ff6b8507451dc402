/*
 * Checks the text and the overrides that SSMLProcessor::process returns for whole inputs. The
 * early tests cover which elements are replaced and which markup stays; the middle ones cover how
 * words are counted and in what order overrides come. The rest cover splitting of pronunciations,
 * broken UTF-8, megabyte inputs and first use from several threads. Word indexes refer to the text
 * after replacement, so an expected index has to be counted in the output, not in the markup.
 */
#include "aurelon/tts/shared/ssml/SSMLProcessor.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"
#include "testing/FirstUse.h"

namespace aurelon {
namespace {

// Comparing the whole list checks the number and the order of the overrides along with their
// values.
std::vector<std::size_t> wordIndexes(const SSMLProcessingResult& result) {
    std::vector<std::size_t> out;
    for (const auto& entry : result.phoneticOverrides) out.push_back(entry.wordIndex);
    return out;
}

TEST(SSMLProcessorTest, PlainTextAndUnknownMarkupPassThrough) {
    // The first text has no "<" and returns before any parsing; the others go through the parser
    // and must yield no element.
    for (const std::string text : {"Hello", "<speak>Hello</speak>", "a < b > c", "<break time='1s'/> go"}) {
        SCOPED_TRACE(text);
        const auto result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, text);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessorTest, PhonemeKeepsTheWordAndReturnsItsPronunciation) {
    const std::string ph = "t \xC9\x99 m e\xC9\xAA t o\xCA\x8A";  // t ə m eɪ t oʊ
    const auto result =
        SSMLProcessor::process("I say <phoneme alphabet='ipa' ph='" + ph + "'>tomato</phoneme> today.");
    EXPECT_EQ(result.text, "I say tomato today.");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& entry = result.phoneticOverrides[0];
    // "I" and "say" come before it, and counting starts at 0.
    EXPECT_EQ(entry.wordIndex, 2u);
    // Only spaces split the tokens, so the two scalars of the diphthong stay together here but are
    // separate entries, 6 and 7, in scalarTokens.
    EXPECT_EQ(entry.tokens, (std::vector<std::string>{"t", "\xC9\x99", "m", "e\xC9\xAA", "t", "o\xCA\x8A"}));
    // Eight phonetic scalars and the five spaces between the six tokens.
    ASSERT_EQ(entry.scalarTokens.size(), 13u);
    EXPECT_EQ(std::count(entry.scalarTokens.begin(), entry.scalarTokens.end(), " "), 5);
    EXPECT_EQ(entry.scalarTokens[2], "\xC9\x99");
    EXPECT_EQ(entry.scalarTokens[6], "e");
    EXPECT_EQ(entry.scalarTokens[7], "\xC9\xAA");
    std::string joined;
    for (const auto& scalar : entry.scalarTokens) joined += scalar;
    EXPECT_EQ(joined, ph);
    EXPECT_EQ(entry.raw, ph);
    EXPECT_EQ(entry.word, "tomato");
}

TEST(SSMLProcessorTest, SubAndSayAsAreReplacedBeforeWordsAreCounted) {
    const auto who = SSMLProcessor::process(
        "<SUB ALIAS='World Health Organization'>WHO</SUB> says <phoneme ph='hai'>hi</phoneme>.");
    EXPECT_EQ(who.text, "World Health Organization says hi.");
    // The alias adds three words and "says" a fourth. Counting the written "WHO" instead would
    // give 2.
    EXPECT_EQ(wordIndexes(who), std::vector<std::size_t>{4});

    EXPECT_EQ(SSMLProcessor::process("<say-as interpret-as=\"date\" format=\"dmy\">25/12/2024</say-as>").text,
              "twenty-fifth December twenty twenty-four");
    // Mixed quote characters, upper-case names, and a say-as before the phoneme it shifts.
    const auto mixed = SSMLProcessor::process(
        "<Say-As Interpret-As='cardinal\">1,234</say-as> <PHONEME PH=\"x\">y</phoneme>");
    EXPECT_EQ(mixed.text, "one thousand two hundred thirty-four y");
    // The hyphen separates words, so "thirty-four" counts as two: one, thousand, two, hundred,
    // thirty, four make 6.
    EXPECT_EQ(wordIndexes(mixed), std::vector<std::size_t>{6});
}

TEST(SSMLProcessorTest, IncompleteOrNestedMarkupStaysVerbatim) {
    struct Case {
        std::string ssml;
        std::string text;
    };
    // The first three lack the attribute their element needs, the next two lack a matching end
    // tag, and the sixth has an unquoted value. In the last two cases the outer markup stays while
    // the element inside it is still replaced.
    const Case cases[] = {
        {"<phoneme alphabet='ipa'>word</phoneme>", "<phoneme alphabet='ipa'>word</phoneme>"},
        {"<say-as format='dmy'>1/2/2024</say-as>", "<say-as format='dmy'>1/2/2024</say-as>"},
        {"<sub>WHO</sub>", "<sub>WHO</sub>"},
        {"<phoneme ph='x'>word", "<phoneme ph='x'>word"},
        {"<phoneme ph='x'>word</sub>", "<phoneme ph='x'>word</sub>"},
        {"<phoneme ph=x>word</phoneme>", "<phoneme ph=x>word</phoneme>"},
        // The sub holds another element, so it stays, around the replaced say-as.
        {"<sub alias='W'><say-as interpret-as='cardinal'>5</say-as></sub>", "<sub alias='W'>five</sub>"},
        {"<emphasis>big <sub alias='x'>y</sub></emphasis>", "<emphasis>big x</emphasis>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssml);
        const auto result = SSMLProcessor::process(c.ssml);
        EXPECT_EQ(result.text, c.text);
        // A phoneme element left verbatim must not produce an override as well.
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessorTest, WordsAreCountedByLettersNumbersEmojiAndApostrophes) {
    struct Case {
        std::string ssml;
        std::size_t wordIndex;
    };
    const Case cases[] = {
        // "re" glued to the element forms one word with its content.
        {"Please re<phoneme ph='du'>do</phoneme> it", 1},
        {"I don't <phoneme ph='x'>know</phoneme>", 2},
        {"I don\xCA\xBCt <phoneme ph='x'>know</phoneme>", 2},      // modifier letter apostrophe
        {"I don\xE2\x80\x99t <phoneme ph='x'>know</phoneme>", 3},  // the right quotation mark separates
        {"a \xF0\x9F\x98\x80 <phoneme ph='x'>b</phoneme>", 2},     // an emoji is a word
        {"a # <phoneme ph='x'>b</phoneme>", 2},
        {"a - <phoneme ph='x'>b</phoneme>", 1},
        {"caf\xC3\xA9 \xE4\xBA\x94 \xD9\xA3 <phoneme ph='x'>b</phoneme>",
         3},  // letters and numbers of any script
        {"<phoneme ph='x'>first</phoneme> word", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssml);
        // The one-entry list also proves that each input yields exactly one override.
        EXPECT_EQ(wordIndexes(SSMLProcessor::process(c.ssml)), std::vector<std::size_t>{c.wordIndex});
    }
}

TEST(SSMLProcessorTest, OverridesComeInWordOrder) {
    const auto result = SSMLProcessor::process(
        "<phoneme ph='a'>one</phoneme> two <phoneme ph='c'>three</phoneme> <phoneme ph='d'>four</phoneme>");
    EXPECT_EQ(result.text, "one two three four");
    // "two" has no override but still takes index 1, hence the gap.
    EXPECT_EQ(wordIndexes(result), (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(result.phoneticOverrides[1].raw, "c");
    // Two elements inside one word share its index; the later element comes first, as they are
    // handled last to first and the order by word keeps ties.
    const auto glued = SSMLProcessor::process("<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme>");
    // With no separator between the elements, the word begun by "x" has not ended where "y"
    // starts, so both get index 0.
    EXPECT_EQ(glued.text, "xy");
    ASSERT_EQ(glued.phoneticOverrides.size(), 2u);
    EXPECT_EQ(glued.phoneticOverrides[0].raw, "b");
    EXPECT_EQ(glued.phoneticOverrides[1].raw, "a");
}

TEST(SSMLProcessorTest, PhonemesAreSplitAtSpaces) {
    // Text without a space is returned whole, and that includes the empty text: one empty token,
    // not an empty list.
    EXPECT_EQ(SSMLProcessor::tokenizePhonemes(""), std::vector<std::string>{""});
    EXPECT_EQ(SSMLProcessor::tokenizePhonemes("h\xC9\x99\xCB\x88lo\xCA\x8A"),
              std::vector<std::string>{"h\xC9\x99\xCB\x88lo\xCA\x8A"});
    // Trimming removes the outer blanks, and the double space leaves no empty token between "a"
    // and "b".
    EXPECT_EQ(SSMLProcessor::tokenizePhonemes(" \ta  b\t"), (std::vector<std::string>{"a", "b"}));
    // A tab is trimmed at the ends but does not split in the middle.
    EXPECT_EQ(SSMLProcessor::tokenizePhonemes("a\tb"), std::vector<std::string>{"a\tb"});
    const auto result = SSMLProcessor::process("<phoneme ph=''> word </phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, std::vector<std::string>{""});
    // Scalars are collected by walking the pronunciation, so an empty one gives none, although
    // tokens holds one empty string.
    EXPECT_TRUE(result.phoneticOverrides[0].scalarTokens.empty());
    EXPECT_EQ(result.phoneticOverrides[0].word, "word");
    // Only the override's word is trimmed; the spoken text keeps the spaces of the content.
    EXPECT_EQ(result.text, " word ");
}

TEST(SSMLProcessorTest, IllFormedUtf8ComesBackValid) {
    // Broken sequences are replaced before parsing. The lone 0xC3 must not swallow the quote after
    // it, or the attribute would not close and the element would be lost.
    const auto result = SSMLProcessor::process("\xFF <phoneme ph='\xC3'>w\xE2\x82</phoneme>");
    EXPECT_TRUE(platform::foundation::unicode::isValidUtf8(result.text));
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "\xEF\xBF\xBD");
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0u);  // U+FFFD is a symbol, no word
}

// Unclosed tags by the hundred thousand would make a backtracking search read to the end of the text
// from each one; the scan stays linear, and a megabyte of elements is counted in one pass.
TEST(SSMLProcessorTest, MegabyteTextsTakeLinearTime) {
    std::string unclosed;
    while (unclosed.size() < (1u << 20)) unclosed += "<phoneme x<sub a<say-as b>";
    EXPECT_EQ(SSMLProcessor::process(unclosed).text, unclosed);
    // Here the start tags are complete, but each content runs into the next "<" without an end
    // tag, so nothing may be replaced.
    std::string noContentEnd;
    while (noContentEnd.size() < (1u << 20)) noContentEnd += "<sub alias='x'> word ";
    EXPECT_EQ(SSMLProcessor::process(noContentEnd).text, noContentEnd);

    std::string elements;
    std::string expected;
    std::size_t count = 0;
    // Each round adds four spoken words: say, word, and, so.
    while (elements.size() < (1u << 20)) {
        elements += "say <phoneme ph='w'>word</phoneme> <sub alias='and so'>&</sub> ";
        expected += "say word and so ";
        ++count;
    }
    const auto result = SSMLProcessor::process(elements);
    EXPECT_EQ(result.text, expected);
    ASSERT_EQ(result.phoneticOverrides.size(), count);
    // Samples about eight overrides across the text. The phoneme's word is the second of its
    // round, so round 0 gives 1 and round 1 gives 5. The step would be zero with fewer than seven
    // rounds, but a megabyte holds thousands.
    for (std::size_t i = 0; i < count; i += count / 7)
        EXPECT_EQ(result.phoneticOverrides[i].wordIndex, 4 * i + 1);
}

TEST(SSMLProcessorTest, EightThreadsAtFirstUseGiveTheSingleThreadAnswers) {
    // The inputs use all three element kinds and an emoji, so that the first concurrent calls
    // reach each replacement path and the word count.
    testing::expectSameAnswersOnEightThreadsAtFirstUse([] {
        std::vector<std::string> out;
        for (const char* ssml : {"I say <phoneme ph='t o'>tomato</phoneme> today",
                                 "<sub alias='x'>y</sub> and \xF0\x9F\x98\x80 <phoneme ph='a'>b</phoneme>",
                                 "<say-as interpret-as='date' format='dmy'>25/12/2024</say-as>"}) {
            const auto result = SSMLProcessor::process(ssml);
            out.push_back(result.text);
            for (const auto& entry : result.phoneticOverrides)
                out.push_back(std::to_string(entry.wordIndex) + entry.raw);
        }
        return out;
    });
}

}  // namespace
}  // namespace aurelon
