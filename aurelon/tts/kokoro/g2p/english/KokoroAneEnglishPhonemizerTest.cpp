/*
 * Checks how English text becomes a phoneme string, against a fixture lexicon whose pronunciations
 * come from the same helpers that write it to disk, so expectations follow the fixture instead of
 * repeating its strings. The suite writes the lexicon once, loads it through the cache, and shares
 * directory, cache and vocabulary between tests; each phonemizer is built from them on demand.
 * Most tests walk a table of texts and compare the output, and often also the keys a recording
 * fallback was asked for, which shows the step at which a word was resolved. The last tests cover
 * very long words, the way on to vocabulary ids, and map sharing.
 */
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/EnglishLexiconFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using Phonemizer = KokoroAneEnglishPhonemizer;
using Tokens = std::vector<std::string>;
using Words = std::vector<std::string>;

// The fixture's pronunciation of a lower-case word, or of a case-sensitive one.
std::string p(const std::string& word) {
    return tk::englishPronunciation(word);
}
std::string cs(const std::string& word) {
    return tk::englishPronunciation(word, true);
}

// Answers from a table of keys (nothing for other keys, or an error for the key "boom"), recording
// every key asked.
struct RecordingFallback {
    // A key mapped to an empty list is not the same as a missing key: the first answers with an
    // optional that holds no tokens, the second with nullopt. The phonemizer is expected to treat
    // both as no answer.
    std::map<std::string, Tokens> answers;
    // Grows over successive calls in the order asked, so a test that reuses one recorder has to
    // clear it before comparing again.
    std::vector<std::string> keys;

    // The returned function holds a pointer to this object, so the recorder must stay alive and in
    // place for as long as the function may be called.
    Phonemizer::Fallback function() {
        return [this](const std::string& key) -> std::optional<Tokens> {
            // Recorded before the throw below, so that a failing key still shows up in the list.
            keys.push_back(key);
            if (key == "boom") throw std::runtime_error("model exploded");
            const auto hit = answers.find(key);
            if (hit == answers.end()) return std::nullopt;
            return hit->second;
        };
    }
};

// The fixture lexicon as the engine loads it: through the lexicon cache from "us_lexicon_cache.json".
class KokoroAneEnglishPhonemizerTest : public ::testing::Test {
protected:
    // Order matters: the lexicon has to be on disk before the cache is asked to load from that
    // directory.
    static void SetUpTestSuite() {
        directory_ = new testing::TemporaryDirectory;
        tk::writeEnglishLexicon(*directory_ / "us_lexicon_cache.json");
        cache_ = new LexiconAssetCache;
        cache_->ensureLoaded(directory_->path(), tk::englishLexiconTokens(), "us_lexicon_cache.json");
        vocab_ =
            new KokoroAneVocab(KokoroAneVocab::Map(tk::englishVocab().begin(), tk::englishVocab().end()));
    }
    static void TearDownTestSuite() {
        delete vocab_;
        delete cache_;
        delete directory_;
    }

    // Leaving `punctuation` unset means the vocabulary's own punctuation, while an engaged but
    // empty set allows none. So make({}, {}, true) still lets "!" through, and make({},
    // Phonemizer::CharacterSet{}) drops it.
    static Phonemizer make(Phonemizer::CustomLexicon custom = {},
                           std::optional<Phonemizer::CharacterSet> punctuation = {}, bool british = false) {
        const auto lexicons = cache_->lexicons();
        return Phonemizer(lexicons.sharedWord(), lexicons.sharedCaseSensitive(), std::move(custom),
                          punctuation ? *punctuation : Phonemizer::punctuationOf(*vocab_), british);
    }

    // The fixture's maps with some entries removed.
    static Phonemizer without(const Words& lower, const Words& caseSensitive, bool british = false) {
        // Deep copies, because the cache's maps are shared by the whole suite: erasing from them
        // in place would change what later tests find.
        auto lowerMap = std::make_shared<PronunciationMap>(cache_->lexicons().word());
        auto caseMap = std::make_shared<PronunciationMap>(cache_->lexicons().caseSensitive());
        for (const auto& word : lower) lowerMap->erase(word);
        for (const auto& word : caseSensitive) caseMap->erase(word);
        return Phonemizer(lowerMap, caseMap, {}, Phonemizer::punctuationOf(*vocab_), british);
    }

