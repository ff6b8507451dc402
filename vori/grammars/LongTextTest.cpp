// Long texts through vori_tn_fst: read sentence by sentence, with the white space between sentences
// kept as written, and no item cut apart where a long sentence is cut.
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vori/engine/TextPieces.h"
#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

using fst::driver::kLongTextBytes;
using fst::driver::kPieceBytes;

struct Sentences {
    const char* language;
    std::vector<std::string> sentences;
};

TEST(LongTextTest, ALongTextReadsAsItsSentencesDo) {
    const Sentences cases[] = {
        {"en",
         {"I paid $5.50 for the tickets on 3/4/2024 online.",
          "The meeting starts at 10:30 am on January 5, 2024 sharp.",
          "We ran 12 km and drank 2.5 l of water today!",
          "Send the 3 files to john.smith@example.com tonight.",
          "Dr. Smith lives at No. 7, near St. Louis, with his family.", "Is it really 3/4 of the whole?",
          "Prices rose 5% in the 1990s and $5 million went missing.", "This sentence has only plain words."}},
        {"de",
         {"Am 3. Mai 2024 um 14:30 kostete es 5,50 € insgesamt.",
          "Er lief 12 km in 1 h und wog 2,5 kg danach.", "Die Temperatur betrug 20 °C am Morgen.",
          "Das ist ein ganz normaler Satz ohne Zahlen."}},
        {"ja", {"価格は500円です。", "これは普通の文章です。", "2024年5月3日に会いました。"}},
    };
    // Every kind of white space that may stand between sentences, kept as it is.
    const char* const gaps[] = {" ", "\n", "  ", "\n\n", " \t"};
    for (const Sentences& c : cases) {
        SCOPED_TRACE(c.language);
        const bool spaced = std::string(c.language) != "ja";
        std::string text;
        std::string expected;
        for (std::size_t i = 0; text.size() <= 2 * kLongTextBytes; ++i) {
            const std::string& sentence = c.sentences[i % c.sentences.size()];
            const auto spoken = spoken_form(sentence, c.language);
            ASSERT_TRUE(spoken.has_value());
            const std::string gap = spaced ? gaps[i % std::size(gaps)] : "";
            text += gap + sentence;
            expected += gap + *spoken;
        }
        const auto spoken = spoken_form(text, c.language);
        ASSERT_TRUE(spoken.has_value());
        EXPECT_EQ(*spoken, expected);
    }
}

TEST(LongTextTest, ALongTextWithNothingToReadComesBackByteForByte) {
    std::string text = "  ";
    while (text.size() <= 2 * kLongTextBytes)
        text += "Plain words (in brackets) and \"quotes\"; stops.\n\n\tAnd more  of them ";
    EXPECT_EQ(spoken_form(text, "en"), text);
}

// A sentence longer than a piece, with a date and an amount placed at every word position around the
// place where it must be cut: the items are read whole wherever the cut falls.
TEST(LongTextTest, AnItemNearACutOfALongSentenceIsReadWhole) {
    const std::string item = "on May 3, 2024 we paid $5 million";
    const auto reading = spoken_form(item, "en");
    ASSERT_TRUE(reading.has_value());
    ASSERT_EQ(*reading, "on may third, twenty twenty four we paid five million dollars");

    const std::string word = "rain ";
    std::string tail;
    while (tail.size() < kLongTextBytes) tail += word;
    tail.pop_back();
    for (std::size_t before = (kPieceBytes - 80) / word.size(); before * word.size() < kPieceBytes + 20;
         ++before) {
        std::string filler;
        for (std::size_t i = 0; i < before; ++i) filler += word;
        const std::string text = filler + item + " " + tail;
        SCOPED_TRACE(before);
        EXPECT_EQ(spoken_form(text, "en"), filler + *reading + " " + tail);
    }
}

std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() + unit.size() <= bytes) text += unit;
    return text;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Many short pieces with nothing between them ("123," ten thousand times) once came back as an empty
// string. Every group is now in the output, read aloud or kept as written, in every language.
TEST(LongTextTest, ATextOfManyShortPiecesKeepsEveryOne) {
    const std::string text = repeated("123,", 40000);
    const std::pair<const char*, const char*> readings[] = {
        {"en", "one two three"}, {"de", "eins zwei drei"}, {"es", "uno dos tres"}, {"fr", "un deux trois"},
        {"hi", "एक दो तीन"},     {"it", "uno due tre"},    {"ja", "一二三"},       {"zh", "一二三"},
    };
    for (const auto& [language, reading] : readings) {
        SCOPED_TRACE(language);
        const auto spoken = spoken_form(text, language);
        ASSERT_TRUE(spoken.has_value());
        EXPECT_EQ(occurrences(*spoken, "123") + occurrences(*spoken, reading), 10000u);
    }
}

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time of one reading of the text (the least of three, against the noise of a busy
// machine).
double reading_seconds(const std::string& text, const char* language) {
    double least = 0;
    for (int run = 0; run < 3; ++run) {
        const double start = thread_seconds();
        const auto spoken = spoken_form(text, language);
        const double spent = thread_seconds() - start;
        EXPECT_TRUE(spoken.has_value());
        least = run == 0 ? spent : std::min(least, spent);
    }
    return least;
}

// Texts with nowhere natural to cut (only full stops, only digits, one huge word, a script without
// spaces and without full stops, many short pieces) take time in proportion to their length: eight
// times the text takes at most twenty-four times as long, room for a busy machine's caches (a cost
// growing with the square of the length would take sixty-four times).
TEST(LongTextTest, PathologicalTextsTakeTimeInProportionToTheirLength) {
    struct Shape {
        const char* name;
        const char* language;
        const char* unit;
    };
    const Shape shapes[] = {
        {"full stops", "en", "."},
        {"digits", "en", "1234567890"},
        {"digits", "zh", "1234567890"},
        {"one word", "en", "abcdefghij"},
        {"short pieces", "en", "123,"},
        {"without sentence marks", "ja", "これは普通の文章です"},
        {"without sentence marks", "zh", "这是一个普通的句子"},
    };
    constexpr std::size_t kSmall = 16 * 1024;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::string(shape.name) + " in " + shape.language);
        const double small = reading_seconds(repeated(shape.unit, kSmall), shape.language);
        const double large = reading_seconds(repeated(shape.unit, 8 * kSmall), shape.language);
        EXPECT_LE(large, 24 * small) << small << " s for 16 KB, " << large << " s for 128 KB";
    }
}

// A long run of digits is cut into pieces; each piece is read digit by digit, and the readings of
// two pieces of one run are two words, not one.
TEST(LongTextTest, ALongRunOfDigitsIsReadDigitByDigitAcrossItsPieces) {
    const std::string digits = repeated("1234567890", 10000);
    const auto spoken = spoken_form(digits, "en");
    ASSERT_TRUE(spoken.has_value());
    std::string expected;
    const char* const words[] = {"zero", "one", "two",   "three", "four",
                                 "five", "six", "seven", "eight", "nine"};
    for (char d : digits) {
        if (!expected.empty()) expected += ' ';
        expected += words[d - '0'];
    }
    EXPECT_EQ(*spoken, expected);
}

}  // namespace
}  // namespace vori::grammars
