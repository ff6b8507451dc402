/*
 * Checks the French text rules with the lexicon alone, then FrenchG2P with a scripted fallback.
 * The free phonemize helper runs the pipeline without any fallback, so a word the lexicon and
 * overrides lack is silent there. The later tests count how often the fallback is asked for a
 * word, which shows what the cache holds after a plain, missing, failed or stopped answer. One
 * test blocks the fallback in a second thread to show that the cache is not locked during the
 * call.
 */
#include "aurelon/tts/kokoro/g2p/french/FrenchG2P.h"

#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/g2p/french/FrenchPhonology.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

// The lexicon of the French tests, read from its file: an elided entry, a pre-stressed one, an
// h-aspire word, "est" (which the citation override shadows) and a capital key (never found).
KokoroAneLexicon frenchLexicon() {
    // The directory object has to live until load has read the file written into it.
    const testing::TemporaryDirectory dir("french-lexicon");
    return KokoroAneLexicon::load(dir.write("fr_lexicon_cache.json", R"({
        "lower": {
            "l'homme": ["l", "ɔ", "m"], "homme": ["ɔ", "m"], "après": ["ˌ", "a", "p", "ʁ", "ˈ", "ɛ"],
            "haricot": ["a", "ʁ", "i", "k", "o"], "est": ["ɛ", "s", "t"], "il": ["i", "l"], "a": ["a"],
            "chats": ["ʃ", "a"], "quoi": ["k", "w", "a"], "oui": ["w", "i"], "les": ["l", "e"],
            "amis": ["a", "m", "i"], "grand": ["ɡ", "ʁ", "ɑ̃"], "onu": ["o", "n", "y"], "aime": ["ɛ", "m"],
            "monde": ["m", "ɔ̃", "d"], "le": ["l", "ə"], "ami": ["a", "m", "i"]
        },
        "caseSensitive": {"Paris": ["p", "a", "ʁ", "i"]},
        "hAspire": ["haricot"]
    })"));
}

std::string phonemize(std::string_view text) {
    // Loaded once and shared by all the cases; the lookup lambda reads the same static object.
    static const KokoroAneLexicon lexicon = frenchLexicon();
    return FrenchPhonology::phonemize(
        text,
        [](const std::string& word) {
            // The word is tested as it is given, without the lower-casing that FrenchG2P::isEntry
            // applies for the lower table.
            return lexicon.caseSensitive.contains(word) || lexicon.lower.contains(word);
        },
        [](const std::string& word) { return FrenchPhonology::lookup(word, lexicon); });
}

