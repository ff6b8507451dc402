/*
 * Runs the tokenizer on small dictionaries written to a temporary directory. Tests start from the
 * shared sample contents and change the words, connection costs, character ranges or unknown-word
 * templates that the case depends on. They then compare surfaces, pronunciations or whole words,
 * and where two entries share a surface the pronunciation shows which one the path took.
 */
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseTokenizer.h"

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MecabDictionaryWriter.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Word = JapaneseTokenizer::Word;

class JapaneseTokenizerTest : public ::testing::Test {
protected:
    // Every call writes to the test's one directory, so the tests finish with one tokenizer before
    // asking for the next.
    JapaneseTokenizer tokenizer(const tk::MecabDictionaryContents& contents) {
        tk::writeMecabDictionary(tmp.path(), contents);
        return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(tmp.path()));
    }
    static std::vector<std::string> surfaces(const std::vector<Word>& words) {
        std::vector<std::string> out;
        for (const Word& word : words) out.push_back(word.surface);
        return out;
    }
    static std::vector<std::string> prons(const std::vector<Word>& words) {
        std::vector<std::string> out;
        for (const Word& word : words) out.push_back(word.pron);
        return out;
    }

    // は and な are each a noun and a particle; the pronunciation tells which was chosen. A noun
    // before a particle is cheap and a particle before a noun dear, so only the matrix decides.
    static tk::MecabDictionaryContents ambiguous() {
        tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
        contents.words = {{"は", 1, 1, 100, "名詞,ハ,ハ"},
                      {"は", 2, 2, 100, "助詞,ワ,ハ"},
                      {"な", 1, 1, 100, "名詞,ナ,ナ"},
                      {"な", 2, 2, 100, "助詞,ネ,ナ"}};
        // Each pair is the right id of the earlier word and the left id of the later one. Noun
        // then particle costs 100 + 100 - 200 = 0, while particle then noun costs 100 + 100 + 200
        // = 400.
        contents.connections = {{{1, 2}, -200}, {{2, 1}, 200}};
        return contents;
    }

    testing::TemporaryDirectory tmp;
};

TEST_F(JapaneseTokenizerTest, TheCheapestPathOfTheSampleDictionary) {
    const auto words = tokenizer(tk::sampleJapaneseDictionary()).tokenize("わたしはがっこうへいく。");
    EXPECT_EQ(surfaces(words), (std::vector<std::string>{"わたし", "は", "がっこう", "へ", "いく", "。"}));
    EXPECT_EQ(prons(words), (std::vector<std::string>{"ワタシ", "ワ", "ガッコウ", "エ", "イク", ""}));
    EXPECT_EQ(words[2], (Word{"がっこう", "ガッコウ", "ガッコウ", 6, false}));
    EXPECT_EQ(words[5].charType, 3);
}

TEST_F(JapaneseTokenizerTest, EmptyAndWhiteSpaceTextsHaveNoWords) {
    const auto sample = tokenizer(tk::sampleJapaneseDictionary());
    // Only the start node reaches the end of these texts, and the tokenizer does not count it as a
    // word.
    for (const char* text : {"", " ", "\u3000\t\n", "\r\n "}) EXPECT_TRUE(sample.tokenize(text).empty()) << text;
}

TEST_F(JapaneseTokenizerTest, TheMatrixDecidesAndSpacesConnectTheirNeighbours) {
    const auto t = tokenizer(ambiguous());
    const std::vector<std::string> nounThenParticle{"ハ", "ネ"};
    EXPECT_EQ(prons(t.tokenize("はな")), nounThenParticle);
    EXPECT_EQ(prons(t.tokenize("は な")), nounThenParticle);
    EXPECT_EQ(prons(t.tokenize("は\u3000\u3000な")), nounThenParticle);
    // Leading spaces carry the start node forward and trailing ones carry the last words to the
    // end, so neither changes the result.
    EXPECT_EQ(prons(t.tokenize("  はな ")), nounThenParticle);
    EXPECT_EQ(surfaces(t.tokenize("\u3000は な")), (std::vector<std::string>{"は", "な"}));

    tk::MecabDictionaryContents swapped = ambiguous();
    // With the signs exchanged, particle then noun becomes the cheap order, so the same text now
    // reads ワ, ナ.
    swapped.connections = {{{1, 2}, 200}, {{2, 1}, -200}};
    EXPECT_EQ(prons(tokenizer(swapped).tokenize("は な")), (std::vector<std::string>{"ワ", "ナ"}));
}

