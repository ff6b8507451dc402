/*
 * Checks which words are taken as names and which are passed over, then that a limit keeps the
 * latest finds.
 */
#include "voxtil/dictation/ScreenTerms.h"

#include <gtest/gtest.h>

namespace voxtil {
namespace {

using Terms = std::vector<std::string>;

TEST(ScreenTermsTest, PicksNamesNotSentenceStartsOrOrdinaryWords) {
    struct Case {
        std::string text;
        Terms terms;
    };
    // "Meeting" and "Send" are left out because they start sentences. The two long words have 31
    // and 30 letters, so only the second fits the length range, and "Abc" is too short.
    const Case cases[] = {
        {"Meeting with Lisbon office about the macOS launch. Send it to Nairobi",
         {"Lisbon", "macOS", "Nairobi"}},
        {"we said Hello and Thanks to Monday", {}},
        {"Zurich", {}},
        {"Call.\nZurich waits", {}},
        {"Call. (Zurich waits", {}},
        {"Call. \"Zurich\" waits", {}},
        {"see Zurich and zurich and ZURICH", {"Zurich"}},
        {"ask DevOps about iPhone", {"DevOps", "iPhone"}},
        {"the Abc and Abcdefghijklmnopqrstuvwxyzabcde and Abcdefghijklmnopqrstuvwxyzabcd",
         {"Abcdefghijklmnopqrstuvwxyzabcd"}},
        {"don't say Won't", {}},  // apostrophes split: Won, t
        {"met 3 Berliner friends, Kestrel too", {"Berliner", "Kestrel"}},
        {"1 Kestrel", {"Kestrel"}},  // a digit ends the pending sentence start
        {"- Kestrel", {"Kestrel"}},
        {"visit Zoë, Zoëlle and Ågren", {"Zoëlle", "Ågren"}},  // Zoë has three characters
        {"x\nKestrel", {}},                                    // a line feed starts a sentence
        {"x\r\nKestrel", {"Kestrel"}},                         // CR LF is one character, plain white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ScreenTerms::extract(c.text, 40), c.terms);
    }
}

TEST(ScreenTermsTest, KeepsTheLastTermsUpToTheLimit) {
    // The "x" uses up the sentence start, so the first name after it counts, and is itself too
    // short to be a term.
    std::string text = "x";
    Terms all;
    for (int i = 0; i < 50; ++i) {
        std::string word = "Name";
        // For i = 26 the loop sees n = 26 and then 0, which gives "Nameaa"; 27 gives "Namebb". All
        // 50 words differ, so none is lost as a duplicate.
        for (int n = i; n >= 0; n -= 26) word += static_cast<char>('a' + (n % 26));
        text += " " + word;
        all.push_back(word);
    }
    const auto found = ScreenTerms::extract(text, 40);
    EXPECT_EQ(found, Terms(all.begin() + 10, all.end()));
    EXPECT_TRUE(ScreenTerms::extract(text, 0).empty());
}

}  // namespace
}  // namespace voxtil
