// Long texts through vori_tn_fst: read sentence by sentence, with the white space between sentences
// kept as written, and no item cut apart where a long sentence is cut.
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

}  // namespace
}  // namespace vori::grammars
