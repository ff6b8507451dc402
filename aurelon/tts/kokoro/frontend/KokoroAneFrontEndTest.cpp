/*
 * Runs the front end over a fake model store and real loaders, with a local hub serving the
 * downloads and a clock the tests can advance. A fixture test picks a variant through frontEnd(),
 * resolves text and then checks the result against the calls the fake converters recorded, the
 * requests the hub saw and the lines logged. These records and the models folder belong to the
 * fixture, so they carry over when one test builds several front ends, while the store and its
 * loaders start afresh. Some tests swap the fakes for the library's own converters to follow text
 * to its vocabulary ids.
 */
#include "aurelon/tts/kokoro/frontend/KokoroAneFrontEnd.h"

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"
#include "aurelon/tts/shared/EnglishTextNormalizer.h"
#include "aurelon/tts/shared/VoriTextNormalizer.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/hub/StopDuringTransfer.h"
#include "testing/kokoro/FrontEndFakes.h"
#include "testing/kokoro/MecabDictionaryWriter.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Fault = testing::LocalHub::Fault;

KokoroAneVocab englishVocab() {
    KokoroAneVocab::Map map;
    for (const auto& [symbol, id] : tk::englishVocab()) map.emplace(symbol, id);
    return KokoroAneVocab(map);
}

// A model store as the front end sees it: loads that count and can fail, a vocabulary that can be
// missing, and real front-end loaders over the fake converters.
class FakeModels final : public KokoroAneFrontEnd::Models {
public:
    // The loaders keep a callback that holds `this`, so the object must stay where it was built;
    // the fixture keeps it behind a shared pointer. loaders_ is declared last, so the members the
    // callback reads are constructed before it.
    FakeModels(KokoroAneVariant variant, fs::path directory,
               std::shared_ptr<const KokoroAneConverters> converters, platform::dispatch::Clock& clock)
        : variant_(variant),
          directory_(directory),
          loaders_(
              variant, directory,
              [this, repo = KokoroAneResourceDownloader::repositoryDirectory(
                         variant, directory)]() -> std::optional<fs::path> {
                  // Until a load has succeeded the loaders are told there is no repository folder,
                  // so a front end that asks for assets too early shows up in the tests.
                  if (loads == 0) return std::nullopt;
                  return repo;
              },
              std::move(converters), &clock, AppLogger("KokoroAneModelStore")) {}

    KokoroAneVariant variant() const override { return variant_; }
    std::optional<fs::path> directory() const override { return directory_; }
    void loadIfNeeded(std::stop_token) override {
        // Thrown before the count is raised, so `loads` counts successful loads only.
        if (loadError) std::rethrow_exception(loadError);
        ++loads;
    }
    KokoroAneVocab vocabulary() const override {
        if (!vocab) throw KokoroAneError::modelNotLoaded("vocab.json");
        return *vocab;
    }
    KokoroAneFrontEndLoaders& loaders() override { return loaders_; }

    // Tests change these two between calls: a set loadError makes loadIfNeeded throw it, and an
    // emptied vocab makes vocabulary() report "vocab.json" as not loaded.
    std::exception_ptr loadError;
    std::optional<KokoroAneVocab> vocab = englishVocab();
    int loads = 0;

private:
    KokoroAneVariant variant_;
    fs::path directory_;
    KokoroAneFrontEndLoaders loaders_;
};

class KokoroAneFrontEndTest : public testing::HubTest {
protected:
    KokoroAneFrontEndTest() { tk::serveFrontEndAssets(hub, staging.path()); }

