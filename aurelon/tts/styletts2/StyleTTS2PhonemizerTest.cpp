#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"

#include <gtest/gtest.h>

#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"
#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"
#include "testing/g2p/G2PModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tg = testing::g2p;

// A small American lexicon in the published file's shape. Every token is one symbol of the text
// cleaner, so all of it survives the filter to the 177 keys but "zzz", whose "ʘx" is two symbols.
const std::string kLexicon = R"({
  "lower": {
    "hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ː", "l", "d"],
    "don't": ["d", "ˈ", "O", "n", "t"], "email": ["ˈ", "i", "m", "A", "l"], "nasa": ["n", "ˈ", "æ", "s", "ə"],
    "us": ["ə", "s"], "boy": ["b", "ˈ", "Y"], "now": ["n", "ˈ", "W"], "kx": ["k", "X"], "eye": ["ˈ", "I"],
    "zzz": ["ʘx"]
  },
  "caseSensitive": {
    "A": ["ˈ", "A"], "I": ["ˈ", "I"], "U": ["j", "ˈ", "u"], "S": ["ˈ", "ɛ", "s"], "B": ["b", "ˈ", "i"],
    "C": ["s", "ˈ", "i"], "D": ["d", "ˈ", "i"], "E": ["ˈ", "i"], "F": ["ˈ", "ɛ", "f"], "Nice": ["n", "ˈ", "i", "s"]
  }
})";

// The symbols of the text cleaner as phoneme tokens: the set a StyleTTS2 lexicon is filtered to.
PhonemeTokenSet cleanerTokens() {
    PhonemeTokenSet tokens;
    for (const auto& [codePoint, id] : StyleTTS2TextCleaner::dictionary())
        tokens.insert(platform::foundation::unicode::fromCodePoints(std::u32string(1, codePoint)));
    return tokens;
}

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const PhonemeTokenSet tokens = cleanerTokens();
        ASSERT_EQ(tokens.size(), 177u);
        tg::writeEnglishModelSet(models.path() / "kokoro");
        models.write("kokoro/" + LexiconAssetCache::englishFileName(false), kLexicon);
        cache.ensureLoaded(models.path() / "kokoro", tokens, LexiconAssetCache::englishFileName(false));
    }

    StyleTTS2Phonemizer phonemizer(bool withoutLetterI = false) const {
        const auto lexicons = cache.lexicons();
        if (!withoutLetterI) return StyleTTS2Phonemizer(lexicons, std::make_shared<G2PModel>(models.path()));
        PronunciationMap caseSensitive = lexicons.caseSensitive();
        caseSensitive.erase("I");
        return StyleTTS2Phonemizer(lexicons.word(), caseSensitive, std::make_shared<G2PModel>(models.path()));
    }

    testing::ScopedEnvironment noCI{"CI", nullptr};
    testing::TemporaryDirectory models;
    LexiconAssetCache cache;
};