TEST(FrenchTextTest, TextBecomesWordsPhrasesAcronymsAndPunctuation) {
    struct Case {
        std::string text, phonemes;
    };
    const Case cases[] = {
        {"Tout le monde aime", "tulmˈɔ̃d ˈɛm"},  // one unit; liaison looks at "monde", not "tout"
        {"parce que", "paʁskˌə"},
        {"Est-ce que", "ɛs kə"},
        {"c'est-à-dire", "sɛtadˈiʁ"},
        {"etc.", "ɛtseteʁˈa."},
        {"est", "ˈɛ"},  // the override, not the lexicon's ɛst
        {"Il est grand", "il ɛ ɡʁˈɑ̃"},
        {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
        {"B", "bˈe"},
        {"ONU", "onˈy"},
        {"A", "ˈa"},
        {"Y", "ˈi"},
        {"Il a 3 chats", "il a ʃˈa"},
        {"Quoi ?", "kwˈa ?"},
        {"Quoi?", "kwˈa?"},
        {"«Oui»", "“wˈi”"},
        {"les amis", "lez amˈi"},
        {"les haricot", "le aʁikˈo"},     // h aspiré blocks liaison
        {"les, amis", "lˈe, amˈi"},       // so does punctuation
        {"les inconnu amis", "le amˈi"},  // and a silent word; it leaves no extra blank
        {"l’homme", "lˈɔm"},
        {"après", "ˌapʁˈɛ"},
        {"après les amis", "apʁˌɛ lez amˈi"},  // secondary: the entry's marks are redone
        {"Paris", ""},                         // looked up lower-cased: the capital key is never found
        {"", ""},
        {"12 34", ""},
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(phonemize(c.text), c.phonemes) << c.text;
}

// Answers from a table, nothing for other words, an error for "boom" while `failing`; can hold "lent"
// until released. Counts calls per word.
struct Fallback {
    std::map<std::string, std::string> answers{{"peut", "pø"},  {"être", "ɛtʁ"},   {"aujourd", "oʒuʁd"},
                                               {"hui", "ɥi"},   {"alpha", "alfa"}, {"gamma", "gama"},
                                               {"boom", "bum"}, {"lent", "lɑ̃"},    {"vite", "vit"}};
    // Guards calls and the failing check. The answers table is read without it, since no test
    // changes that table.
    std::mutex mutex;
    std::map<std::string, int> calls;
    bool failing = false;
    // Set when "lent" is being asked, so a test knows the call is inside the fallback. A promise
    // can be set once, so with release in place "lent" may be asked a single time.
    std::promise<void> entered;
    // Left invalid by default, in which case "lent" is answered at once.
    std::shared_future<void> release;

    FrenchG2P::Fallback function() {
        // The lambda keeps a pointer to this object, so the tests declare the Fallback before the
        // FrenchG2P that uses it.
        return [this](const std::string& word, std::stop_token) -> std::optional<std::string> {
            {
                std::lock_guard lock(mutex);
                // Counted before the throw, so a failed attempt counts as a call as well.
                ++calls[word];
                if (word == "boom" && failing) throw std::runtime_error("model unavailable");
            }
            // The lock has been released by now; otherwise the waiting call would stop the
            // fallback from answering other words.
            if (word == "lent" && release.valid()) {
                entered.set_value();
                release.wait();
            }
            const auto found = answers.find(word);
            return found == answers.end() ? std::nullopt : std::optional(found->second);
        };
    }
    int count(const std::string& word) {
        std::lock_guard lock(mutex);
        // Indexing adds a zero entry for a word that was never asked, which would change a later
        // calls.size() or calls.empty().
        return calls[word];
    }
};

TEST(FrenchG2PTest, OnlyLetterWordsGoToTheFallbackOnceAcrossCalls) {
    Fallback fallback;
    FrenchG2P g2p(frenchLexicon(), fallback.function());
    // The hyphen and the apostrophe keep the whole words from the fallback, so their parts are
    // asked instead. "peut" gets its liaison t before the vowel of "être", while "aujourd'hui" is
    // joined first and carries one stress mark.
    EXPECT_EQ(g2p.phonemize("peut-être aujourd'hui"), "pˈøtˈɛtʁ oʒuʁdyˈi");
    EXPECT_EQ(fallback.calls,
              (std::map<std::string, int>{{"peut", 1}, {"être", 1}, {"aujourd", 1}, {"hui", 1}}));
    EXPECT_EQ(g2p.phonemize("peut-être aujourd'hui, peut"), "pˈøtˈɛtʁ oʒuʁdyˈi, pˈø");
    EXPECT_EQ(fallback.calls.size(), 4u);
    EXPECT_EQ(fallback.count("peut"), 1);

    // Lexicon words and overrides never reach it.
    EXPECT_EQ(g2p.phonemize("Il est l'homme"), "il ɛ lˈɔm");
    // The size is still four: "il" and "l'homme" are entries and "est" has its override.
    EXPECT_EQ(fallback.calls.size(), 4u);
    EXPECT_EQ(g2p.phonemize(""), "");
    EXPECT_EQ(g2p.phonemize("12 34"), "");
    EXPECT_EQ(fallback.calls.size(), 4u);
}

TEST(FrenchG2PTest, ANilAnswerIsCachedAndSilent) {
    Fallback fallback;
    FrenchG2P g2p(frenchLexicon(), fallback.function());
    EXPECT_EQ(g2p.phonemize("le zorglub aime"), "lə ˈɛm");
    // The cached empty answer silences the word here too, and two silent words leave no blank
    // between them.
    EXPECT_EQ(g2p.phonemize("zorglub zorglub"), "");
    EXPECT_EQ(fallback.count("zorglub"), 1);
}

TEST(FrenchG2PTest, AFallbackErrorEndsTheCallAndKeepsEarlierAnswers) {
    Fallback fallback;
    fallback.failing = true;
    FrenchG2P g2p(frenchLexicon(), fallback.function());
    try {
        g2p.phonemize("alpha boom gamma");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "model unavailable");
    }
    EXPECT_EQ(fallback.count("alpha"), 1);
    // The words are asked in text order, so the exception from "boom" ends the call before "gamma"
    // is reached.
    EXPECT_EQ(fallback.count("gamma"), 0);

    fallback.failing = false;
    EXPECT_EQ(g2p.phonemize("alpha boom gamma"), "alfˈa bˈum ɡamˈa");
    EXPECT_EQ(fallback.count("alpha"), 1);
    // One failed and one successful attempt: a throw leaves nothing in the cache, while "alpha"
    // was stored before it and is not asked again.
    EXPECT_EQ(fallback.count("boom"), 2);
    EXPECT_EQ(fallback.count("gamma"), 1);
}

// The fallback may wait on a download: it is handed the call's stop, and a stopped word is asked again.
TEST(FrenchG2PTest, TheFallbackIsHandedTheCallsStop) {
    int asked = 0;
    FrenchG2P g2p(frenchLexicon(),
                  [&](const std::string&, std::stop_token stop) -> std::optional<std::string> {
                      ++asked;
                      if (stop.stop_requested()) throw std::runtime_error("stopped");
                      return "bum";
                  });
    std::stop_source stop;
    // The stop is requested before the call starts, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(g2p.phonemize("boom", stop.get_token()), std::runtime_error);
    // The default token never reports a stop, so the same word now gets its answer and asked
    // reaches 2.
    EXPECT_EQ(g2p.phonemize("boom"), "bˈum");
    EXPECT_EQ(asked, 2);
}

TEST(FrenchG2PTest, AWaitingFallbackDoesNotHoldOtherCalls) {
    Fallback fallback;
    std::promise<void> release;
    fallback.release = release.get_future().share();
    FrenchG2P g2p(frenchLexicon(), fallback.function());

    std::future<std::string> slow = std::async(std::launch::async, [&] { return g2p.phonemize("lent"); });
    // Without this wait the second call could finish before the first one has entered the
    // fallback, and the test would prove nothing.
    fallback.entered.get_future().wait();
    // The first call waits inside the fallback; this one runs to its end meanwhile.
    EXPECT_EQ(g2p.phonemize("vite"), "vˈit");
    // This has to come after the "vite" call, which would wait forever if the first call held the
    // cache lock.
    release.set_value();
    EXPECT_EQ(slow.get(), "lˈɑ̃");
    // Both words now come from the cache, so "lent" does not set the entered promise a second
    // time.
    EXPECT_EQ(g2p.phonemize("lent vite"), "lˈɑ̃ vˈit");
    EXPECT_EQ(fallback.count("lent"), 1);
    EXPECT_EQ(fallback.count("vite"), 1);
}

TEST(FrenchG2PTest, LongTextsAndInvalidBytesAreRead) {
    Fallback fallback;
    FrenchG2P g2p(frenchLexicon(), fallback.function());
    std::string text;
    for (int i = 0; i < 2'500; ++i) text += "le monde ";
    const std::string phonemes = g2p.phonemize(text);
    // A search limited to position 0 is a prefix test.
    EXPECT_EQ(phonemes.rfind("lə mˈɔ̃d lə", 0), 0u);
    // A repetition gives "lə mɔ̃d " plus one stress mark, as "le" is unstressed; the 1 taken off
    // is the blank missing after the last word.
    EXPECT_EQ(phonemes.size(), 2'500 * (std::string("lə mɔ̃d ").size() + std::string("ˈ").size()) - 1);
    EXPECT_EQ(g2p.phonemize("oui\xC3"), "wˈi\xEF\xBF\xBD");
    EXPECT_TRUE(fallback.calls.empty());
}

}  // namespace
}  // namespace aurelon