    // Replaces the store and the front end of an earlier call, so a reference returned before must
    // not be used afterwards. Files already downloaded stay in the models folder, and the next
    // front end finds them there.
    KokoroAneFrontEnd& frontEnd(KokoroAneVariant variant,
                                std::shared_ptr<const KokoroAneConverters> converters = nullptr) {
        models_ = std::make_shared<FakeModels>(variant, models.path(),
                                               converters ? converters : fakes.table(), clock);
        frontEnd_ = std::make_unique<KokoroAneFrontEnd>(models_);
        return *frontEnd_;
    }
    FakeModels& store() { return *models_; }
    // Counts only GET requests, so a request of another method to the same path does not disturb
    // the number of downloads a test expects.
    std::size_t gets(const std::string& part = "/resolve/") const {
        std::size_t count = 0;
        for (const auto& request : hub.requests(part)) count += request.method == "GET";
        return count;
    }
    // The English G2P files where the neural fallback reads them, without a download.
    void cacheEnglishG2P() { testing::g2p::writeEnglishModelSet(models / "kokoro"); }

    // Holds the files the hub serves, apart from the models folder that downloads are written to,
    // so a file found there was really fetched or placed by the test.
    testing::TemporaryDirectory staging{"voxtil-kokoro-front-end"};
    testing::ScopedEnvironment ci{"CI", nullptr};
    tk::FakeConverters fakes;
    std::shared_ptr<FakeModels> models_;
    std::unique_ptr<KokoroAneFrontEnd> frontEnd_;
};