    // Runs the text with a fallback that knows no word and gives the error's message, or the
    // marker "no failure" when phonemize returns. An exception of another type passes through and
    // fails the test.
    static std::string failureOf(const Phonemizer& phonemizer, const std::string& text) {
        RecordingFallback fallback;
        try {
            phonemizer.phonemize(text, fallback.function());
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            return error.text();
        }
        return "no failure";
    }

    static testing::TemporaryDirectory* directory_;
    static LexiconAssetCache* cache_;
    static KokoroAneVocab* vocab_;
};

testing::TemporaryDirectory* KokoroAneEnglishPhonemizerTest::directory_ = nullptr;
LexiconAssetCache* KokoroAneEnglishPhonemizerTest::cache_ = nullptr;
KokoroAneVocab* KokoroAneEnglishPhonemizerTest::vocab_ = nullptr;

TEST_F(KokoroAneEnglishPhonemizerTest, EmptyInputAndEmptyOutputFail) {
    // With no punctuation allowed, "?!" leaves nothing to output, which is what turns it into a
    // failure in the table below.
    const Phonemizer nothingAllowed = make({}, Phonemizer::CharacterSet{});
    struct Case {
        std::string text;
        std::string reason;
    };
    // The first two texts hold only white space, U+3000 included, and fail as empty input. The
    // others contain tokens that yield nothing; their message quotes the trimmed text, with the
    // stray byte already shown as U+FFFD.
    const Case cases[] = {
        {"", "(empty input)"},
        {"   \t\n\u3000 ", "(empty input)"},
        {"?!", "produced no phonemes for input '?!'"},
        {"  -- hmm  ", "produced no phonemes for input '-- hmm'"},  // hmm's entry is empty; nil fallback
        {"\xff", "produced no phonemes for input '\uFFFD'"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(nothingAllowed, c.text), c.reason) << c.text;
    EXPECT_EQ(failureOf(make(), "?!"), "no failure");
    // The empty fallback is fine here since punctuation is never looked up as a word. With no word
    // before them, the two characters simply start the output.
    EXPECT_EQ(make().phonemize("?!", {}), "?!");
}

TEST_F(KokoroAneEnglishPhonemizerTest, SplitsWordsApostrophesAndHyphens) {
    struct Case {
        std::string text;
        Words words;
    };
    // An apostrophe stays in a word only between word characters or at the start of one of the
    // listed short forms. So "'em" is one token, but "'90s" gives "'" and "90s", and "James'"
    // gives "James" and "'". Hyphens have no such limit: "--" and "-x" are words.
    const Case cases[] = {
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"don't rock'n'roll 90's 5-10", {"don't", "rock'n'roll", "90's", "5-10"}},
        {"'Twas 'em, 'TIL", {"'Twas", "'em", ",", "'TIL"}},
        {"'hello '90s", {"'", "hello", "'", "90s"}},
        {"James' hat", {"James", "'", "hat"}},
        {"it'", {"it", "'"}},
        {"it'.", {"it", "'", "."}},
        {"'twerex", {"'", "twerex"}},  // longer than any known word
        {"' '", {"'", "'"}},
        {"-- - x- -x", {"--", "-", "x-", "-x"}},
        {"(a)\"b\"", {"(", "a", ")", "\"", "b", "\""}},
        {"a\u00A0b\u2003c\nd", {"a", "b", "c", "d"}},
        {"cafe\u0301s", {"cafe\u0301s"}},
        {"½ Ⅻ ٣", {"½", "Ⅻ", "٣"}},
        {"a&b", {"a", "&", "b"}},
        {"e\u0301'\u0301x", {"e\u0301", "'\u0301", "x"}},  // an apostrophe with a mark is no apostrophe
    };
    for (const Case& c : cases) EXPECT_EQ(Phonemizer::splitWords(c.text), c.words) << c.text;
}

