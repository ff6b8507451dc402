/*
 * Exercises the per-language front ends against a scripted local hub, a clock moved by hand and
 * fake converters, so results can be checked without real models. The fixture serves the assets; a
 * test builds loaders, breaks or stalls a transfer where it needs to, and then reads what is left
 * behind: the requests the hub received, the calls the fakes noted and the captured log lines.
 * Caching shows as requests or builds that do not grow, a retry as ones that do. The cancellation
 * test uses real threads, ordered through the hub's stall and release calls.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/hub/StopDuringTransfer.h"
#include "testing/kokoro/FrontEndFakes.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Downloader = KokoroAneResourceDownloader;
using Fault = testing::LocalHub::Fault;

// hub, models, clock and logs are not declared here; they come from the HubTest base.
class KokoroAneFrontEndLoadersTest : public testing::HubTest {
protected:
    // The assets are served from the constructor body, when the base's hub and this class's
    // staging folder already exist. A test can still inject faults afterwards, before its first
    // fetch.
    KokoroAneFrontEndLoadersTest() { tk::serveFrontEndAssets(hub, staging.path()); }

    // With `loaded` false the callback gives no folder, as a store does before its models are
    // loaded. The folder is captured by value because the callback outlives this function. The
    // logger carries the store's category, so the expected log lines name KokoroAneModelStore.
    std::unique_ptr<KokoroAneFrontEndLoaders> loaders(KokoroAneVariant variant, bool loaded = true) {
        std::optional<fs::path> repo;
        if (loaded) repo = Downloader::repositoryDirectory(variant, models.path());
        return std::make_unique<KokoroAneFrontEndLoaders>(
            variant, models.path(), [repo] { return repo; }, fakes.table(), &clock,
            AppLogger(AppLogger::defaultSubsystem, "KokoroAneModelStore"));
    }
    fs::path repo(KokoroAneVariant variant) const {
        return Downloader::repositoryDirectory(variant, models.path());
    }
    // Adds 1 for a GET and 0 for another method, so two GETs and one HEAD count 2.
    std::size_t gets() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) count += request.method == "GET";
        return count;
    }

    // maxKeyCharCount counts characters, not UTF-8 bytes: 嗯 takes three bytes and counts 1.
    static MandarinCustomLexicon lexicon(const std::string& word) {
        MandarinCustomLexicon custom;
        custom.entries[word] = {MandarinCustomLexicon::Bopomofo{"ㄣ4"}};
        custom.maxKeyCharCount = 1;
        return custom;
    }

    testing::TemporaryDirectory staging{"voxtil-kokoro-front-end"};
    testing::ScopedEnvironment ci{"CI", nullptr};
    // table() is handed to the loaders, and calls() tells afterwards what was built and with which
    // inputs.
    tk::FakeConverters fakes;
};

// Each store holds a variant other than the one its loader serves. The request list must still be
// empty after the three calls, which places the variant check ahead of the download.
TEST_F(KokoroAneFrontEndLoadersTest, AWrongVariantFailsBeforeAnyRequest) {
    struct Case {
        KokoroAneVariant variant;
        std::function<void(KokoroAneFrontEndLoaders&)> load;
        std::string message;
    };
    const std::vector<Case> cases{
        {KokoroAneVariant::japanese, [](auto& l) { l.mandarinG2PPipeline(); },
         "Mandarin G2P requested on a non-mandarin store"},
        {KokoroAneVariant::mandarin, [](auto& l) { l.japaneseG2PPipeline(); },
         "Japanese G2P requested on a non-japanese store"},
        {KokoroAneVariant::spanish, [](auto& l) { l.frenchG2PPipeline(); },
         "French G2P requested on a non-french store"},
    };
    for (const Case& c : cases) {
        auto store = loaders(c.variant);
        try {
            c.load(*store);
            // ADD_FAILURE records the missing exception and lets the loop go on; FAIL would leave
            // the test and skip the remaining cases.
            ADD_FAILURE() << c.message;
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            EXPECT_EQ(error.text(), c.message);
        }
    }
    EXPECT_TRUE(hub.requests().empty());
}

// Neither store reports a folder. Mandarin treats that as an error, while Japanese works out the
// path that repo() gives and passes its g2p subfolder to the converter.
TEST_F(KokoroAneFrontEndLoadersTest, MandarinNeedsLoadedModelsWhileJapaneseFindsItsFolder) {
    try {
        loaders(KokoroAneVariant::mandarin, false)->mandarinG2PPipeline();
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
        EXPECT_EQ(error.text(), "Mandarin G2P (repo not initialized)");
    }
    EXPECT_TRUE(hub.requests().empty());

    const auto japanese = loaders(KokoroAneVariant::japanese, false)->japaneseG2PPipeline();
    EXPECT_EQ(japanese("がっこう", {}), "ja(がっこう)");
    EXPECT_EQ(fakes.calls().japaneseFolders, std::vector<fs::path>{repo(KokoroAneVariant::japanese) / "g2p"});
    EXPECT_EQ(logs.count("INFO KokoroAneModelStore: Loaded Japanese G2P (MeCab + Cutlet)"), 1u);
}

// One optional asset is there and the other answers 404, so the build must succeed with g2pW on
// and jieba off. The log line and the flags the fake received are both checked, since either could
// be right alone.
TEST_F(KokoroAneFrontEndLoadersTest, MandarinBuildsWithTheFeaturesItsAssetsAllow) {
    const fs::path zh = repo(KokoroAneVariant::mandarin);
    tk::writeG2pwBundle(zh);
    hub.injectFault("jieba_hmm_emit.bin", Fault::httpStatus(404));
    auto store = loaders(KokoroAneVariant::mandarin);

    const KokoroAneMandarinG2P g2p = store->mandarinG2PPipeline();

    // The full-width comma reaches the converter as a plain one, and its source is kept by
    // position. In zh(中,文) the comma has z, h, the bracket and 中 before it, hence 4; counted in
    // UTF-8 bytes it would be 6.
    EXPECT_EQ(g2p.phonemizeTracingPunctuation("中，文"),
              (KokoroAnePhonemeChunk{"zh(中,文)", KokoroAnePunctuationSources{{4, "，"}}}));
    const std::string loaded = "INFO KokoroAneModelStore: Loaded Mandarin G2P (phrases=" +
                               std::to_string(tk::samplePhrases().size()) +
                               ", singles=" + std::to_string(tk::sampleSingles().size()) +
                               ", jieba=false, g2pw=on)";
    EXPECT_EQ(logs.count(loaded), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(fakes.calls().mandarinJieba, std::vector<bool>{false});
    EXPECT_EQ(fakes.calls().mandarinG2pw, std::vector<bool>{true});
}

// The bundle's model emits 4 labels against the 3 in its character list. The mismatch costs the
// g2pW feature alone: jieba stays on and the Mandarin build goes through.
TEST_F(KokoroAneFrontEndLoadersTest, AG2pwModelOfAnotherLabelCountIsLeftOut) {
    tk::writeG2pwBundle(repo(KokoroAneVariant::mandarin), 4);
    auto store = loaders(KokoroAneVariant::mandarin);
    store->mandarinG2PPipeline();
    EXPECT_EQ(
        logs.count("WARN KokoroAneModelStore: g2pW load failed (g2pW model signature mismatch: model emits 4 "
                   "labels but POLYPHONIC_CHARS.txt defines 3) \u2014 Mandarin G2P will run dict-only"),
        1u);
    EXPECT_EQ(logs.count("INFO KokoroAneModelStore: Loaded jieba HMM tables (emit chars=2)"), 1u);
    EXPECT_EQ(logs.count(", jieba=true, g2pw=off)"), 1u);
}

// Three conversions but two builds: the second conversion reuses the first converter with the new
// lexicon, and the third builds again after clear() while keeping 重.
TEST_F(KokoroAneFrontEndLoadersTest, TheMandarinCustomLexiconReachesConvertersBuiltBeforeAndAfter) {
    auto store = loaders(KokoroAneVariant::mandarin);
    store->setMandarinCustomLexicon(lexicon("嗯"));
    store->mandarinG2PPipeline().phonemizeTracingPunctuation("嗯");
    store->setMandarinCustomLexicon(lexicon("重"));
    store->mandarinG2PPipeline().phonemizeTracingPunctuation("重");
    // The lexicon survives the clean-up; the converter does not.
    store->clear();
    store->mandarinG2PPipeline().phonemizeTracingPunctuation("重");

    const auto calls = fakes.calls();
    EXPECT_EQ(calls.mandarinLexicons,
              (std::vector<MandarinCustomLexicon>{lexicon("嗯"), lexicon("重"), lexicon("重")}));
    EXPECT_EQ(calls.mandarinBuilt, 2);
}

// The attempts fall at 0, 10 and 310 seconds. The second lies inside the 300-second window and
// must cause neither a request nor a log line; the third lies past it and fetches.
TEST_F(KokoroAneFrontEndLoadersTest, AFailedSpanishLexiconWaitsFiveMinutesBeforeTheNextTry) {
    hub.injectFault("es_lexicon_cache.json", Fault::httpStatus(503));
    auto store = loaders(KokoroAneVariant::spanish);

    EXPECT_EQ(*store->spanishLexicon(), KokoroAneLexicon::empty());
    EXPECT_EQ(
        logs.count("WARN KokoroAneModelStore: Spanish lexicon unavailable (Unexpected response (status 503) "
                   "while downloading es_lexicon_cache.json); using spelling rules only"),
        1u);

    clock.advance(std::chrono::seconds(10));
    // Both records are emptied here, so the checks below see only what happens after the first
    // failure.
    hub.clearRequests();
    logs.clear();
    EXPECT_EQ(*store->spanishLexicon(), KokoroAneLexicon::empty());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.lines().empty());

    clock.advance(std::chrono::seconds(300));
    const auto lexicon = store->spanishLexicon();
    EXPECT_EQ(lexicon->lower.at("bob"), "bɔb");
    EXPECT_EQ(logs.count("INFO KokoroAneModelStore: Loaded Spanish lexicon (2 exceptions)"), 1u);
    EXPECT_EQ(gets(), 1u);
}

// Two lexicon reads are one French and one Spanish. After clear() only French is asked for, so the
// reads go to 3 and the French builds to 2.
TEST_F(KokoroAneFrontEndLoadersTest, FrontEndsAreKeptUntilTheStoreIsCleanedUp) {
    auto store = loaders(KokoroAneVariant::french);
    store->frenchG2PPipeline();
    store->spanishLexicon();
    const std::size_t requests = hub.requests().size();
    store->frenchG2PPipeline();
    store->spanishLexicon();
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_EQ(fakes.calls().lexicons.size(), 2u);
    EXPECT_EQ(fakes.calls().frenchBuilt, 1);
    EXPECT_EQ(logs.count("INFO KokoroAneModelStore: Loaded French G2P (3 lexicon entries)"), 1u);

    store->clear();
    store->frenchG2PPipeline();
    EXPECT_EQ(fakes.calls().frenchBuilt, 2);
    EXPECT_EQ(fakes.calls().lexicons.size(), 3u);
}

// Goes through the whole store rather than bare loaders. Two calls before the clean-up share one
// read and the call after it makes the second.
TEST_F(KokoroAneFrontEndLoadersTest, TheStoreClearsItsFrontEndsAtItsCleanUp) {
    KokoroAneModelStore::Options options;
    options.converters = fakes.table();
    options.downloadClock = &clock;
    KokoroAneModelStore store(models.path(), KokoroAneComputeUnits::aneTailCpu(), KokoroAneVariant::spanish,
                              KokoroAneVersion::legacy, KokoroAneVocoderPrecision::automatic, false, options);
    store.frontEnds().spanishLexicon();
    store.frontEnds().spanishLexicon();
    store.cleanup();
    store.frontEnds().spanishLexicon();
    EXPECT_EQ(fakes.calls().lexicons.size(), 2u);
    EXPECT_EQ(logs.count("Loaded Spanish lexicon"), 2u);
}

// A word in the lexicon is looked up and an unknown one goes to the model: "le" becomes "lə" while
// "chat" comes back as spelled.
TEST_F(KokoroAneFrontEndLoadersTest, TheFrenchFallbackChecksTheMultilingualModelOncePerStore) {
    auto store = loaders(KokoroAneVariant::french);
    const auto french = store->frenchG2PPipeline();

    // The scripted multilingual model spells the word back, one token per character.
    EXPECT_EQ(french("le chat", {}), "lə chat");
    EXPECT_TRUE(fs::exists(models / "kokoro" / "MultilingualG2PDecoder.mlmodelc" / "model.mil"));
    hub.clearRequests();
    EXPECT_EQ(french("bonjour été", {}), "bɔ̃ʒuʁ été");
    // Deleting part of the checked model shows that the check is not repeated: "maison" converts
    // with no request, although a new check would find the folder missing.
    fs::remove_all(models / "kokoro" / "MultilingualG2PEncoder.mlmodelc" / "analytics");
    EXPECT_EQ(french("maison", {}), "maison");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneFrontEndLoadersTest, AFailedMultilingualCheckIsTriedAgainAtTheNextWord) {
    auto store = loaders(KokoroAneVariant::french);
    const auto french = store->frenchG2PPipeline();
    // The high count keeps the fault in force through whatever repeats the download makes, until
    // clearFaults() lifts it.
    hub.injectFault("MultilingualG2PDecoder.mlmodelc", Fault::httpStatus(404), 1000);
    EXPECT_ANY_THROW(french("chat", {}));
    hub.clearFaults();
    EXPECT_EQ(french("chat", {}), "chat");
}

// The first unknown word fetches the multilingual model. A stop ends the conversion there (and a
// conversion waiting on that fetch for its own word), and the word is asked again next time.
TEST_F(KokoroAneFrontEndLoadersTest, AStopEndsAFrenchConversionWaitingOnTheWordModel) {
    // On the system clock: a transfer that is not stopped (the fault this shows) is tried again after
    // its pause, and the call returns, rather than waiting on a test clock nobody moves.
    KokoroAneFrontEndLoaders loaders(
        KokoroAneVariant::french, models.path(),
        [repo = repo(KokoroAneVariant::french)] { return std::optional<fs::path>(repo); }, fakes.table(),
        nullptr, AppLogger(AppLogger::defaultSubsystem, "KokoroAneModelStore"));
    // The converter is obtained before the transfer is interfered with, so the stop below falls
    // into the word's own fetch and not into loading the lexicon.
    const auto french = loaders.frenchG2PPipeline();
    const auto thrown = testing::stopDuringTransfer(hub, "MultilingualG2PDecoder.mlmodelc/model.mil",
                                                    [&](std::stop_token stop) { french("maison", stop); });
    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);

    // A second conversion waits for the first one's fetch, and its own stop ends the wait.
    fs::remove_all(models / "kokoro" / "MultilingualG2PDecoder.mlmodelc");
    // Separate sources, so that stopping the second conversion cannot end the first one's fetch.
    std::stop_source fetching, stopped;
    std::exception_ptr firstThrew;
    hub.injectFault("MultilingualG2PDecoder.mlmodelc/model.mil", Fault::stall());
    std::thread first([&] {
        try {
            french("maison", fetching.get_token());
        } catch (...) {
            firstThrew = std::current_exception();
        }
    });
    // The second conversion may start only once the first is held inside the transfer; otherwise
    // it could become the fetcher itself and the wait would go untested.
    hub.waitForStalls(1);
    stopped.request_stop();
    auto second = std::async(std::launch::async, [&] { return french("jardin", stopped.get_token()); });
    // Only a safety net: the wait ends at once, or (not stopping) when the fetch is let go.
    EXPECT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The stop comes before the release, so the first transfer resumes already cancelled instead
    // of completing.
    fetching.request_stop();
    hub.releaseStalls();
    first.join();
    hub.clearFaults();
    EXPECT_THROW(second.get(), platform::dispatch::CancellationError);
    ASSERT_TRUE(firstThrew);
    EXPECT_THROW(std::rethrow_exception(firstThrew), platform::dispatch::CancellationError);

    // A stopped fetch does not count as the once-per-store check, so the same converter fetches
    // again and succeeds.
    EXPECT_EQ(french("jardin", {}), "jardin");
}

// An empty converter table makes the French loader throw, with the name of the unfilled converter
// as the error text. The callback gives no folder, which French does not need.
TEST_F(KokoroAneFrontEndLoadersTest, UnfilledConvertersFailNamingThemselves) {
    KokoroAneFrontEndLoaders store(
        KokoroAneVariant::french, models.path(), [] { return std::nullopt; },
        std::make_shared<const KokoroAneConverters>(), &clock, AppLogger("KokoroAneModelStore"));
    try {
        store.frenchG2PPipeline();
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
        EXPECT_EQ(error.text(), "KokoroAneLexicon");
    }
    // Spanish goes on with the empty lexicon, as for any lexicon that cannot be read.
    EXPECT_EQ(*store.spanishLexicon(), KokoroAneLexicon::empty());
    EXPECT_EQ(logs.count("Spanish lexicon unavailable (KokoroAne model 'KokoroAneLexicon' not loaded."), 1u);
}

}  // namespace
}  // namespace aurelon