TEST(KokoroAneFrontEndRules, PrecomputedJapanesePhonemesAreTheScalarsOfTheTable) {
    // Several rows sit at the edge of a range: "~" is 0x7E, the last ASCII scalar allowed, and DEL
    // right after it is refused; "ᴀᶿ" holds both ends of 0x1D00 to 0x1DBF; "¿" is 0xBF, one below
    // the Latin range that starts at 0xC0. The last row is a byte that is not valid UTF-8, which
    // must be refused and not skipped.
    const std::vector<std::pair<std::string, bool>> cases{
        {"koɲɲiʨiwa", true}, {"ɾaːmeɴ!", true},       {"a b,c.", true},
        {"«oui»", true},     {"\u2039a\u203A", true}, {"a\u2013b\u2026", true},
        {"ᴀᶿ", true},        {"é\u0301", true},       {"~", true},
        {"ko1", false},      {"a\tb", false},         {"a\nb", false},
        {"a\x7F", false},    {"a\u00A0b", false},     {"¿a?", false},
        {"かな", false},     {"カ", false},           {"漢", false},
        {"\xFF", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(KokoroAneFrontEnd::looksLikePrecomputedJapaneseIPA(text), expected) << text;
}

TEST(KokoroAneFrontEndRules, PhonemesMustHoldALetter) {
    EXPECT_EQ(KokoroAneFrontEnd::nonEmpty("ˈola", "Hola"), "ˈola");
    // None of these holds a letter, not even the combining accent, which has no base character
    // here. The message must quote the second argument, so it is the same for each row.
    for (const std::string phonemes : {"", " ", "¿?", ", .", "\u0301"}) {
        try {
            KokoroAneFrontEnd::nonEmpty(phonemes, "¿¡!");
            // Records the failure without leaving the loop, so the remaining strings are still
            // tried.
            ADD_FAILURE() << phonemes;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            EXPECT_EQ(error.text(), "G2P produced no phonemes for '¿¡!'.");
        }
    }
}

TEST_F(KokoroAneFrontEndTest, JapanesePhonemesPassUntouchedAndOtherTextIsFoldedNormalisedAndConverted) {
    auto& japanese = frontEnd(KokoroAneVariant::japanese);
    EXPECT_EQ(japanese.resolveFrontend("koɲɲiʨiwa."),
              (KokoroAneFrontEndResult{std::nullopt, "koɲɲiʨiwa.", std::nullopt}));
    // Text taken as phonemes must return before the folding and the loaders, so neither the fakes
    // nor the hub may have seen anything yet.
    EXPECT_TRUE(fakes.calls().folds.empty());
    EXPECT_TRUE(fakes.calls().japaneseFolders.empty());
    EXPECT_TRUE(hub.requests().empty());

    // Built from text that is already folded. The input below starts with a half-width "ｱ", so the
    // results agree only if folding ran before normalisation.
    const std::string normalized =
        VoriTextNormalizer::normalize("アイ 1", VoriTextNormalizer::Language::japanese);
    EXPECT_EQ(japanese.resolveFrontend("ｱイ 1"),
              (KokoroAneFrontEndResult{normalized, "ja(" + normalized + ")", std::nullopt}));
    EXPECT_EQ(fakes.calls().folds, std::vector<std::string>{"ｱイ 1"});

    // Empty text holds no scalar that could rule it out as phonemes. The error shows that it still
    // went past that shortcut, as the front end has no such message of its own.
    try {
        japanese.resolveFrontend("");
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "Japanese G2P received empty text.");
    }
}

TEST_F(KokoroAneFrontEndTest, MandarinLoadsTheModelsFirstAndConvertsOnlyTextWithIdeographs) {
    auto& mandarin = frontEnd(KokoroAneVariant::mandarin);
    // Phonetic symbols without an ideograph: the text comes back as phonemes, yet it has been
    // through the normaliser, unlike ready Japanese phonemes.
    const std::string ready = "ㄋㄧㄏㄠ ʂɻ";
    const auto passed = mandarin.resolveFrontend(ready);
    EXPECT_EQ(passed.normalizedText, std::nullopt);
    EXPECT_EQ(passed.phonemes, VoriTextNormalizer::normalize(ready, VoriTextNormalizer::Language::mandarin));
    EXPECT_EQ(passed.punctuationSources, std::nullopt);
    // The store was loaded although no converter was built, because the load comes before the look
    // at the text.
    EXPECT_EQ(store().loads, 1);
    EXPECT_EQ(fakes.calls().mandarinBuilt, 0);

    const auto converted = mandarin.resolveFrontend("中，文");
    const std::string normalized =
        VoriTextNormalizer::normalize("中，文", VoriTextNormalizer::Language::mandarin);
    EXPECT_EQ(converted.normalizedText, normalized);
    EXPECT_EQ(fakes.calls().mandarin, std::vector<std::string>{normalized});
    // The expected chunk comes from the fake converter called directly with the normalised text,
    // so the comparison covers the phonemes and the pause sources without spelling them out.
    const KokoroAnePhonemeChunk expected =
        fakes.table()->mandarin({}, std::nullopt, nullptr)(normalized, MandarinCustomLexicon::empty());
    EXPECT_EQ(converted.phonemes, expected.phonemes);
    EXPECT_EQ(converted.punctuationSources, expected.sources);
    EXPECT_EQ(store().loads, 2);

    // "abc" would pass as phonemes without a converter, so only the load at the start of the
    // Mandarin path can make this throw.
    store().loadError = std::make_exception_ptr(KokoroAneError::modelNotLoaded("KokoroAlbert.mlmodelc"));
    EXPECT_THROW(mandarin.resolveFrontend("abc"), KokoroAneError);
}

TEST_F(KokoroAneFrontEndTest, SpanishAndFrenchNeedALetterAndNameTheCallersText) {
    auto& spanish = frontEnd(KokoroAneVariant::spanish);
    const std::string hola = VoriTextNormalizer::normalize("Hola Bob", VoriTextNormalizer::Language::spanish);
    EXPECT_EQ(spanish.resolveFrontend("Hola Bob"), (KokoroAneFrontEndResult{hola, "ˈola bɔb", std::nullopt}));
    // Punctuation alone gives phonemes without a letter. The message must hold the text as passed
    // in, not its normalised form.
    try {
        spanish.resolveFrontend("¿?");
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "G2P produced no phonemes for '¿?'.");
    }

    // Replaces the Spanish front end, so `spanish` may not be used below this line.
    auto& french = frontEnd(KokoroAneVariant::french);
    EXPECT_EQ(french.phonemes("Bonjour le monde"), "bɔ̃ʒuʁ lə mɔ̃d");
    EXPECT_EQ(french.resolveFrontend("Bonjour le monde").phonemes, french.phonemes("Bonjour le monde"));
}

