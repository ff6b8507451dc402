// Several sources on one session: one v3 model set downloaded from a local hub and shared by the
// sources' sliding-window recognisers, one catalogue engine per source, and clean-up.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrSession.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetHub.h"

namespace aurelon {
namespace {

namespace tp = testing::parakeet;
namespace ut = unifiedtest;

// Gives each test a hub that already serves a scripted v3 set, so creating a stream runs the real
// download and load path against local files.
class SlidingWindowAsrSessionTest : public testing::HubTest {
protected:
    SlidingWindowAsrSessionTest() {
        tp::ModelSetScript script;
        // Token 40 comes at frame 10 and its piece is "hi" behind U+2581, the SentencePiece
        // word-start mark. A stream that is fed audio and finished therefore yields "hi".
        script.tokens = {{40, 10, 1, 0.9f}};
        script.pieces = {{40, "\xE2\x96\x81hi"}};
        tp::serveModelSet(hub, staging.path(), tp::ModelVersion::v3, script);
    }

    // Other components write to the same log. Filtering on the session's category lets a test
    // compare the exact sequence of its lines, level included.
    std::vector<std::string> sessionLines() const {
        std::vector<std::string> lines;
        for (const auto& line : logs.lines())
            if (line.find(" SlidingWindowSession: ") != std::string::npos) lines.push_back(line);
        return lines;
    }

