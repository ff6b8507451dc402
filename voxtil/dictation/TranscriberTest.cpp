/*
 * Drives a Transcriber against a fake backend that takes scripted errors, transcripts and
 * rescoring results, and checks what the backend recorded. Tests that need boosting load a
 * recogniser and the CTC pair first, then prepare terms. Since a load ends with a warm-up decode,
 * recorded calls include one for it before the test's own. The overlap tests hold a download at a
 * gate and use the load counter to fix the order of requests, so they need no sleeps.
 */
#include "voxtil/dictation/Transcriber.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/app/FakeSpeechBackend.h"

namespace voxtil {
namespace {

using testing::app::FakeSpeechBackend;
using Version = SpeechBackend::ModelVersion;

class TranscriberTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSpeechBackend> backend = std::make_shared<FakeSpeechBackend>();
    platform::dispatch::ManualClock clock;
    // Declared last because it is built from the two members above and keeps a reference to the
    // clock, which must outlive it.
    Transcriber transcriber{backend, clock};

    void loadWithCtc(ModelChoice choice = ModelChoice::wren3Clean) {
        transcriber.load(choice, nullptr);
        // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure
        // here.
        ASSERT_TRUE(transcriber.loadVocabularyModel());
    }

    // Loads the choice on a new thread; what the load throws lands in `error`.
    std::thread loadInBackground(ModelChoice choice, std::exception_ptr& error) {
        // Holds `error` by reference, so the caller must keep it alive until the thread is joined
        // and read it only after that.
        return std::thread([this, choice, &error] {
            try {
                transcriber.load(choice, nullptr);
            } catch (...) {
                error = std::current_exception();
            }
        });
    }
};

TEST_F(TranscriberTest, TranscribingBeforeALoadFails) {
    try {
        transcriber.transcribe(std::vector<float>(100, 0.1f), nullptr);
        // FAIL() returns from the test instead of throwing, so the handler below cannot swallow
        // it.
        FAIL() << "expected an error";
    } catch (const TranscriberError& error) {
        EXPECT_EQ(error.kind(), TranscriberError::Kind::notInitialized);
        EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
    }
    transcriber.warm();  // nothing loaded: nothing happens
    EXPECT_TRUE(backend->transcribeCalls().empty());
}

TEST_F(TranscriberTest, LoadAsksForTheChoicesVersionWarmsAndReportsProgress) {
    const std::pair<ModelChoice, Version> cases[] = {{ModelChoice::v2, Version::v2},
                                                     {ModelChoice::wren3Clean, Version::wren3Clean},
                                                     {ModelChoice::summit, Version::summit}};
    for (auto [choice, version] : cases) {
        // New for each round, so the two values checked below come from this load alone.
        std::vector<double> progress;
        transcriber.load(choice, [&](double f) { progress.push_back(f); });
        const auto download = backend->downloads().back();
        EXPECT_EQ(download.version, version);
        EXPECT_EQ(download.precision, SpeechBackend::EncoderPrecision::int8);
        EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
        EXPECT_EQ(transcriber.loaded(), choice);
        // The warm-up decodes 1.25 s of silence on the new model.
        const auto warm = backend->transcribeCalls().back();
        EXPECT_EQ(warm.sampleCount, 20'000u);
        EXPECT_EQ(warm.reuse, nullptr);
        // Shows that the warm-up ran on the model just installed, not on the one from the round
        // before.
        EXPECT_EQ(backend->lastTranscribedVersion(), version);
    }
}

TEST_F(TranscriberTest, AFailedLoadLeavesNothingLoaded) {
    // A successful load first, so the failing one has a model to lose: v2 must be gone although
    // summit never arrived.
    transcriber.load(ModelChoice::v2, nullptr);
    backend->downloadError = std::make_exception_ptr(std::runtime_error("hub unreachable"));
    EXPECT_THROW(transcriber.load(ModelChoice::summit, nullptr), std::runtime_error);
    EXPECT_EQ(transcriber.loaded(), std::nullopt);
    // Empty input is no error in itself, since it would be padded; the throw comes from the
    // missing recogniser.
    EXPECT_THROW(transcriber.transcribe({}, nullptr), TranscriberError);
}

TEST_F(TranscriberTest, ShortAudioIsPaddedWithSilenceAndEveryCallGetsAFreshState) {
    transcriber.load(ModelChoice::v2, nullptr);
    // Set after the load, so the warm-up's state was already made and only the three calls below
    // see this count.
    backend->layers = 1;
    auto reuse = backend->makeWindowReuse(16);
    transcriber.transcribe(std::vector<float>(8'000, 0.25f), reuse.get());
    transcriber.transcribe(std::vector<float>(20'000, 0.25f), reuse.get());
    transcriber.transcribe(std::vector<float>(30'000, 0.25f), nullptr);
    const auto calls = backend->transcribeCalls();
    ASSERT_EQ(calls.size(), 4u);  // the warm-up, then the three
    EXPECT_EQ(calls[1].sampleCount, 20'000u);
    // Index 7,999 is the last real sample and 8,000 the first padded one, so these two lines pin
    // the boundary.
    EXPECT_EQ(calls[1].samples[7'999], 0.25f);
    EXPECT_EQ(calls[1].samples[8'000], 0.0f);
    EXPECT_EQ(calls[1].samples[19'999], 0.0f);
    EXPECT_EQ(calls[1].reuse, reuse.get());
    EXPECT_EQ(calls[2].sampleCount, 20'000u);
    EXPECT_EQ(calls[3].sampleCount, 30'000u);
    EXPECT_EQ(calls[3].reuse, nullptr);
    EXPECT_EQ(calls[3].stateLayers, 1);
    // One state per decode, the warm-up included; a reused state would give a smaller number.
    EXPECT_EQ(backend->stateLayersMade().size(), 4u);
}

TEST_F(TranscriberTest, ABoostingSessionFollowsTheTerms) {
    loadWithCtc();
    // One term without aliases and one with, because the first must reach the backend as nullopt
    // and the second as a list.
    const std::vector<VocabTerm> terms{{"Kestrel", {}}, {"kubectl", {"cube control"}}};
    transcriber.prepareVocabulary(terms);
    transcriber.prepareVocabulary(terms);
    ASSERT_EQ(backend->sessionsBuilt().size(), 1u);  // equal terms keep the session
    const auto vocabulary = backend->sessionsBuilt()[0];
    ASSERT_EQ(vocabulary.terms.size(), 2u);
    EXPECT_EQ(vocabulary.terms[0], (SpeechBackend::VocabularyTerm{"Kestrel", std::nullopt}));
    EXPECT_EQ(vocabulary.terms[1],
              (SpeechBackend::VocabularyTerm{"kubectl", std::vector<std::string>{"cube control"}}));
    EXPECT_EQ(vocabulary.alpha, 0.5);
    EXPECT_EQ(vocabulary.minCtcScore, -12.0);
    EXPECT_EQ(vocabulary.minSimilarity, 0.52);
    EXPECT_EQ(vocabulary.minCombinedConfidence, 0.54);
    EXPECT_EQ(vocabulary.minTermLength, 3);

    // Same texts, another alias list: rebuilt.
    transcriber.prepareVocabulary({{"Kestrel", {}}, {"kubectl", {"cube cuddle"}}});
    EXPECT_EQ(backend->sessionsBuilt().size(), 2u);

    // No terms drops the session: transcripts are not rescored.
    transcriber.prepareVocabulary({});
    transcriber.transcribe(std::vector<float>(100), nullptr);
    // The load's warm-up is covered as well: it ran before any session existed, so it was not
    // rescored either.
    EXPECT_TRUE(backend->rescoreCalls().empty());
}

TEST_F(TranscriberTest, NoSessionWithoutCtcModelsOrWithTheMultilingualModel) {
    transcriber.load(ModelChoice::wren3Clean, nullptr);
    transcriber.prepareVocabulary({{"Kestrel", {}}});
    EXPECT_TRUE(backend->sessionsBuilt().empty());  // no CTC pair yet

    // The CTC pair is present from here on, so only the choice of summit can keep the session from
    // being built.
    loadWithCtc(ModelChoice::summit);
    transcriber.prepareVocabulary({{"Kestrel", {}}});
    EXPECT_TRUE(backend->sessionsBuilt().empty());
    // Would change the text if a session were used, so the plain "hello world" below shows that
    // none was.
    backend->rescoreFor = [](const std::string&) {
        return SpeechBackend::RescoreOutput{"boosted", {{"Kestrel", true}}, true};
    };
    EXPECT_EQ(transcriber.transcribe(std::vector<float>(100), nullptr),
              (Transcriber::Output{"hello world", {}}));
}

TEST_F(TranscriberTest, RescoringReplacesTheTextOnlyWhenItChangedIt) {
    loadWithCtc();
    transcriber.prepareVocabulary({{"Kestrel", {}}, {"Osaka", {}}});

    // The modified flag depends on the input: true for "hello world", false for other text, though
    // the new text and replacements are filled in both times.
    backend->rescoreFor = [](const std::string& text) {
        return SpeechBackend::RescoreOutput{
            "hello Kestrel in Osaka",
            {{"Kestrel", true}, {"Lisbon", false}, {std::nullopt, true}, {"Osaka", true}},
            text == "hello world"};
    };
    const auto output = transcriber.transcribe(std::vector<float>(8'000, 0.1f), nullptr);
    // Of the four replacements, Lisbon is refused and the third has no word, which leaves Kestrel
    // and Osaka in their original order.
    EXPECT_EQ(output, (Transcriber::Output{"hello Kestrel in Osaka", {"Kestrel", "Osaka"}}));
    const auto rescore = backend->rescoreCalls().back();
    EXPECT_EQ(rescore.text, "hello world");
    EXPECT_EQ(rescore.audioCount, 20'000u);  // the padded samples

    backend->textFor = [](const std::vector<float>&) { return std::string("something else"); };
    EXPECT_EQ(transcriber.transcribe(std::vector<float>(100), nullptr),
              (Transcriber::Output{"something else", {}}));  // not modified: the recogniser's text

    // A rescorer may also return no result at all, which counts as unchanged.
    backend->rescoreFor = [](const std::string&) { return std::nullopt; };
    EXPECT_EQ(transcriber.transcribe(std::vector<float>(100), nullptr).text, "something else");

    // The calls above were rescored already, so the check compares with this count instead of
    // zero.
    const auto calls = backend->rescoreCalls().size();
    backend->withTokenTimings = false;
    transcriber.transcribe(std::vector<float>(100), nullptr);
    EXPECT_EQ(backend->rescoreCalls().size(), calls);  // nothing to rescore without token timings
}

TEST_F(TranscriberTest, TheCtcPairLoadsOnceAndAFailureIsRetried) {
    backend->ctcError = std::make_exception_ptr(std::runtime_error("offline"));
    EXPECT_FALSE(transcriber.loadVocabularyModel());
    backend->ctcError = nullptr;
    EXPECT_TRUE(transcriber.loadVocabularyModel());
    EXPECT_TRUE(transcriber.loadVocabularyModel());
    // Three calls but two loads: the failed one and its retry. The third call is answered from the
    // pair already held.
    EXPECT_EQ(backend->ctcLoads(), 2);
}

TEST_F(TranscriberTest, AFailedSessionBuildLeavesNoBoosting) {
    loadWithCtc();
    backend->sessionError = std::make_exception_ptr(std::runtime_error("no tokens"));
    transcriber.prepareVocabulary({{"Kestrel", {}}});
    // Claims a change on purpose: "x" would show up in the transcript if a session had survived
    // the failed build.
    backend->rescoreFor = [](const std::string&) { return SpeechBackend::RescoreOutput{"x", {}, true}; };
    EXPECT_EQ(transcriber.transcribe(std::vector<float>(100), nullptr).text, "hello world");
    // The next request with the same terms tries again.
    backend->sessionError = nullptr;
    transcriber.prepareVocabulary({{"Kestrel", {}}});
    // The fake counts the failed attempt too, so two means one failure and one retry.
    EXPECT_EQ(backend->sessionsBuilt().size(), 2u);
}

TEST_F(TranscriberTest, ALaterLoadWinsOverASlowEarlierOne) {
    backend->closeGate(Version::v2);
    std::exception_ptr firstError;
    std::thread first = loadInBackground(ModelChoice::v2, firstError);
    // Once the download waits at the gate, the first load holds the load lock, so the second has
    // to queue behind it.
    backend->waitUntilWaiting(Version::v2);
    std::thread second([&] { transcriber.load(ModelChoice::summit, nullptr); });
    // The second request is in once it is counted; it then waits for the first load to end.
    while (transcriber.loadRequestCount() < 2) std::this_thread::yield();
    // The first load cleared the old state before its download and cannot pass the gate, so
    // nothing can be installed yet.
    EXPECT_EQ(transcriber.loaded(), std::nullopt);
    // Opened only after the second request is counted, so the first is certain to find itself
    // overtaken when its download ends.
    backend->openGate(Version::v2);
    first.join();
    second.join();

    // The slow first load finished its download after the second was asked for: it installs nothing.
    ASSERT_TRUE(firstError);
    try {
        std::rethrow_exception(firstError);
    } catch (const TranscriberError& error) {
        EXPECT_EQ(error.kind(), TranscriberError::Kind::superseded);
    }
    EXPECT_EQ(transcriber.loaded(), ModelChoice::summit);
    EXPECT_EQ(backend->lastTranscribedVersion(), Version::summit);
    const auto downloads = backend->downloads();
    // The first load had begun its download before it was overtaken, so both versions appear.
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].version, Version::v2);
    EXPECT_EQ(downloads[1].version, Version::summit);
}

TEST_F(TranscriberTest, ALoadOvertakenWhileWaitingIsSkipped) {
    backend->closeGate(Version::v2);
    std::exception_ptr firstError;
    std::thread first = loadInBackground(ModelChoice::v2, firstError);
    backend->waitUntilWaiting(Version::v2);
    std::exception_ptr middleError;
    std::thread middle = loadInBackground(ModelChoice::wren3Clean, middleError);
    while (transcriber.loadRequestCount() < 2) std::this_thread::yield();
    // Started only once the middle request is counted, which fixes the tickets: middle has 2, last
    // has 3. Whichever gets the lock first, middle then sees a newer request.
    std::thread last([&] { transcriber.load(ModelChoice::summit, nullptr); });
    while (transcriber.loadRequestCount() < 3) std::this_thread::yield();
    backend->openGate(Version::v2);
    first.join();
    middle.join();
    last.join();
    // The first load gives up at the check after its download, the middle one at the check before
    // it.
    EXPECT_TRUE(firstError);
    EXPECT_TRUE(middleError);
    EXPECT_EQ(transcriber.loaded(), ModelChoice::summit);
    // The middle load must stop before it asks the backend for anything, so its version never
    // appears.
    for (const auto& download : backend->downloads()) EXPECT_NE(download.version, Version::wren3Clean);
}

}  // namespace
}  // namespace voxtil