TEST_F(StyleTTS2PhonemizerTest, ResolvesWordsInOrderAndExpandsTheShorthand) {
    struct Case {
        std::string text;
        std::string phonemes;
        std::vector<std::string> logs;  // fragments that must be logged
        bool withoutLetterI = false;
    };
    const std::vector<Case> cases{
        // Punctuation stands as its own piece; the diphthong O of "hello" is expanded.
        {"hello, world.",
         "h\u0259l\u02C8o\u028A , w\u02C8\u025C\u02D0ld .",
         {"DEBUG StyleTTS2Phonemizer: Phonemized 4 tokens \u2014 lexicon hits: 2, G2P fallback: 0"}},
        // Letter-name overrides come before the lexicon's "us".
        {"US", "j\u02C8u \u02C8\u025Bs", {}},
        {"AI", "\u02C8e\u026A \u02C8a\u026A", {}},
        // Without the entry for I the override falls back: no lexicon entry, the spelling of a short
        // initialism fails too, the model knows no capitals: the letters pass through, with "." resolved.
        {"AI.",
         "AI .",
         {"NOTICE StyleTTS2Phonemizer: Letter-name override 'AI' unspellable (missing per-letter lexicon "
          "entries); falling back to the bundled pronunciation",
          "NOTICE StyleTTS2Phonemizer: G2P returned nil for 'AI'; passing graphemes"},
         true},
        // The case-sensitive map holds the exact spelling; otherwise the model spells the word.
        {"Nice", "n\u02C8is", {}},
        {"nice", "Na\u026ACE", {"Phonemized 1 tokens \u2014 lexicon hits: 0, G2P fallback: 1"}},
        // Normalised keys: lower case, letters, marks, digits and the apostrophe only.
        {"Don't", "d\u02C8o\u028Ant", {}},
        {"e-mail", "\u02C8ime\u026Al", {}},
        // Four capitals found in the lexicon by their key; five unknown capitals spelled; six go to the
        // model.
        {"NASA", "n\u02C8\u00E6s\u0259", {}},
        {"BCDEF", "b\u02C8i s\u02C8i d\u02C8i \u02C8i \u02C8\u025Bf", {}},
        {"BCDEFA.", "BCDEFA .", {"G2P returned nil for 'BCDEFA'; passing graphemes"}},
        // A capital outside ASCII is never spelled.
        {"\u00C9B.", "\u00C9B .", {"G2P returned nil for '\u00C9B'; passing graphemes"}},
        // Only A, I, O, W and Y are shorthand.
        {"boy now kx eye", "b\u02C8\u0254\u026A n\u02C8a\u028A kX \u02C8a\u026A", {}},
        // An entry that lost its tokens to the filter is not found; the model spells the word.
        {"zzz", "ZZZ", {}},
        // Other characters are tokens of their own; quotation marks of the table are punctuation.
        {"\u201Chello\u201D (now)",
         "\u201C h\u0259l\u02C8o\u028A \u201D ( n\u02C8a\u028A )",
         {"G2P returned nil for '('", "G2P returned nil for ')'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::LogCapture log;
        EXPECT_EQ(phonemizer(c.withoutLetterI).phonemize(c.text), c.phonemes);
        for (const auto& fragment : c.logs) EXPECT_TRUE(log.contains(fragment)) << fragment;
    }
}

TEST_F(StyleTTS2PhonemizerTest, UnresolvedTextFailsQuotingFortyCharactersOfTheInput) {
    const auto failure = [&](const std::string& text) {
        try {
            phonemizer().phonemize(text);
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
            return std::string(error.what());
        }
        return std::string("resolved");
    };
    EXPECT_EQ(failure("BCDEFA"),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='BCDEFA')");
    // Leading white space counts among the forty characters; é is one character of two bytes.
    EXPECT_EQ(failure("   \u00C9\u00C9\u00C9\u00C9\u00C9\u00C9 ZZZZZZZZZZ QQQQQQQQQQ XXXXXXXXXX VVVVVVVVVV"),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='   "
              "\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9 ZZZZZZZZZZ QQQQQQQQQQ XXXXXXXX')");
    // The same unknown word with a full stop gives its letters and the stop.
    EXPECT_EQ(phonemizer().phonemize("BCDEFA."), "BCDEFA .");
}

TEST_F(StyleTTS2PhonemizerTest, BlankTextTouchesNeitherNormaliserNorModel) {
    testing::LogCapture log;
    const auto g2p = std::make_shared<G2PModel>(models.path() / "nowhere");
    const StyleTTS2Phonemizer blank(cache.lexicons(), g2p);
    for (const char* text : {"", "   ", "\n\t \u3000"}) EXPECT_EQ(blank.phonemize(text), "");
    EXPECT_EQ(g2p->encoder(), nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(blank.encode(" "), std::vector<std::int32_t>{0});
}

TEST_F(StyleTTS2PhonemizerTest, AModelThatCannotLoadLeavesTheWordsLetters) {
    const auto g2p = std::make_shared<G2PModel>(models.path() / "nowhere");
    const StyleTTS2Phonemizer unloadable(cache.lexicons(), g2p);
    const std::string vocab = (models.path() / "nowhere" / "kokoro" / "g2p_vocab.json").string();
    {
        testing::LogCapture log;
        EXPECT_EQ(unloadable.phonemize("hello cat."), "h\u0259l\u02C8o\u028A cat .");
        EXPECT_TRUE(
            log.contains("WARN StyleTTS2Phonemizer: G2P failed for 'cat': Failed to load G2P g2p_vocab.json: "
                         "g2p_vocab.json not found at " +
                         vocab + "; passing graphemes"));
    }
    {
        // With CI set the model answers nothing instead of failing.
        testing::ScopedEnvironment ci("CI", "true");
        testing::LogCapture log;
        EXPECT_EQ(unloadable.phonemize("hello cat."), "h\u0259l\u02C8o\u028A cat .");
        EXPECT_TRUE(
            log.contains("NOTICE StyleTTS2Phonemizer: G2P returned nil for 'cat'; passing graphemes"));
        EXPECT_FALSE(log.contains("G2P failed for"));
    }
}

TEST_F(StyleTTS2PhonemizerTest, NormalisesTextAndEncodesWithThePad) {
    const auto p = phonemizer();
    // The normaliser spells the number; the model spells the word it becomes.
    EXPECT_EQ(p.phonemize("hello 2"), "h\u0259l\u02C8o\u028A Ta\u028Ao\u028A");
    EXPECT_EQ(p.encode("hello."), StyleTTS2TextCleaner::encode("h\u0259l\u02C8o\u028A .", true));
    // Ill-formed UTF-8 never crashes: the bad byte reads as U+FFFD, a piece of its own that the table drops.
    EXPECT_EQ(p.phonemize("hello \xFF."), "h\u0259l\u02C8o\u028A \uFFFD .");
    EXPECT_EQ(p.encode("hello \xFF."), StyleTTS2TextCleaner::encode("h\u0259l\u02C8o\u028A  .", true));
    // A capital carrying a mark is another character and stays.
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("nA\u0329Ol"), "nA\u0329o\u028Al");
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AIOWYXa\u0259"),
              "e\u026Aa\u026Ao\u028Aa\u028A\u0254\u026AXa\u0259");
}

TEST_F(StyleTTS2PhonemizerTest, AnEmptyLowerCaseLexiconLogsNoSummary) {
    testing::LogCapture log;
    const StyleTTS2Phonemizer bare(PronunciationMap{}, cache.lexicons().caseSensitive(),
                                   std::make_shared<G2PModel>(models.path()));
    EXPECT_EQ(bare.phonemize("US, cat"), "j\u02C8u \u02C8\u025Bs , Ce\u026AT");
    EXPECT_FALSE(log.contains("Phonemized"));
}

}  // namespace
}  // namespace aurelon