TEST_F(JapaneseTokenizerTest, UnknownWordsByCategory) {
    tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
    // Kanji propose one or two characters, no run; 一 has a category without a name.
    contents.ranges.push_back({0x4E00, 0x9FFF, tk::categoryRecord(2, 2, false, false)});
    // Lies inside the kanji range pushed before it and has to take precedence for this one
    // character. Type 20 is past the 18 category bits, so 一 is proposed by itself, yet the word
    // still reports 20.
    contents.ranges.push_back({0x4E00, 0x4E00, tk::categoryRecord(20, 0, false, false)});
    contents.ranges.push_back({0x0391, 0x03C9, tk::categoryRecord(9, 0, false, false)});
    const auto t = tokenizer(contents);

    const auto katakana = t.tokenize("カタカナ");
    EXPECT_EQ(katakana, (std::vector<Word>{{"カタカナ", "", "", 7, true}}));
    EXPECT_EQ(surfaces(t.tokenize("漢字")), (std::vector<std::string>{"漢字"}));
    // 漢字+語 and 漢+字語 cost the same; the node made first (字語, at the earlier start) wins.
    EXPECT_EQ(surfaces(t.tokenize("漢字語")), (std::vector<std::string>{"漢", "字語"}));
    EXPECT_EQ(t.tokenize("一"), (std::vector<Word>{{"一", "", "", 20, true}}));
    // A character no word starts with and whose category proposes neither runs nor lengths.
    EXPECT_EQ(surfaces(t.tokenize("ΩΩ")), (std::vector<std::string>{"Ω", "Ω"}));
    EXPECT_EQ(surfaces(t.tokenize("々々")), (std::vector<std::string>{"々", "々"}));

    // A long run is one word.
    std::string run;
    // At three bytes each this makes 150,000 bytes, enough for a run walked anew from every
    // position to show as a very slow test.
    for (int i = 0; i < 50'000; ++i) run += "ア";
    const auto words = t.tokenize(run);
    // Stops the test here on a wrong count, since the next line reads words[0].
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].surface.size(), run.size());
}

TEST_F(JapaneseTokenizerTest, InvokedCategoriesCompeteWithDictionaryWords) {
    tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
    // Katakana invoke: the unknown run beats ラーメン plus an unknown ス.
    EXPECT_EQ(tokenizer(contents).tokenize("ラーメンス"), (std::vector<Word>{{"ラーメンス", "", "", 7, true}}));
    // With this record no unknown candidate spans all five characters from ラ, so the dictionary's
    // ラーメン wins and ス is left as an unknown word.
    contents.ranges.push_back({0x30A1, 0x30FF, tk::categoryRecord(7, 2, true, false)});
    const auto words = tokenizer(contents).tokenize("ラーメンス");
    EXPECT_EQ(surfaces(words), (std::vector<std::string>{"ラーメン", "ス"}));
    EXPECT_FALSE(words[0].isUnknown);
    EXPECT_EQ(words[0].charType, 7);  // the first character's category, for dictionary words too
}

TEST_F(JapaneseTokenizerTest, TiesGoToTheDictionaryAndIdsOutsideTheMatrixCostNothing) {
    tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
    // Dictionary candidates become nodes before unknown ones, and the final choice keeps the first
    // of equal scores, so the entry with a reading wins.
    contents.words = {{"ア", 1, 1, 5000, "名詞,ア,ア"}};  // same ids and cost as the katakana template
    EXPECT_EQ(tokenizer(contents).tokenize("ア"), (std::vector<Word>{{"ア", "ア", "ア", 7, false}}));

    // Id 9 lies outside the matrix, so ウ costs just its own 300. イ pays both boundary connections,
    // 1000 + 100 + 1000 = 2100, and loses until the connections are cleared, when 100 beats 300.
    contents.words = {{"ア", 1, 1, 100, "名詞,イ,イ"}, {"ア", 9, 9, 300, "名詞,ウ,ウ"}};
    contents.connections = {{{0, 1}, 1000}, {{1, 0}, 1000}};
    EXPECT_EQ(prons(tokenizer(contents).tokenize("ア")), std::vector<std::string>{"ウ"});
    contents.connections.clear();
    EXPECT_EQ(prons(tokenizer(contents).tokenize("ア")), std::vector<std::string>{"イ"});
}

TEST_F(JapaneseTokenizerTest, ScalarsAboveTheTableUseTheRecordOfNul) {
    tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
    // The emoji lie above the character table and so share the record set here for code point 0.
    // They form one run, which ends at が because that character belongs to another category.
    contents.ranges.push_back({0x00, 0x00, tk::categoryRecord(5, 0, true, true)});
    EXPECT_EQ(tokenizer(contents).tokenize("😀😀がっこう"),
              (std::vector<Word>{{"😀😀", "", "", 5, true}, {"がっこう", "ガッコウ", "ガッコウ", 6, false}}));
}

TEST_F(JapaneseTokenizerTest, ATextWithoutAPathHasNoWords) {
    tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
    // Only one template is left, so カ gets lengths but no candidates. No node then reaches the end
    // of the text, and the がっこう already found is dropped with it, while 。 still has its template.
    contents.unknown = {{"SYMBOL", 4, 4, 10, "記号,*,*"}};
    const auto t = tokenizer(contents);
    EXPECT_TRUE(t.tokenize("がっこうカ").empty());
    EXPECT_EQ(surfaces(t.tokenize("がっこう。")), (std::vector<std::string>{"がっこう", "。"}));
}

}  // namespace
}  // namespace aurelon
