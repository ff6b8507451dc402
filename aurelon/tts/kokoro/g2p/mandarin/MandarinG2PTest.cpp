/*
 * Pins down the converter's exact phoneme strings with small hand-made dictionaries, so an
 * expected symbol can be traced to a reading in the test. The first group builds MandarinG2P
 * directly, mostly without a model, and covers punctuation sources, dropped syllables, segment
 * priority and odd input. The fixture group goes through KokoroAneConverters and writes a scripted
 * g2pW model to disk, so each score row decides a reading. Dictionary readings and model choices
 * are kept different on purpose: the tone digit or initial in the output shows which stage
 * supplied it.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2P.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneConverters.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/G2pwModelSet.h"
#include "testing/kokoro/MandarinAssetFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Sources = KokoroAnePunctuationSources;

MandarinPinyinDict dict() {
    // The order inside each list matters: without a model a lone character takes its first
    // reading, so 行 gives ㄒ应2 and 得 gives ㄉㄜ2 below. 一 and 重庆 are absent as entries here and among
    // the phrases, and other tests build on such gaps.
    const MandarinPinyinDict::SingleEntries singles{
        {U'你', {"nǐ"}},          {U'好', {"hǎo", "hào"}},   {U'世', {"shì"}},  {U'界', {"jiè"}},
        {U'中', {"zhōng", "zhòng"}}, {U'文', {"wén"}},        {U'行', {"xíng", "háng"}}, {U'得', {"dé", "děi"}},
        {U'二', {"èr"}},          {U'千', {"qiān"}},          {U'零', {"líng"}}, {U'十', {"shí"}},
        {U'四', {"sì"}},          {U'重', {"zhòng", "chóng"}}, {U'庆', {"qìng"}}, {U'嗯', {"ńg"}},
        {U'儿', {"ér"}},          {U'哪', {"nǎ"}},            {U'不', {"bù"}},   {U'是', {"shì"}},
    };
    // 嗯好 is a phrase so that the syllable that cannot be spelled sits inside a word, with a good
    // syllable after it.
    const MandarinPinyinDict::PhraseEntries phrases{
        {"你好", {"nǐ", "hǎo"}}, {"世界", {"shì", "jiè"}}, {"中文", {"zhōng", "wén"}}, {"嗯好", {"ńg", "hǎo"}},
    };
    return MandarinPinyinDict(MandarinPinyinDict::PhraseMap(phrases), MandarinPinyinDict::SingleMap(singles));
}

// Returns the message of the expected error, or "(converted)" when nothing is thrown, so one
// string comparison covers both outcomes. An exception of another type is not caught and fails the
// test by itself.
std::string failureOf(const MandarinG2P& g2p, std::string_view text) {
    try {
        g2p.phonemizeTracingPunctuation(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.what();
    }
    return "(converted)";
}

TEST(MandarinG2PTest, TextBecomesSymbolsWithTheSourcesOfItsPauses) {
    const MandarinG2P g2p(dict(), std::nullopt, nullptr);
    // Source keys count characters of the phoneme string, not bytes. In the fourth case ㄋㄧ2ㄏㄠ3
    // fills 0 to 5, so the comma is at 6; the space is 7, the six symbols of 世界 are 8 to 13, and
    // "!" lands at 14.
    const std::tuple<std::string, std::string, Sources> cases[] = {
        {"，", ",", {{0, "，"}}},
        {"a   b", "a b", {}},
        {"你好，世界", "ㄋㄧ2ㄏㄠ3, ㄕ十4ㄐㄝ4", {{6, "，"}}},
        {"你好, 世界!", "ㄋㄧ2ㄏㄠ3, ㄕ十4ㄐㄝ4!", {{6, ","}, {14, "!"}}},
        {"abc中文", "abcㄓ中1文2", {}},
        {"《中文》\n", "\u201Cㄓ中1文2\u201D", {{0, "《"}, {6, "》"}}},
        {"2024", "ㄦ4/ㄑ言1/ㄌ应2/ㄦ4/ㄕ十2/ㄙㄭ4", {}},
        {"行", "ㄒ应2", {}},
        {"得", "ㄉㄜ2", {}},
        {"哪儿", "ㄋㄚR3", {}},       // erhua: 儿 joins the syllable before it
        {"不是", "ㄅㄨ2ㄕ十4", {}},   // 不 before a fourth tone
        {"中👍x", "ㄓ中1👍x", {}},     // no reading: literal
    };
    for (const auto& [text, phonemes, sources] : cases) {
        SCOPED_TRACE(text);
        const KokoroAnePhonemeChunk chunk = g2p.phonemizeTracingPunctuation(text);
        EXPECT_EQ(chunk.phonemes, phonemes);
        EXPECT_EQ(chunk.sources, sources);
    }
    EXPECT_EQ(g2p.phonemize("中文"), "ㄓ中1文2");
}

TEST(MandarinG2PTest, NothingToSayFailsAndUnspellableSyllablesAreDropped) {
    const MandarinG2P g2p(dict(), std::nullopt, nullptr);
    // An empty text and one of only whitespace, the ideographic space U+3000 included, give the
    // same message; a text that has characters but yields no symbols is reported with the text
    // itself.
    EXPECT_EQ(failureOf(g2p, ""), "KokoroAne input processing failed: (empty input)");
    EXPECT_EQ(failureOf(g2p, " \n\u3000"), "KokoroAne input processing failed: (empty input)");
    testing::LogCapture logs;
    EXPECT_EQ(failureOf(g2p, "嗯"), "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '嗯'");
    // The word separator before the dropped syllable moves to the next one written.
    EXPECT_EQ(g2p.phonemize("中嗯好"), "ㄓ中1/ㄏㄠ3");
    // Two warnings are expected because 嗯 was dropped once in the failing call and once inside
    // 中嗯好.
    EXPECT_EQ(logs.count("WARN MandarinG2P: Mandarin G2P dropped untranslatable syllable 'ng2'"), 2u);
}

TEST(MandarinG2PTest, SegmentsComeFromTheLexiconThenPhrasesThenHmmWords) {
    // The three lines cover both notations: numbered pinyin, which is still turned into symbols,
    // and "@", whose symbols are taken as written. That makes 嗯 speakable here although its
    // dictionary reading is not.
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("重庆 chong2 qing4\n嗯 @ㄣ4\n中 @ㄓ中4\n");
    const MandarinG2P custom(dict(), lexicon);
    EXPECT_EQ(custom.phonemize("重庆"), "ㄔ中2ㄑ应4");
    EXPECT_EQ(custom.phonemize("嗯"), "ㄣ4");
    EXPECT_EQ(custom.phonemize("中文"), "ㄓ中4文2");  // the user's word before the phrase
    // After a custom word 儿 has nothing to join; after dictionary words it does.
    EXPECT_EQ(custom.phonemize("重庆儿").find('R'), std::string::npos);
    EXPECT_NE(custom.phonemize("重庆儿").find("ㄦ2"), std::string::npos);
    const MandarinG2P plain(dict(), MandarinCustomLexicon::empty());
    // Erhua puts R before the tone digit of the syllable it joins, hence 应R4 and no separate ㄦ2.
    EXPECT_NE(plain.phonemize("重庆儿").find("ㄑ应R4"), std::string::npos);

    // The HMM makes one word of 二十四 (no separators inside), where single characters are three.
    const std::array<float, 4> begins{-1, -20, -20, -10}, inside{-20, -1, -20, -10}, ends{-20, -20, -1, -10};
    // Each character scores -1 in one slot and -10 or worse in the others: 二 in the first, 十 in
    // the second, 四 in the third. The cheapest path therefore runs through all three as a single
    // word.
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()),
        tk::emitRecord(U'二', begins) + tk::emitRecord(U'十', inside) + tk::emitRecord(U'四', ends)));
    EXPECT_EQ(MandarinG2P(dict(), hmm, nullptr).phonemize("二十四"), "ㄦ4ㄕ十2ㄙㄭ4");
    EXPECT_EQ(MandarinG2P(dict(), std::nullopt, nullptr).phonemize("二十四"), "ㄦ4/ㄕ十2/ㄙㄭ4");
}

// At every position the longest phrase that matches wins, whichever lengths the dictionary's phrases
// have (here 2, 4 and 200 characters, none of 3), up to the very end of the text.
TEST(MandarinG2PTest, TheLongestPhraseWinsWhateverLengthsThePhrasesHave) {
    // The phrase reads 文 as wèn while the single entry reads it wén, so a 4 in the output marks
    // the phrase and a 2 marks the single character.
    std::string long200;
    std::vector<std::string> readings200;
    for (int i = 0; i < 200; ++i) {
        long200 += "文";
        readings200.push_back("wèn");
    }
    // The same trick tells the shorter entries apart: 中华 alone gives tones 4 4, the four-character
    // phrase 1 2 4 3, and the singles 1 2 2 2.
    const MandarinPinyinDict dictionary(
        MandarinPinyinDict::PhraseMap({{"中华", {"zhòng", "huà"}},
                                       {"中华人民", {"zhōng", "huá", "rèn", "mǐn"}},
                                       {long200, readings200}}),
        MandarinPinyinDict::SingleMap(
            {{U'中', {"zhōng"}}, {U'华', {"huá"}}, {U'人', {"rén"}}, {U'民', {"mín"}}, {U'文', {"wén"}}}));
    const MandarinG2P g2p(dictionary, std::nullopt, nullptr);
    const MandarinG2P singles(MandarinPinyinDict(MandarinPinyinDict::PhraseMap(), dictionary.singles()),
                              std::nullopt, nullptr);
    std::string spoken200;
    for (int i = 0; i < 200; ++i) spoken200 += "文4";
    const std::pair<std::string, std::string> cases[] = {
        {"中华人民", "ㄓ中1ㄏ穵2ㄖㄣ4ㄇ阴3"},  // the four-character phrase, not 中华 and two singles
        {"中华人", "ㄓ中4ㄏ穵4/ㄖㄣ2"},       {"人中华", "ㄖㄣ2/ㄓ中4ㄏ穵4"},         {long200, spoken200},
        {long200 + "文", spoken200 + "/文2"}, {"中" + long200, "ㄓ中1/" + spoken200},
    };
    // 中华人 shows the step back: no phrase of three or four characters matches, so 中华 is taken and 人
    // is read alone after a separator.
    for (const auto& [text, phonemes] : cases) {
        SCOPED_TRACE(text.substr(0, 12));
        EXPECT_EQ(g2p.phonemize(text), phonemes);
    }
    // Without phrases every character is read alone.
    EXPECT_EQ(singles.phonemize("中华"), "ㄓ中1/ㄏ穵2");
}

TEST(MandarinG2PTest, AnyTextGivesPhonemes) {
    const MandarinG2P g2p(dict(), std::nullopt, nullptr);
    std::string longText;
    while (longText.size() < 240000) longText += "你好，行一不2024。abc 👍e\u0301";
    // Malformed UTF-8 becomes U+FFFD and is passed on; the two leading bytes of a cut-off
    // three-byte character give one replacement, not two.
    const std::pair<std::string, std::string> cases[] = {
        {"👍", "👍"},
        {"e\u0301中", "e\u0301ㄓ中1"},
        {"\xff行", "\uFFFDㄒ应2"},
        {"\xe4\xb8", "\uFFFD"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes);
    const KokoroAnePhonemeChunk chunk = g2p.phonemizeTracingPunctuation(longText);
    EXPECT_GT(chunk.phonemes.size(), longText.size() / 2);
    // Each repetition holds two pause marks, ， and 。. The pattern is 36 bytes, so the text stops
    // at 6667 repetitions (240012 bytes) and 13334 sources are expected.
    EXPECT_EQ(chunk.sources->size(), 2 * (longText.size() / std::string("你好，行一不2024。abc 👍e\u0301").size()));
}

TEST(MandarinG2PTest, LooksLikeHanzi) {
    // The last case shows that one ideograph anywhere is enough; kana such as の does not count.
    const std::pair<std::string, bool> cases[] = {{"abc", false}, {"〇", true}, {"の", false}, {"", false}, {"a中", true}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), expected) << text;
}

// The converter table's g2pW and Mandarin entries over a scripted polyphone model.
class MandarinG2PModelTest : public ::testing::Test {
protected:
    KokoroAneConverters::MandarinConverter converter(const std::vector<std::vector<float>>& scores,
                                                     const std::string& catalogue = tk::sampleG2pwCatalogue()) {
        // The counter gives every call its own folder, so a test that builds two converters does
        // not overwrite the first one's assets.
        const auto folder = dir_.path() / std::to_string(++count_);
        tk::G2pwModelOptions options;
        options.scores = scores;
        tk::writeG2pwAssets(folder, tk::sampleG2pwVocab(), catalogue, options);
        const KokoroAneConverters converters = KokoroAneConverters::available();
        return converters.makeMandarin(dict(), std::nullopt, converters.loadG2pw(folder));
    }

    testing::TemporaryDirectory dir_;
    int count_ = 0;
};

TEST_F(MandarinG2PModelTest, AmbiguousCharactersAreReadByTheModelWithTheMainlandPreference) {
    const auto g2p = converter(tk::sampleG2pwScores());
    const MandarinCustomLexicon none;
    EXPECT_EQ(g2p("行", none).phonemes, "ㄏㄤ2");
    EXPECT_EQ(g2p("得", none).phonemes, "ㄉㄟ3");     // Taiwan ㄉㄞˇ read as mainland děi
    EXPECT_EQ(g2p("中文，行", none).phonemes, "ㄓ中1文2, ㄏㄤ2");
    EXPECT_EQ(g2p("重", MandarinCustomLexicon::parse("重 zhong4\n")).phonemes, "ㄓ中4");  // the user's word stands
}

TEST_F(MandarinG2PModelTest, ALabelThatIsNoSyllableNeverReplacesTheDictionaryReading) {
    // A damaged catalogue gives 行 a third label, "X", which sorts first (labels 0 X, 1 ㄉㄜˊ, 2 ㄉㄞˇ,
    // 3 ㄏㄤˊ, 4 ㄒㄧㄥˊ, ...), and the model scores it far above the others. Its score must count
    // for the dictionary's own reading (xíng) rather than reach the phonemes; without it háng wins.
    std::vector<std::vector<float>> scores = tk::sampleG2pwScores();
    // The extra label takes index 0 and shifts the others up by one, so every row needs a new
    // first column to stay aligned with the catalogue.
    for (std::vector<float>& row : scores) row.insert(row.begin(), 0.0f);
    // This row decides 行. X counts for xíng, giving 50 + 1 = 51 against 5 for háng; once the 50 is
    // set to 0 below, it is 1 against 5 and háng wins.
    scores[4] = {50, 0, 0, 5, 1, 0, 0};
    testing::LogCapture logs;
    EXPECT_EQ(converter(scores, tk::sampleG2pwCatalogue() + "行 X\n")("中行", {}).phonemes, "ㄓ中1/ㄒ应2");
    scores[4][0] = 0;
    EXPECT_EQ(converter(scores, tk::sampleG2pwCatalogue() + "行 X\n")("中行", {}).phonemes, "ㄓ中1/ㄏㄤ2");
    EXPECT_EQ(logs.count("is not a known syllable"), 0u);
}

TEST_F(MandarinG2PModelTest, OneConverterServesSeveralThreads) {
    const auto g2p = converter(tk::sampleG2pwScores());
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("重 chong2\n");
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            // Each thread writes only its own element, so no lock is needed, and the join below
            // comes before the read. Odd threads use a lexicon and even ones an empty one, which
            // would expose state leaking between calls. The result of the last round is the one
            // compared.
            for (int k = 0; k < 5; ++k) results[t] = g2p(t % 2 ? "行得重" : "得行", t % 2 ? lexicon : MandarinCustomLexicon()).phonemes;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(results, (std::vector<std::string>{"ㄉㄟ3/ㄏㄤ2", "ㄏㄤ2/ㄉㄟ3/ㄔ中2", "ㄉㄟ3/ㄏㄤ2", "ㄏㄤ2/ㄉㄟ3/ㄔ中2"}));
}

TEST_F(MandarinG2PModelTest, AFailingModelCostsOneWarningAndOnlyWhenAsked) {
    const auto g2p = converter({{0, 0, 0, 0, 0, 0}});  // every character's token is past the table
    testing::LogCapture logs;
    // 好 has two readings on its own, but the phrase 你好 settles it, so the broken model is not run.
    EXPECT_EQ(g2p("你好", {}).phonemes, "ㄋㄧ2ㄏㄠ3");  // no ambiguous character: no prediction
    EXPECT_EQ(logs.count("g2pW disambiguation failed"), 0u);
    // 行 falls back to its first dictionary reading, xíng; the failure does not reach the caller.
    EXPECT_EQ(g2p("中行", {}).phonemes, "ㄓ中1/ㄒ应2");
    EXPECT_EQ(logs.count("WARN MandarinG2P: g2pW disambiguation failed ("), 1u);
    EXPECT_EQ(logs.count(") \u2014 falling back to dict pick"), 1u);
}

}  // namespace
}  // namespace aurelon