TEST_F(KokoroAneEnglishPhonemizerTest, KeysAndApostrophes) {
    // A key can be empty although the splitter made a word: "--" has only hyphens, and "½" is a
    // number but not a decimal digit, unlike "٣". "A-B's" closes up to "ab's". "İ" lower-cases to
    // an i plus a combining dot, which stays because marks are kept.
    const std::pair<std::string, std::string> keys[] = {
        {"Don't!", "don't"}, {"--", ""},   {"ÉCOLE", "école"}, {"e\u0301", "e\u0301"},
        {"½", ""},           {"٣x", "٣x"}, {"A-B's", "ab's"},  {"İ", "i\u0307"},
    };
    for (const auto& [word, key] : keys) EXPECT_EQ(Phonemizer::normalizeKey(word), key) << word;
    EXPECT_EQ(Phonemizer::normalizeApostrophes("don’t ‘x’ ʼem"), "don't 'x' 'em");
    EXPECT_EQ(Phonemizer::normalizeApostrophes("don't"), "don't");
}

TEST_F(KokoroAneEnglishPhonemizerTest, GluesAllowedPunctuationAndDropsTheRest) {
    const Phonemizer allowed = make();
    const Phonemizer none = make({}, Phonemizer::CharacterSet{});
    const Phonemizer withHyphen = make({}, Phonemizer::CharacterSet{"-", ","});
    struct Case {
        const Phonemizer* phonemizer;
        std::string text;
        std::string expected;
    };
    // Gluing looks only backwards, so even an opening bracket joins the word before it: "hello
    // (world)" gives hello, "( ", world, ")". "-" is kept when the set allows it, but "--" matches
    // no single character, has an empty key, and vanishes without leaving a second space.
    const Case cases[] = {
        {&allowed, "Hello, world!", p("hello") + ", " + p("world") + "!"},
        {&none, "Hello, world!", p("hello") + " " + p("world")},
        {&allowed, ", hello", ", " + p("hello")},
        {&allowed, "hello (world)", p("hello") + "( " + p("world") + ")"},
        {&allowed, "don’t", p("don't")},
        {&allowed, "'Twas", p("'twas")},
        {&allowed, "'hello", "' " + p("hello")},
        {&none, "'hello", p("hello")},
        {&allowed, "James' dog", cs("James") + "' " + p("dog")},
        {&allowed, "hello -- world", p("hello") + " " + p("world")},
        {&allowed, "hello - world", p("hello") + " " + p("world")},
        {&withHyphen, "hello - world", p("hello") + "- " + p("world")},
        {&allowed, "rock'n'roll", p("rock'n'roll")},
        {&allowed, "hello \xff world", p("hello") + " " + p("world")},
    };
    for (const Case& c : cases) {
        RecordingFallback fallback;
        EXPECT_EQ(c.phonemizer->phonemize(c.text, fallback.function()), c.expected) << c.text;
        EXPECT_TRUE(fallback.keys.empty()) << c.text;  // "--" and lone punctuation never reach it
    }
}

TEST_F(KokoroAneEnglishPhonemizerTest, ResolvesInOrderCustomOverridesMapsCapitals) {
    testing::LogCapture log;
    const Phonemizer plain = make();
    const Phonemizer custom = make({{"don't", "CUSTOM"}, {"AI", "AYE"}, {"hello", ""}, {"NASA", "N"}});
    // Without "U" the word "US" cannot be spelled letter by letter, so it has to fall through to
    // the lower-case entry for "us" and log a warning.
    const Phonemizer noU = without({}, {"U"});
    // Both spellings have to go: with only the capital one removed, "NASA" would be found in the
    // lower-case map before letter names are tried.
    const Phonemizer noNasa = without({"nasa"}, {"NASA"});
    struct Case {
        const Phonemizer* phonemizer;
        std::string text;
        std::string expected;
        Words keys;  // asked of the fallback
    };
    // Two empty entries behave differently. The custom "hello" counts as pronounced, so its
    // separator stays and the output begins with a space. The lexicon's "hmm" is passed to the
    // fallback, gets no answer and is dropped, so "hello" follows without a space. "ABCDEF" has
    // six capitals, one over the limit for letter names, and reaches the fallback as "abcdef".
    const Case cases[] = {
        {&custom, "Don't", "CUSTOM", {}},                // by its key
        {&custom, "AI", "AYE", {}},                      // beats the letter names
        {&custom, "NASA", "N", {}},                      // beats the map
        {&custom, "hello world", " " + p("world"), {}},  // an empty entry is a pronunciation
        {&plain, "AI US", cs("A") + " " + cs("I") + " " + cs("U") + " " + cs("S"), {}},
        {&plain, "us ai", p("us") + " " + p("ai"), {}},
        {&noU, "US", p("us"), {}},
        {&plain, "NASA", cs("NASA"), {}},
        {&noNasa, "NASA", cs("N") + " " + cs("A") + " " + cs("S") + " " + cs("A"), {}},
        {&plain, "Nasa", p("nasa"), {}},
        {&noNasa, "Nasa", "", {"nasa"}},
        {&plain, "ABCDEF", "", {"abcdef"}},
        {&plain, "QX", cs("Q") + " " + cs("X"), {}},
        {&plain, "Q", cs("Q"), {}},
        {&plain, "HELLO", p("hello"), {}},           // lower map by the lower-cased word
        {&plain, "hmm hello", p("hello"), {"hmm"}},  // an empty entry ends the look-up
    };
    for (const Case& c : cases) {
        RecordingFallback fallback;
        // An empty expectation stands for a throw, since phonemize reports an empty result as an
        // error and never returns it.
        if (c.expected.empty()) {
            EXPECT_THROW(c.phonemizer->phonemize(c.text, fallback.function()), KokoroAneError) << c.text;
        } else {
            EXPECT_EQ(c.phonemizer->phonemize(c.text, fallback.function()), c.expected) << c.text;
        }
        // Compared after a throw as well, so the failing cases also prove which keys were tried.
        EXPECT_EQ(fallback.keys, c.keys) << c.text;
    }
    EXPECT_EQ(log.count("WARN KokoroAneEnglishPhonemizer: Letter-name override 'US' unspellable (missing "
                        "per-letter lexicon entries); falling back to the bundled pronunciation"),
              1u);
    // Exactly one override warning in all: "AI US" on the full lexicon is spelled out without one.
    EXPECT_EQ(log.count("Letter-name override"), 1u);
}