    // The default models root lies in the test's own folder.
    testing::ScopedEnvironment dataHome{"XDG_DATA_HOME", models.path().c_str()};
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
    // Members are built before the constructor body runs, so this folder exists when the body
    // hands its path to serveModelSet.
    testing::TemporaryDirectory staging{"session-staging"};
};

TEST_F(SlidingWindowAsrSessionTest, TwoSourcesShareOneModelSet) {
    SlidingWindowAsrSession session;
    const auto microphone =
        session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    // The baseline for the checks below: above zero shows that the set came from the hub, and an
    // unchanged count later shows that nothing more was requested.
    const auto downloads = hub.requests().size();
    EXPECT_GT(downloads, 0u);
    const auto models = session.loadedModels();
    ASSERT_TRUE(models);
    EXPECT_EQ(microphone->source(), AudioSource::microphone);

    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    EXPECT_NE(system, microphone);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(hub.requests().size(), downloads);  // nothing fetched again
    // Compares pointers, so this proves the same set object and not merely an equal one.
    EXPECT_EQ(session.loadedModels(), models);
    // An explicit load with the set present returns early. It leaves the "skipping initialization"
    // line expected below.
    session.loadModels();
    EXPECT_EQ(hub.requests().size(), downloads);

    // A second request for a source returns its recogniser; the new configuration changes nothing.
    const auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(again, microphone);
    EXPECT_EQ(again->config().hypothesisChunkSeconds,
              SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds);
    // Map equality compares the sources and the pointers, so the repeated request must have
    // neither added nor replaced an entry.
    EXPECT_EQ(session.activeStreams(),
              (SlidingWindowAsrSession::Streams{{AudioSource::microphone, microphone},
                                                {AudioSource::system, system}}));
    // The loading lines appear once, before the first stream. The second stream logs just its
    // creation, because createStream enters the loader only while there is no set.
    EXPECT_EQ(
        sessionLines(),
        (std::vector<std::string>{
            "INFO SlidingWindowSession: Created new SlidingWindowAsrSession",
            "INFO SlidingWindowSession: Loading ASR models for session...",
            "INFO SlidingWindowSession: ASR models loaded successfully",
            "INFO SlidingWindowSession: Creating new stream for source: microphone",
            "INFO SlidingWindowSession: Creating new stream for source: system",
            "INFO SlidingWindowSession: Models already loaded, skipping initialization",
            "WARN SlidingWindowSession: Stream already exists for source: microphone. Returning existing "
            "stream.",
        }));
    microphone->cancel();
    system->cancel();
}

TEST_F(SlidingWindowAsrSessionTest, AStreamThatCannotStartIsNotRegistered) {
    SlidingWindowAsrSession session;
    // A window of 16 s: more than the model hears.
    const SlidingWindowAsrConfig tooLong(14.0, 1.0, 1.0, 1.0, 10.0, 0.8);
    // createStream loads the set before it builds and starts the recogniser, and registers last. A
    // rejected configuration thus leaves the set in place and the map empty, which the checks
    // after the catch confirm.
    try {
        session.createStream(AudioSource::system, tooLong);
        FAIL() << "started";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    }
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.getStream(AudioSource::system));
    EXPECT_TRUE(session.loadedModels());  // the set stays loaded
    // The same source works on the next try: the failed attempt left no entry that would be
    // returned as the existing stream.
    const auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(session.getStream(AudioSource::system), stream);
    stream->cancel();
}

TEST_F(SlidingWindowAsrSessionTest, RemovingForgetsWithoutStopping) {
    SlidingWindowAsrSession session;
    // Nothing is registered yet, so both removals find no entry and log nothing.
    session.removeStream(AudioSource::microphone);
    session.removeEngine(AudioSource::microphone);
    EXPECT_EQ(sessionLines().size(), 1u);  // only the creation line

    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    session.removeStream(AudioSource::microphone);
    EXPECT_TRUE(logs.contains("INFO SlidingWindowSession: Removed stream for source: microphone"));
    EXPECT_FALSE(session.getStream(AudioSource::microphone));
    // The caller's recogniser still streams (the scripted set says "hi" at frame 10 of any audio).
    stream->streamAudio(testing::streaming::pcmBuffer(std::vector<float>(16'000, 0.0f)));
    // The samples are all zero, so the text comes from the script. It shows that the recogniser
    // was neither cancelled nor left without models by the removal.
    EXPECT_EQ(stream->finish(), "hi");
    // A new request makes a new recogniser on the same models.
    const auto fresh = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    // The old recogniser is still held by this test, so its address cannot have been reused and
    // the inequality is meaningful.
    EXPECT_NE(fresh, stream);
    fresh->cancel();
}

TEST_F(SlidingWindowAsrSessionTest, OneEnginePerSource) {
    testing::TemporaryDirectory unifiedStaging{"session-unified"};
    const auto config = UnifiedConfig::parakeetUnified320ms();
    // Served beside the fixture's v3 set, since the engine fetches a set of its own.
    ut::serveModelSet(hub, unifiedStaging.path(), config.family(), {ut::optionsFor(config)});
    SlidingWindowAsrSession session;
    const auto engine =
        session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::microphone);
    EXPECT_TRUE(logs.contains(
        "INFO SlidingWindowSession: Creating Parakeet Unified 0.6B (320ms) engine for source: microphone"));
    // An ASSERT, so the test stops here if the variant produced another manager class.
    ASSERT_TRUE(dynamic_cast<StreamingUnifiedAsrManager*>(engine.get()));
    // Loaded: it transcribes.
    engine->appendAudio(*testing::streaming::pcmBuffer(ut::spell(8, {{2, ut::world}})));
    EXPECT_EQ(engine->finish(), "world");
    EXPECT_FALSE(session.loadedModels());  // engines load their own models

    // Another variant for the same source: the engine it has.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    // The warning comes from the lookup at the top of createEngine, which returns before the
    // requested variant is used; no second engine is built.
    EXPECT_TRUE(
        logs.contains("WARN SlidingWindowSession: Engine already exists for source: microphone. "
                      "Returning existing engine."));
    // An engine whose set the hub does not have is not registered.
    EXPECT_ANY_THROW(
        session.createEngine(StreamingModelVariant::parakeetUnifiedOffline15s, AudioSource::system));
    // The load threw before the engine was stored, so the lookup gives null. The microphone's
    // entry, under its own key, is untouched.
    EXPECT_FALSE(session.getEngine(AudioSource::system));
    EXPECT_EQ(session.getEngine(AudioSource::microphone), engine);
    session.removeEngine(AudioSource::microphone);
    EXPECT_TRUE(logs.contains("INFO SlidingWindowSession: Removed engine for source: microphone"));
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
}

TEST_F(SlidingWindowAsrSessionTest, CleanupCancelsResetsAndForgets) {
    {
        SlidingWindowAsrSession empty;
        // Drops the creation line, so the expected list starts with cleanup itself. With both maps
        // empty, neither loop adds a line between the first and the last.
        logs.clear();
        empty.cleanup();
        EXPECT_EQ(sessionLines(),
                  (std::vector<std::string>{
                      "INFO SlidingWindowSession: Cleaning up SlidingWindowAsrSession...",
                      "INFO SlidingWindowSession: SlidingWindowAsrSession cleanup complete"}));
    }
    testing::TemporaryDirectory unifiedStaging{"session-unified"};
    const auto config = UnifiedConfig::parakeetUnified320ms();
    ut::serveModelSet(hub, unifiedStaging.path(), config.family(), {ut::optionsFor(config)});
    SlidingWindowAsrSession session;
    // The stream and the engine sit on different sources, so the log lines below tell the two
    // clean-up loops apart.
    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    const auto engine =
        session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::system);
    engine->appendAudio(*testing::streaming::pcmBuffer(ut::spell(8, {{2, ut::world}})));
    // Processing without finish() leaves a partial transcript in the engine, which gives the reset
    // something visible to remove.
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "world");
    logs.clear();
    session.cleanup();
    // The order is fixed by cleanup(): streams are cancelled first, then engines reset, and the
    // closing line follows once the maps and the set are gone.
    EXPECT_EQ(sessionLines(), (std::vector<std::string>{
                                  "INFO SlidingWindowSession: Cleaning up SlidingWindowAsrSession...",
                                  "INFO SlidingWindowSession: Cancelled stream for source: microphone",
                                  "INFO SlidingWindowSession: Reset engine for source: system",
                                  "INFO SlidingWindowSession: SlidingWindowAsrSession cleanup complete"}));
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.getEngine(AudioSource::system));
    EXPECT_FALSE(session.loadedModels());
    // The engine was reset, not cleaned up: its models stay for whoever holds it.
    EXPECT_EQ(engine->getPartialTranscript(), "");
    engine->appendAudio(*testing::streaming::pcmBuffer(ut::spell(8, {{2, ut::he}})));
    // "he" alone shows both halves of the reset: the earlier "world" is gone, and the models still
    // transcribe without another loadModels().
    EXPECT_EQ(engine->finish(), "he");