// Ids of a small French and Spanish vocabulary: one per scalar, in the order listed.
KokoroAneVocab romanceVocab() {
    // Numbering starts at 1, so " " is 1, "ˈ" is 2 and the last symbol, "i", is 27. That leaves 0
    // for the value encode puts at both ends. The combining tilde has an id of its own, 22, so a
    // nasal vowel takes two ids.
    KokoroAneVocab::Map map;
    std::int32_t id = 1;
    for (const char* symbol : {" ", "ˈ", "ˌ", "a", "b", "c", "d", "e", "h", "l", "m", "n", "o", "t", "u",
                               "ð", "ɔ", "ə", "ɾ", "ʁ", "ʒ", "\u0303", "θ", "ʝ", "β", ",", "i"})
        map.emplace(symbol, id++);
    return KokoroAneVocab(map);
}

TEST_F(KokoroAneFrontEndTest, FrenchAndSpanishTextReachTheirIdsThroughTheLibrarysConverters) {
    const auto converters = std::make_shared<const KokoroAneConverters>(KokoroAneConverters::available());
    const KokoroAneVocab vocab = romanceVocab();

    auto& french = frontEnd(KokoroAneVariant::french, converters);
    // "bonjour", "le" and "monde" come from the served lexicon; "chat" from the multilingual model,
    // whose scripted bundles echo the word.
    const std::string phonemes = french.phonemes("Bonjour le monde, chat");
    EXPECT_EQ(phonemes, "bɔ̃ʒˈuʁ lə mˈɔ̃d, chˈat");
    // "bɔ̃ʒˈuʁ" gives 5, 17, 22, 21, 2, 15, 20, where 17 and 22 are the open vowel and its tilde.
    // The comma is 26, the space 1, and "chˈat" ends the text with 6, 9, 2, 4, 14 before the
    // closing 0.
    EXPECT_EQ(vocab.encode(phonemes), (std::vector<std::int32_t>{0,  5,  17, 22, 21, 2,  15, 20, 1,  10, 18, 1,  11,
                                                                 2,  17, 22, 7,  26, 1,  6,  9,  2,  4,  14, 0}));

    auto& spanish = frontEnd(KokoroAneVariant::spanish, converters);
    // "bob" comes from the served lexicon, as it is written there.
    const std::string spoken = spanish.phonemes("Hola, Bob de Madrid");
    EXPECT_EQ(spoken, "ˈola, bɔb ðe maðɾˈid");
    // "ˈola," gives 2, 13, 10, 4, 26 and "maðɾˈid" gives 11, 4, 16, 19, 2, 27, 7. The two sounds
    // written "d" in "Madrid" therefore get different ids, 16 and 7.
    EXPECT_EQ(vocab.encode(spoken), (std::vector<std::int32_t>{0, 2, 13, 10, 4, 26, 1, 5, 17, 5, 1, 16, 8, 1, 11,
                                                                4, 16, 19, 2, 27, 7, 0}));
}

TEST_F(KokoroAneFrontEndTest, EnglishFlapsAreSpokenAsT) {
    cacheEnglishG2P();
    auto& english = frontEnd(KokoroAneVariant::english);
    // The three words take three routes: "hello" is in the lexicon, "water" comes from this custom
    // entry and "zebra" is in neither, so it goes to the neural model. The flap sits in the custom
    // entry to show that such words are rewritten too.
    english.setEnglishCustomLexicon({{"water", "wˈɔɾəɹ"}});
    const auto result = english.resolveFrontend("hello water zebra");
    EXPECT_EQ(result.normalizedText, EnglishTextNormalizer::normalizeForFrontend("hello water zebra"));
    EXPECT_EQ(result.phonemes, tk::englishPronunciation("hello") + " wˈɔTəɹ ZEBRA");
    EXPECT_EQ(result.phonemes.find("\u027E"), std::string::npos);
    EXPECT_EQ(fakes.calls().englishFallbacks, std::vector<std::string>{"zebra"});
}