TEST_F(KokoroAneEnglishPhonemizerTest, PossessivesAndCompounds) {
    const Phonemizer american = make();
    const Phonemizer british = make({}, {}, true);
    // Removing these entries forces the later rules: "FBI" must be spelled by letter names and the
    // two compounds must be built from their pieces.
    const Phonemizer noCompounds = without({"well-known", "mother-in-law"}, {"FBI"});
    struct Case {
        const Phonemizer* phonemizer;
        std::string text;
        std::string expected;
    };
    // The ending follows the sound the base ends in, not its spelling. "cat's's" is resolved from
    // the inside: "cat" takes "s", and that result now ends in a sibilant, so the second ending is
    // "ᵻz". "JAMES'S" spells its five-capital base, and the name of "S" then decides the ending.
    // Empty pieces, as in "well--known-", are skipped.
    const Case cases[] = {
        {&american, "boss's", p("boss") + "ᵻz"},
        {&british, "boss's", p("boss") + "ɪz"},
        {&american, "cat's", p("cat") + "s"},
        {&british, "cat's", p("cat") + "s"},
        {&american, "dog's", p("dog") + "z"},
        {&american, "church's judge's", p("church") + "ᵻz " + p("judge") + "ᵻz"},
        {&american, "myth's cliff's", p("myth") + "s " + p("cliff") + "s"},
        {&american, "James's", cs("James") + "ᵻz"},
        {&american, "JAMES'S",
         cs("J") + " " + cs("A") + " " + cs("M") + " " + cs("E") + " " + cs("S") + "ᵻz"},
        {&american, "FBI's", cs("FBI") + "z"},
        {&noCompounds, "FBI's", cs("F") + " " + cs("B") + " " + cs("I") + "z"},
        {&american, "cat's's", p("cat") + "sᵻz"},
        {&american, "mother-in-law's", p("mother-in-law") + "z"},
        {&noCompounds, "mother-in-law's",
         p("mother") + " " + p("in") + " " + p("law") + "z"},  // the last piece's own possessive
        {&american, "well-known", p("well-known")},
        {&noCompounds, "well-known", p("well") + " " + p("known")},
        {&noCompounds, "well--known-", p("well") + " " + p("known")},
        {&american, "x-", p("x")},
        {&american, "cat-dog's", p("cat") + " " + p("dog") + "z"},
    };
    for (const Case& c : cases) {
        RecordingFallback fallback;
        EXPECT_EQ(c.phonemizer->phonemize(c.text, fallback.function()), c.expected) << c.text;
        EXPECT_TRUE(fallback.keys.empty()) << c.text;
    }
    EXPECT_EQ(Phonemizer::clitic("ˈɛks", false), "ᵻz");
    // The mark U+0329 joins the s into one grapheme cluster, which matches neither ending list, so
    // the default "z" applies. Comparing single code points or bytes would not see this.
    EXPECT_EQ(Phonemizer::clitic("ˈɛs\u0329", false), "z");  // a syllabic s is another character
}