    // The next stream loads the set again.
    logs.clear();
    // cleanup() left the set pointer null, so this call goes through the loader again, as the log
    // line confirms.
    const auto next = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
    EXPECT_TRUE(logs.contains("INFO SlidingWindowSession: Loading ASR models for session..."));
    EXPECT_NE(next, stream);
    next->cancel();
}

// Holds the first model load of the process inside the session, at its "Loading ASR models" line,
// until the test opens the gate; counts every such line.
struct LoadGate {
    // write is a static function with no object to work on, so it reaches its state through this
    // one instance. As the instance outlives a test, the test sets its counters back first.
    static LoadGate& instance() {
        static LoadGate gate;
        return gate;
    }
    // Runs on the thread that logs. Blocking here therefore stops the loading thread inside
    // loadModelsLocked(), with the session's mutex still held.
    static void write(aurelon::AppLogger::Level, std::string_view, std::string_view,
                      std::string_view message) {
        if (message != "Loading ASR models for session...") return;
        auto& gate = instance();
        std::unique_lock lock(gate.mutex);
        // A second load would be counted but not held, and would show as 2 in the final check.
        if (++gate.loads > 1) return;
        gate.changed.notify_all();
        // The wait releases gate.mutex, which lets the test read loads and set open meanwhile. The
        // predicate covers spurious wake-ups and a gate that is already open.
        gate.changed.wait(lock, [&] { return gate.open; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int loads = 0;
    bool open = false;
};

// Two callers ask for the microphone's recogniser at once, the second while the first is loading the
// set: the second waits for the first, and both get the one recogniser on the one load.
TEST_F(SlidingWindowAsrSessionTest, OverlappingRequestsForOneSourceLoadOnceAndShareOneRecogniser) {
    auto& gate = LoadGate::instance();
    {
        std::lock_guard lock(gate.mutex);
        gate.loads = 0;
        gate.open = false;
    }
    aurelon::AppLogger::Sinks sinks;
    sinks.writeConsole = [](std::string_view) { return true; };
    // Enabled for all levels, so that the info line the gate looks for gets to write.
    sinks.systemLogEnabled = [](aurelon::AppLogger::Level) { return true; };
    sinks.writeSystemLog = &LoadGate::write;
    aurelon::AppLogger::setSinks(sinks);

    SlidingWindowAsrSession session;
    std::shared_ptr<SlidingWindowAsrManager> first;
    std::shared_ptr<SlidingWindowAsrManager> second;
    std::thread firstCaller(
        [&] { first = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()); });
    {
        // Once loads is 1, the first caller is known to be in the middle of its load and to own
        // the session's mutex, so the second caller cannot overtake it.
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.loads == 1; });
    }
    std::mutex startedMutex;
    std::condition_variable startedChanged;
    bool started = false;
    std::thread secondCaller([&] {
        {
            std::lock_guard lock(startedMutex);
            // Set just before the call, so it tells that the second thread is about to ask, not
            // that it is already blocked. The result is the same either way: it waits for the
            // mutex or arrives later, and finds the registered stream.
            started = true;
        }
        startedChanged.notify_all();
        second = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    });
    {
        std::unique_lock lock(startedMutex);
        startedChanged.wait(lock, [&] { return started; });
    }
    {
        // Changed under the mutex, so the loader cannot miss the notification between testing its
        // predicate and going to sleep.
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    // Both joins come before first and second are read; they order the threads' writes before the
    // checks.
    firstCaller.join();
    secondCaller.join();

    ASSERT_TRUE(first);
    EXPECT_EQ(second.get(), first.get());
    // The first caller's configuration holds, because the gate settled who came first. The second
    // caller's was ignored.
    EXPECT_EQ(first->config().hypothesisChunkSeconds,
              SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds);
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_EQ(gate.loads, 1);
    }
    // Every file of the set was fetched once.
    std::map<std::string, int> fetched;
    // Counts GET requests per target. A set loaded twice with a repeated download would show as 2
    // for its files, even if both callers ended up with one recogniser.
    for (const auto& request : hub.requests())
        if (request.method == "GET") ++fetched[request.target];
    for (const auto& [target, times] : fetched) EXPECT_EQ(times, 1) << target;
    first->cancel();
}

}  // namespace
}  // namespace aurelon