TEST_F(KokoroAneFrontEndTest, OnlyAPhonemizerWithTheLexiconIsKept) {
    cacheEnglishG2P();
    auto& english = frontEnd(KokoroAneVariant::english);
    english.resolveFrontend("hello");
    english.resolveFrontend("world");
    const auto calls = fakes.calls();
    // The second text found the kept phonemizer and returned before reaching loadIfNeeded, so the
    // store was loaded once for two texts.
    EXPECT_EQ(store().loads, 1);
    EXPECT_EQ(calls.englishMaps[0], calls.englishMaps[1]);
    EXPECT_NE(calls.englishMapSizes[0], 0u);
    EXPECT_EQ(gets(), 1u);  // us_lexicon_cache.json

    // A new custom lexicon builds a new phonemizer over the lexicon already loaded.
    english.setEnglishCustomLexicon({{"hello", "hi"}, {"world", "wɜɹld"}});
    EXPECT_EQ(english.phonemes("hello"), "hi");
    EXPECT_EQ(fakes.calls().englishMaps.back(), calls.englishMaps[0]);
    EXPECT_EQ(fakes.calls().englishCustomSizes.back(), 2u);
    // The rebuild passes through loadIfNeeded again, hence 2, but it finds the lexicon already
    // fetched, so the number of downloads stays at 1.
    EXPECT_EQ(store().loads, 2);
    EXPECT_EQ(gets(), 1u);
}

TEST_F(KokoroAneFrontEndTest, WithoutTheLexiconEveryWordGoesToTheNeuralModel) {
    cacheEnglishG2P();
    auto& english = frontEnd(KokoroAneVariant::english);

    // First of three ways to lose the lexicon: the store itself fails to load. The text is still
    // answered, by the neural model alone, and the warning carries the store's error.
    store().loadError = std::make_exception_ptr(KokoroAneError::downloadFailed("offline"));
    EXPECT_EQ(english.phonemes("cat"), "CAT");
    EXPECT_EQ(logs.count("WARN KokoroAneManager: English lexicon unavailable (KokoroAne"), 1u);
    EXPECT_EQ(logs.count("offline); using BART G2P only"), 1u);

    // Second way: the load succeeds but the vocabulary is missing. The phonemizer built above was
    // not kept, so this call starts over and meets the new error.
    store().loadError = nullptr;
    store().vocab.reset();
    EXPECT_EQ(english.phonemes("cat"), "CAT");
    EXPECT_EQ(
        logs.count("WARN KokoroAneManager: English lexicon unavailable (KokoroAne model 'vocab.json' not "
                   "loaded. Call initialize() first.); using BART G2P only"),
        1u);
    EXPECT_EQ(fakes.calls().englishMapSizes.back(), 0u);
    // Both failures came before the lexicon was asked for, so the hub has seen no download.
    EXPECT_EQ(gets(), 0u);

    // The lexicon cannot be fetched: no warning of the front end's own, and no new try for 300 s.
    store().vocab = englishVocab();
    hub.injectFault("us_lexicon_cache.json", Fault::httpStatus(404), 100);
    // Cleared so that the counts below cover only the next two calls: the first makes the request
    // and brings the one warning, the second falls within the retry wait and does neither.
    logs.clear();
    EXPECT_EQ(english.phonemes("cat"), "CAT");
    EXPECT_EQ(english.phonemes("cat"), "CAT");
    EXPECT_EQ(logs.count("WARN"), 1u);
    EXPECT_EQ(logs.count("English lexicon cache unavailable"), 1u);
    EXPECT_EQ(gets(), 1u);
    // One second past the 300 second window, so the next call may fetch again. It finds the hub
    // answering and returns to the lexicon's pronunciation with the second request.
    clock.advance(std::chrono::seconds(301));
    hub.clearFaults();
    EXPECT_EQ(english.phonemes("cat"), tk::englishPronunciation("cat"));
    EXPECT_EQ(gets(), 2u);
    EXPECT_NE(fakes.calls().englishMapSizes.back(), 0u);
}