TEST_F(KokoroAneEnglishPhonemizerTest, TheFallbackGetsKeysOfWholeWordsAndPiecesNeverPossessiveBases) {
    testing::LogCapture log;
    const Phonemizer phonemizer = make();
    struct Case {
        std::string text;
        std::map<std::string, Tokens> answers;
        std::string expected;  // empty: nothing comes out
        Words keys;
    };
    // For "well-zork", "well" comes from the lexicon and "zork" is asked; when it has no answer
    // the pieces are given up and the whole word is asked as "wellzork". A possessive goes to the
    // fallback whole: "zork's" is asked, "zork" is not.
    const Case cases[] = {
        {"well-zork", {}, "", {"zork", "wellzork"}},  // keys keep no hyphen
        {"well-zork", {{"zork", {"z", "ˈɔ", "ɹk"}}}, p("well") + " zˈɔɹk", {"zork"}},
        {"well-zork-cat", {{"wellzorkcat", {"W"}}}, "W", {"zork", "wellzorkcat"}},  // cat not tried
        {"zork's", {}, "", {"zork's"}},
        {"Zork's hello", {{"zork's", {"Z"}}}, "Z " + p("hello"), {"zork's"}},
        {"Zork!", {{"zork", {}}}, "!", {"zork"}},  // an empty list is no answer
        {"hello Zorkу", {{"zorkу", {"Ж", "ʒ"}}}, p("hello") + " Жʒ", {"zorkу"}},  // tokens pass as they are
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case keeps answers and keys from leaking into the next one.
        RecordingFallback fallback{c.answers, {}};
        if (c.expected.empty()) {
            EXPECT_THROW(phonemizer.phonemize(c.text, fallback.function()), KokoroAneError) << c.text;
        } else {
            EXPECT_EQ(phonemizer.phonemize(c.text, fallback.function()), c.expected) << c.text;
        }
        EXPECT_EQ(fallback.keys, c.keys) << c.text;
    }
    // The three are the two unanswered "zork" pieces, in "well-zork" and "well-zork-cat", and
    // "Zork!", whose empty token list is logged like a missing answer.
    EXPECT_EQ(log.count("WARN KokoroAneEnglishPhonemizer: G2P returned nil for word 'zork' \u2014 skipping"),
              3u);
    EXPECT_EQ(log.count("G2P returned nil for word 'wellzork' \u2014 skipping"), 1u);
    EXPECT_EQ(log.count("G2P returned nil for word 'zork's' \u2014 skipping"), 1u);
}

TEST_F(KokoroAneEnglishPhonemizerTest, AFailingFallbackStopsPhonemizeAfterResolvedWords) {
    testing::LogCapture log;
    RecordingFallback fallback;
    // The inner handler checks the message and rethrows, so the outer check can confirm that the
    // fallback's own exception type arrives, not a KokoroAneError.
    EXPECT_THROW(
        {
            try {
                make().phonemize("hello world, boom cat", fallback.function());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "model exploded");
                throw;
            }
        },
        std::runtime_error);
    // "hello" and "world" come from the maps, which leaves "boom" as the first key asked.
    EXPECT_EQ(fallback.keys, Words{"boom"});
    EXPECT_TRUE(log.contains("WARN KokoroAneEnglishPhonemizer: G2P failed on word 'boom': model exploded"));

    // Inside a compound piece too.
    fallback.keys.clear();
    // The exception leaves at the piece, so the joined key "wellboom" is not asked as it would be
    // after a missing answer.
    EXPECT_THROW(make().phonemize("well-boom", fallback.function()), std::runtime_error);
    EXPECT_EQ(fallback.keys, Words{"boom"});
}

TEST_F(KokoroAneEnglishPhonemizerTest, LongHostileTextsFinish) {
    testing::LogCapture log;
    RecordingFallback fallback;
    std::string prose;
    while (prose.size() < 1'000'000) prose += "Hello, world! don’t ";
    const std::string out = make().phonemize(prose, fallback.function());
    EXPECT_EQ(out.substr(0, p("hello").size() + 2), p("hello") + ", ");
    EXPECT_TRUE(fallback.keys.empty());

    // One megabyte-long word of nested possessives and one of hyphens: no unbounded recursion.
    std::string nested = "cat";
    while (nested.size() < 1'000'000) nested += "'s";
    // A short chain such as "cat's's" resolves through its base, but this one is expected to end
    // as an unknown word: asked once, with a key as long as the word because apostrophes are kept.
    EXPECT_THROW(make().phonemize(nested, fallback.function()), KokoroAneError);
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(fallback.keys.size(), 1u);
    EXPECT_EQ(fallback.keys[0].size(), nested.size());
    std::string hyphens = "cat";
    while (hyphens.size() < 1'000'000) hyphens += "-dog";
    const std::string compound = make().phonemize(hyphens + "'s", {});
    // Cuts off the last "dog" plus two bytes, the space before it and the "z" after it. The
    // closing "'s" belongs to the last piece alone.
    EXPECT_EQ(compound.substr(compound.size() - p("dog").size() - 2), " " + p("dog") + "z");
}

// The engine's path: text to phonemes to the vocabulary's ids, which must be those of the
// fixture's pronunciations.
TEST_F(KokoroAneEnglishPhonemizerTest, EnglishTextReachesTheIdsOfTheLexiconPronunciations) {
    testing::TemporaryDirectory folder;
    folder.write("vocab.json", tk::englishVocabJson());
    const KokoroAneVocab vocab = KokoroAneVocab::load(folder / "vocab.json");
    const auto lexicons = cache_->lexicons();
    const Phonemizer phonemizer(lexicons.sharedWord(), lexicons.sharedCaseSensitive(), {},
                                Phonemizer::punctuationOf(vocab));
    EXPECT_EQ(phonemizer.allowedPunctuation(),
              (Phonemizer::CharacterSet{",", ".", "!", "?", ";", ":", "(", ")", "\"", "—",
                                        "'"}));  // ˈ ˌ ː are letters
    // With an empty fallback, every word here has to come from the lexicon, "cat's" through its
    // base and "AI" through its letter names.
    const std::string phonemes = phonemizer.phonemize("Hello, world! The cat's AI.", {});

    std::vector<std::int32_t> expected{0};
    for (const std::string& piece :
         {p("hello"), std::string(","), std::string(" "), p("world"), std::string("!"), std::string(" "),
          p("the"), std::string(" "), p("cat") + "s", std::string(" "), cs("A"), std::string(" "), cs("I"),
          std::string(".")}) {
        // Encoding puts a 0 at both ends of whatever it is given, so the pieces' own zeros are
        // stripped and a single pair is placed around the whole sequence.
        for (const auto& character : vocab.encode(piece))
            if (character != 0) expected.push_back(character);
    }
    expected.push_back(0);
    EXPECT_EQ(vocab.encode(phonemes), expected);
    // The 2 counts the leading and trailing 0. A symbol left out by the encoder would make the
    // sequence shorter than the phoneme length plus two.
    EXPECT_EQ(expected.size(),
              static_cast<std::size_t>(2 + KokoroAneVocab::phonemeLength(phonemes)));  // every symbol known
}

TEST_F(KokoroAneEnglishPhonemizerTest, CopiesShareTheLexiconMaps) {
    const auto lexicons = cache_->lexicons();
    const Phonemizer phonemizer(lexicons.sharedWord(), lexicons.sharedCaseSensitive());
    const Phonemizer copy = phonemizer;  // NOLINT(performance-unnecessary-copy-initialization)
    // Compares addresses, not contents: equal but duplicated maps would fail here.
    EXPECT_EQ(&copy.wordToPhonemes(), &lexicons.word());
    EXPECT_EQ(&copy.caseSensitiveWordToPhonemes(), &lexicons.caseSensitive());
    // Null maps have to read as empty, so "hello" runs through the whole look-up and ends as an
    // ordinary unknown word.
    const Phonemizer empty(nullptr, nullptr);
    EXPECT_TRUE(empty.wordToPhonemes().empty());
    EXPECT_EQ(failureOf(empty, "hello"), "produced no phonemes for input 'hello'");
}

}  // namespace
}  // namespace aurelon