TEST_F(KokoroAneFrontEndTest, PreparingTheEnglishFrontEndIsDoneOnceAndRetriedAfterAFailure) {
    // A Mandarin front end, to show that the English calls do not depend on the variant.
    auto& mandarin = frontEnd(KokoroAneVariant::mandarin);
    // Fails the first step, the fetch of the G2P files. The exception must stop the preparation
    // before the lexicon, which is why its file does not exist afterwards.
    hub.injectFault("/tree/", Fault::httpStatus(404));
    EXPECT_ANY_THROW(mandarin.prepareEnglishFrontend());
    EXPECT_FALSE(fs::exists(models / "kokoro" / "us_lexicon_cache.json"));

    EXPECT_EQ(mandarin.englishPhonemes("hello zebra"), tk::englishPronunciation("hello") + " ZEBRA");
    EXPECT_TRUE(fs::exists(models / "kokoro" / "g2p_vocab.json"));
    EXPECT_TRUE(fs::exists(models / "kokoro" / "us_lexicon_cache.json"));

    // From here the ready flag and the kept phonemizer must answer without asking the hub for
    // anything.
    hub.clearRequests();
    mandarin.prepareEnglishFrontend();
    EXPECT_EQ(mandarin.englishPhonemes("cat"), tk::englishPronunciation("cat"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneFrontEndTest, AStopDuringAnAssetFetchEndsTheCallAndKeepsNothing) {
    // Each front end fetches on its first text; the caller's stop must end a transfer the server holds
    // up. Taken for an unavailable asset, it would build (and keep) a front end without the asset, or
    // hold the next call off the lexicon for five minutes.
    cacheEnglishG2P();
    const fs::path zh =
        KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::mandarin, models.path());
    const fs::path ja =
        KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::japanese, models.path());
    // Each row names the text that triggers the fetch, the part of the request to hold up and the
    // place where the finished file would lie. The lexicons go to the shared "kokoro" folder, the
    // other files to the "g2p" folder of their variant's repository.
    const struct {
        KokoroAneVariant variant;
        const char* text;
        const char* stalled;
        fs::path file;
        const char* lostStop;  // the line of a stop read as a failure
    } cases[] = {
        {KokoroAneVariant::english, "cat", "us_lexicon_cache.json",
         models / "kokoro" / "us_lexicon_cache.json", "English lexicon cache unavailable"},
        {KokoroAneVariant::spanish, "Hola", "es_lexicon_cache.json",
         models / "kokoro" / "es_lexicon_cache.json", "Spanish lexicon unavailable"},
        {KokoroAneVariant::mandarin, "中文", "jieba_hmm_trans.bin", zh / "g2p" / "jieba_hmm_trans.bin",
         "HMM segmentation disabled"},
        {KokoroAneVariant::japanese, "かな", "ANE-ja/assets/sys.dic", ja / "g2p" / "sys.dic", "WARN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stalled);
        auto& front = frontEnd(c.variant);
        // Holds the transfer up, requests the stop and hands back the exception the call ended
        // with, or null if it ended without one.
        const auto thrown = testing::stopDuringTransfer(
            hub, c.stalled, [&](std::stop_token stop) { front.resolveFrontend(c.text, stop); });
        EXPECT_TRUE(thrown);
        // Guarded because rethrowing a null exception pointer is undefined, and the check above
        // does not end the test.
        if (thrown) EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
        EXPECT_FALSE(fs::exists(c.file));
        EXPECT_FALSE(logs.contains(c.lostStop));

        // Nothing was kept: the next text fetches the asset at once and keeps what it builds.
        hub.clearRequests();
        // The clock has not been advanced, so this fetch can only happen if the stopped call
        // started no retry wait.
        const KokoroAneFrontEndResult first = front.resolveFrontend(c.text);
        EXPECT_TRUE(fs::exists(c.file));
        EXPECT_FALSE(hub.requests(c.stalled).empty());
        EXPECT_FALSE(logs.contains(c.lostStop));
        hub.clearRequests();
        // The same text again must give the same result without a request, which shows that the
        // successful call, unlike the stopped one, kept what it built.
        EXPECT_EQ(front.resolveFrontend(c.text), first);
        EXPECT_TRUE(hub.requests(c.stalled).empty());
        logs.clear();
    }
    // Three Mandarin calls and one converter: the stopped call built none, the second built it and
    // the third used it again.
    EXPECT_EQ(fakes.calls().mandarinBuilt, 1);
    EXPECT_FALSE(fakes.calls().japaneseFolders.empty());
}

// The real Japanese converter over a dictionary served by the hub: folded, normalised, tokenized and
// read into phonemes that the vocabulary turns into ids; a truncated sys.dic from the hub is refused
// with the dictionary check's own message.
TEST_F(KokoroAneFrontEndTest, JapaneseTextReachesItsIdsThroughTheMecabDictionary) {
    const fs::path files = staging / "mecab";
    tk::writeMecabDictionary(files, tk::sampleJapaneseDictionary());
    // Serves the written dictionary under the names the Japanese download asks for, so the
    // converter below reads real tables.
    for (const std::string& name : tk::japaneseAssetNames())
        tk::serveTopLevelFile(hub, "ANE-ja/assets/" + name, tk::readFile(files / name));
    const auto real = std::make_shared<const KokoroAneConverters>(KokoroAneConverters::available());

    const KokoroAneFrontEndResult result = frontEnd(KokoroAneVariant::japanese, real).resolveFrontend("ｶﾞｯｺｳへ行く。");
    // "ｶﾞ" is two half-width characters that fold into one "ガ". From there "ガッコウ" is read
    // "ɡaʔkoɯ", with "ʔ" for the small "ッ", the particle "へ" is read "e" and "。" becomes ".".
    EXPECT_EQ(result.phonemes, "ɡaʔkoɯ e ikɯ.");
    const KokoroAneVocab vocab(KokoroAneVocab::Map{
        {"ɡ", 1}, {"a", 2}, {"ʔ", 3}, {"k", 4}, {"o", 5}, {"ɯ", 6}, {" ", 7}, {"e", 8}, {"i", 9}, {".", 10}});
    // The first six symbols take ids 1 to 6, then come the space (7), "e" (8), the space again and
    // "ikɯ." as 9, 4, 6, 10, between the two zeros.
    EXPECT_EQ(vocab.encode(result.phonemes),
              (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 9, 4, 6, 10, 0}));

    const std::string sys = tk::readFile(files / "sys.dic");
    // One byte short, so the file's real size no longer agrees with the size its header implies;
    // the message must give both numbers.
    tk::serveTopLevelFile(hub, "ANE-ja/assets/sys.dic", sys.substr(0, sys.size() - 1));
    const fs::path repo = KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::japanese, models.path());
    // The text above already downloaded a good copy. With it gone, the call below has to fetch the
    // shortened one.
    fs::remove(repo / "g2p" / "sys.dic");
    try {
        KokoroAneResourceDownloader::ensureJapaneseG2P(
            repo, [real](const std::string& name, const fs::path& file) { real->checkMecabAsset(name, file); });
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        // The check's own error reaches the caller as a failed download, with the check's text
        // inside the message.
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
        EXPECT_NE(std::string(error.what()).find("MeCab dictionary sys.dic is " + std::to_string(sys.size() - 1) +
                                                 " bytes, header implies " + std::to_string(sys.size())),
                  std::string::npos)
            << error.what();
    }
    // A refused file must not stay in place, or a later call could take it for a finished
    // download.
    EXPECT_FALSE(fs::exists(repo / "g2p" / "sys.dic"));
}

TEST_F(KokoroAneFrontEndTest, UnfilledConvertersFailNamingTheConverter) {
    auto unfilled = std::make_shared<KokoroAneConverters>(KokoroAneConverters::available());
    // Only one entry of a full table is emptied, so the failure must come from it. Folding is
    // called before the Japanese converter is asked for, and "かな" cannot pass as phonemes, so the
    // text is sure to reach the empty entry.
    unfilled->halfWidthFolding = nullptr;
    auto& japanese = frontEnd(KokoroAneVariant::japanese, unfilled);
    try {
        japanese.resolveFrontend("かな");
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
        EXPECT_EQ(error.text(), "JapaneseCutlet");
    }
}

}  // namespace
}  // namespace aurelon
