/*
 * Runs whole diarizations on synthetic audio and compares the outcome with the script it was
 * rendered from. A script lists speakers and turn times, td::renderAudio makes samples of it, the
 * manager returns segments, and reference(), hypothesis() and DiarizationDER score them against
 * the script. Further tests cover window counts, refused input, the stopping of both workers and
 * the sharing of the span embedder. The fixture redirects the temporary folder, so that a file
 * left behind by a run can be seen.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizerManager.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/DiarizationDER.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/core/OfflineSpanEmbedder.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/AudioSourceFactory.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/dispatch/ThreadPool.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/diarizer/OfflineStageProbes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::dispatch::CancellationError;

// The length of one frame in seconds, about 0.017.
constexpr double kFrame = 10.0 / 589;

// Three speakers in three local slots, an overlap of speakers 0 and 1 (6-7 s) and pauses.
const td::Script kConversation{
    30.0, {{0, 0.5, 7.0}, {1, 6.0, 12.0}, {2, 13.0, 19.5}, {0, 20.0, 24.0}, {1, 24.5, 29.5}}};

// The prefix "P" differs from the "S" of the manager's own ids, so the scoring has to find the
// speaker mapping from the times and cannot succeed through equal names.
std::vector<DERSpeakerSegment> reference(const td::Script& script) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& t : script.turns)
        out.push_back({"P" + std::to_string(t.speaker), t.startSeconds, t.endSeconds});
    return out;
}

// Scoring needs the speaker and the bounds; quality and embedding are dropped.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> out;
    for (const auto& s : result.segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return out;
}

std::set<std::string> speakersOf(const DiarizationResult& result) {
    std::set<std::string> ids;
    for (const auto& s : result.segments) ids.insert(s.speakerId);
    return ids;
}

// Every scripted turn is found as one segment of its mapped speaker whose bounds lie within one
// frame plus the merge gap of the turn's (a turn may be the merged continuation of an overlap).
void expectTurnsFound(const td::Script& script, const DiarizationResult& result, const DERResult& der) {
    // About 0.117 s: 0.017 for the frame, 0.1 for the merge gap and a little for rounding. A turn
    // starting at 13.0 s may therefore be found anywhere from about 12.883 to 13.117 s.
    const double tolerance = kFrame + 0.1 + 1e-4;
    // The scoring maps found speakers to scripted ones. The loop below starts from the script, so
    // the map is turned round.
    std::map<std::string, std::string> speakerOf;
    for (const auto& [hyp, ref] : der.mapping) speakerOf[ref] = hyp;
    for (const auto& turn : script.turns) {
        SCOPED_TRACE("speaker " + std::to_string(turn.speaker) + " at " + std::to_string(turn.startSeconds));
        // A scripted speaker without a counterpart gives an empty string here, which the assertion
        // below catches. That assertion leaves this helper, not the calling test.
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        const auto id = speakerOf["P" + std::to_string(turn.speaker)];
        VOXTIL_GCC12_WARNINGS_END
        ASSERT_FALSE(id.empty());
        // One segment has to match the speaker and both bounds. A turn split into two segments
        // fails, as each half has one bound that is far off.
        bool found = false;
        for (const auto& s : result.segments)
            found = found ||
                    (s.speakerId == id && std::abs(s.startTimeSeconds - turn.startSeconds) <= tolerance &&
                     std::abs(s.endTimeSeconds - turn.endSeconds) <= tolerance);
        EXPECT_TRUE(found);
    }
}

// Numbers are compared exactly, not within a tolerance: equal samples must give equal results
// whichever way they come in. The size is asserted first because the loop indexes both lists.
void expectSameSegments(const DiarizationResult& a, const DiarizationResult& b) {
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.segments[i].speakerId, b.segments[i].speakerId);
        EXPECT_EQ(a.segments[i].startTimeSeconds, b.segments[i].startTimeSeconds);
        EXPECT_EQ(a.segments[i].endTimeSeconds, b.segments[i].endTimeSeconds);
        EXPECT_EQ(a.segments[i].qualityScore, b.segments[i].qualityScore);
        EXPECT_EQ(a.segments[i].embedding, b.segments[i].embedding);
    }
    EXPECT_EQ(a.speakerDatabase, b.speakerDatabase);
}

class OfflineDiarizerManagerTest : public ::testing::Test {
protected:
    // The members exist before this body runs, so the folder is there when it becomes the
    // temporary directory.
    OfflineDiarizerManagerTest() {
        platform::foundation::Directories::setOverride(Kind::temporary, temporary.path());
    }
    // Dropped while the folder still exists, so that later tests in the process do not inherit a
    // removed directory.
    ~OfflineDiarizerManagerTest() override {
        platform::foundation::Directories::setOverride(Kind::temporary, std::nullopt);
    }

    using Kind = platform::foundation::Directories::Kind;

    // Looks at the top level of the redirected folder, without descending into subfolders.
    std::vector<fs::path> temporaryFiles() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(temporary.path())) files.push_back(entry.path());
        return files;
    }

    ::testing::TemporaryDirectory temporary{"offline-diarizer-tmp"};
    ::testing::TemporaryDirectory files{"offline-diarizer-files"};
};

TEST_F(OfflineDiarizerManagerTest, FindsThreeScriptedSpeakersInEveryFormOfInput) {
    const auto audio = td::renderAudio(kConversation);
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    // The models are installed directly, so the run neither downloads nor loads anything.
    manager.initialize(td::standardOfflineModels());

    const auto result = manager.process(std::span<const float>(audio));
    EXPECT_EQ(speakersOf(result), (std::set<std::string>{"S1", "S2", "S3"}));
    const auto der = DiarizationDER::compute(reference(kConversation), hypothesis(result));
    // Three pairs mean that each found speaker has a scripted one of its own.
    EXPECT_EQ(der.mapping.size(), 3u);
    EXPECT_LT(der.der, 0.02);
    expectTurnsFound(kConversation, result, der);
    // One mean embedding per speaker: each segment carries its speaker's centroid.
    ASSERT_TRUE(result.speakerDatabase);
    ASSERT_EQ(result.speakerDatabase->size(), 3u);
    // at() throws for an id that the database lacks, so this also checks that each segment's
    // speaker is listed there.
    for (const auto& s : result.segments) EXPECT_EQ(result.speakerDatabase->at(s.speakerId), s.embedding);
    EXPECT_EQ(result.speakerDatabase->at("S1").size(), 256u);
    ASSERT_TRUE(result.timings);
    // The samples were handed over in memory, so there is no loading time to report.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    // This time comes with the installed model set, not from work done in this run.
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    EXPECT_FALSE(result.chunkEmbeddings);

    // The same samples as a source and as a 32-bit float file give the same result.
    const auto fromSource = manager.process(std::make_shared<const ArrayAudioSampleSource>(audio), 1.5);
    expectSameSegments(result, fromSource);
    // The loading time that the caller passes in is reported unchanged.
    EXPECT_EQ(fromSource.timings->audioLoadingSeconds, 1.5);
    // Float samples at the configured rate and in one channel need no resampling or rounding,
    // which is what allows the exact comparison below. A 16-bit file would already change the
    // samples.
    const fs::path file = files / "conversation.wav";
    ::testing::writeAudioFile(file, audio, 16000, 1, platform::avfoundation::AVAudioFile::FileType::wav,
                              platform::avfoundation::AVAudioFile::SampleFormat::float32);
    const auto fromFile = manager.process(file);
    expectSameSegments(result, fromFile);
    EXPECT_GT(fromFile.timings->audioLoadingSeconds, 0.0);
    // The converted copy has to be gone after a successful run too, not just after a failed one.
    EXPECT_TRUE(temporaryFiles().empty());

    // Asking for exactly two speakers merges two of them.
    OfflineDiarizerManager two(OfflineDiarizerConfig::defaultConfig().withSpeakers(2));
    // The speaker count belongs to the configuration given at construction, hence a second manager
    // with its own model set.
    two.initialize(td::standardOfflineModels());
    const auto merged = two.process(std::span<const float>(audio));
    EXPECT_EQ(speakersOf(merged).size(), 2u);
    EXPECT_EQ(merged.speakerDatabase->size(), 2u);
}

TEST_F(OfflineDiarizerManagerTest, ReportsEveryWindowAgainstTheExpectedCount) {
    struct Case {
        std::int64_t samples, step, expected;
    };
    // One sample beyond a full step opens another window: 32001 / 32000 rounds up to 2. A step of
    // 0 is raised to 1, so 5 samples give 5 windows, and a negative count still gives the minimum
    // of 1.
    for (const auto& c : {Case{0, 32000, 1}, Case{1, 32000, 1}, Case{32000, 32000, 1}, Case{32001, 32000, 2},
                          Case{64001, 32000, 3}, Case{5, 0, 5}, Case{-3, 32000, 1}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(OfflineDiarizerManager::expectedWindowCount(c.samples, c.step), c.expected);
    }

    // Two steps plus one sample: windows at 0, 2 and 4 s, reported as 1/3, 2/3, 3/3.
    auto audio = td::renderAudio({4.0000625, {{0, 0.0, 4.0}}});
    // 4.0000625 s at 16000 samples per second is 64001, one more than two steps of 32000. Were the
    // rendering to round this down, the third window would not be expected.
    ASSERT_EQ(audio.size(), 64001u);
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(td::standardOfflineModels());
    // The callback runs on the segmentation worker's thread, so what it records is guarded. The
    // reads below need no lock because prepare() has finished with its workers by then.
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    std::set<std::thread::id> threads;
    const auto prepared = manager.prepare(std::move(audio), [&](std::int64_t done, std::int64_t total) {
        std::lock_guard lock(mutex);
        calls.emplace_back(done, total);
        threads.insert(std::this_thread::get_id());
    });
    // Comparing the whole list checks the order too, and that no window is reported twice or left
    // out.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(prepared.segmentationChunkCount(), 3);
    EXPECT_GT(prepared.embeddingCount(), 0);
    EXPECT_EQ(prepared.audioLoadingSeconds, 0.0);
    EXPECT_GE(prepared.prepareWallSeconds, 0.0);
}

TEST_F(OfflineDiarizerManagerTest, RecordingsWithoutSpeechAndBadSettingsAreRefused) {
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(td::standardOfflineModels());
    // Runs the call and returns the kind of its error. An exception of another type passes through
    // and fails the test. When nothing is thrown, a failure is recorded and the returned kind is
    // one that no check here expects.
    const auto kindOf = [](const std::function<void()>& run) {
        try {
            run();
        } catch (const OfflineDiarizationError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no error";
        return OfflineDiarizationError::Kind::processingFailed;
    };
    const std::vector<float> empty;
    // Unlike the empty array, these 12 s do fill windows, but no speech is found in them.
    const std::vector<float> silence(16000 * 12, 0.0f);
    EXPECT_EQ(kindOf([&] { manager.process(std::span<const float>(empty)); }),
              OfflineDiarizationError::Kind::noSpeechDetected);
    EXPECT_EQ(kindOf([&] { manager.process(std::span<const float>(silence)); }),
              OfflineDiarizationError::Kind::noSpeechDetected);
    // A refused recording does not cost the manager its models, so it can go on to the next one.
    EXPECT_TRUE(manager.models());

    // Validation comes before any work, so no model runs.
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.clustering.threshold = -1;
    OfflineDiarizerManager invalid(config);
    // With models installed, a missing model cannot be what makes the run fail.
    invalid.initialize(td::standardOfflineModels());
    // The name matches no installed model, so nothing is made to fail and the object just counts
    // predictions.
    td::FailingPrediction counter("no such model", 1);
    EXPECT_EQ(kindOf([&] { invalid.process(std::span<const float>(silence)); }),
              OfflineDiarizationError::Kind::invalidConfiguration);
    EXPECT_EQ(counter.total(), 0);

    // Clustering without models.
    OfflineDiarizerManager bare(OfflineDiarizerConfig::defaultConfig());
    // The inner block checks the message and throws the error on, so that the outer macro can
    // check its type. The empty input has no embeddings either, so this also fixes the order:
    // missing models are reported before missing speech.
    EXPECT_THROW(
        {
            try {
                bare.cluster(PreparedDiarization{});
            } catch (const OfflineDiarizationError& error) {
                EXPECT_STREQ(error.what(), "Model not loaded: offline-diarizer");
                throw;
            }
        },
        OfflineDiarizationError);

    // An unreadable file: the factory's error and no temporary file.
    const fs::path broken = files / "broken.wav";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // manager opens the file.
    std::ofstream(broken) << "not audio at all";
    EXPECT_THROW(manager.process(broken), AudioSourceError);
    EXPECT_TRUE(temporaryFiles().empty());
}

// Windows one at a time and small embedding batches, so a run has many steps to stop between.
OfflineDiarizerConfig steppingConfig() {
    // A step of 2 s over the 60 s recording below gives 30 windows, and with batches of one the
    // run can be stopped after any of them.
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.batchSize = 1;
    config.embedding.batchSize = 1;
    return config;
}

TEST_F(OfflineDiarizerManagerTest, AFailedOrCancelledWorkerEndsBothAndLeavesNothingBehind) {
    const td::Script script{60.0, {{0, 0.5, 20.0}, {1, 20.5, 40.0}, {2, 40.5, 59.5}}};
    const auto audio = td::renderAudio(script);
    const fs::path file = files / "long.wav";
    ::testing::writeAudioFile(file, audio, 16000, 1, platform::avfoundation::AVAudioFile::FileType::wav,
                              platform::avfoundation::AVAudioFile::SampleFormat::float32);

    // The file route has a converted temporary file to remove on the error path; the array route
    // has none.
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "file" : "array");
        // The embedding model breaks at its third prediction: that error, not a cancellation, comes out.
        {
            // Two threads, one for each worker. The optional lets the pool be destroyed before the
            // scope ends. The manager keeps a bare pointer to it, so no run may start after the
            // reset.
            std::optional<platform::dispatch::ThreadPool> pool;
            pool.emplace(2);
            OfflineDiarizerManager::Environment environment;
            environment.pool = &*pool;
            OfflineDiarizerManager manager(steppingConfig(), environment);
            manager.initialize(td::standardOfflineModels());
            // Batches of one make sure that the embedding model is called often enough to reach a
            // third prediction, while the segmentation still has windows left.
            td::FailingPrediction failing("Embedding.mlmodelc", 3, "embedding model broke");
            try {
                if (fromFile)
                    manager.process(file);
                else
                    manager.process(std::span<const float>(audio));
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                // The text tells the original error from the cancellation that it causes in the
                // other worker.
                EXPECT_STREQ(error.what(), "embedding model broke");
            }
            // Both workers are done when the call returns: nothing predicts afterwards.
            const auto predictions = failing.total();
            // The count was taken before the join. A worker still running would predict again
            // before its thread ended, and the two numbers would differ.
            pool.reset();  // joins the pool's threads
            EXPECT_EQ(failing.total(), predictions);
            EXPECT_TRUE(temporaryFiles().empty());
        }
        // Cancelled from outside while the third window is reported.
        {
            std::optional<platform::dispatch::ThreadPool> pool;
            pool.emplace(2);
            OfflineDiarizerManager::Environment environment;
            environment.pool = &*pool;
            OfflineDiarizerManager manager(steppingConfig(), environment);
            manager.initialize(td::standardOfflineModels());
            td::FailingPrediction counter("no such model", 1);
            std::stop_source stop;
            std::int64_t reported = 0;
            const auto progress = [&](std::int64_t done, std::int64_t) {
                // Written on the worker's thread without a lock. The test reads it after process()
                // has returned, when the worker has ended.
                reported = done;
                // Asking for the stop inside the callback ties it to a fixed point of the run, the
                // third of 30 windows, instead of to a delay that depends on the machine.
                if (done == 3) stop.request_stop();
            };
            if (fromFile)
                EXPECT_THROW(manager.process(file, progress, stop.get_token()), CancellationError);
            else
                EXPECT_THROW(manager.process(std::span<const float>(audio), progress, stop.get_token()),
                             CancellationError);
            EXPECT_LT(reported, 30);  // 30 windows in all; the segmentation stopped early
            const auto predictions = counter.total();
            pool.reset();  // joins the pool's threads
            EXPECT_EQ(counter.total(), predictions);
            EXPECT_TRUE(temporaryFiles().empty());
            // A cancelled run leaves the models installed, so the next one need not load them
            // again.
            EXPECT_TRUE(manager.models());
        }
    }
}

TEST_F(OfflineDiarizerManagerTest, SpanEmbeddingsShareOneExtractorAcrossConcurrentCalls) {
    const auto audio = td::renderAudio(kConversation);
    const ArrayAudioSampleSource source(audio);
    // The first three spans each lie inside one speaker's turn. The last, 2 to 26 s, crosses
    // several speakers, so it is compared between calls but not with a single direction.
    const std::vector<OfflineDiarizerManager::Span> spans{{1.0, 5.0}, {8.0, 11.5}, {14.0, 19.0}, {2.0, 26.0}};

    ::testing::LogCapture logs;
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(td::standardOfflineModels());
    ASSERT_TRUE(manager.spanEmbedder());
    // The extractor is not made with the embedder but by the first call that needs it, which is
    // what the two threads below compete for.
    EXPECT_FALSE(manager.spanEmbedder()->hasExtractor());
    std::vector<std::vector<float>> first, second;
    // The models are already installed, so neither thread has to load and replace them. Each
    // writes a vector of its own, read after the joins, and the audio source outlives both.
    std::thread a([&] { first = manager.embedSpans(source, spans); });
    std::thread b([&] { second = manager.embedSpans(source, spans); });
    a.join();
    b.join();
    // The line is logged when an extractor is set up, so one occurrence shows that the second
    // thread used the first one's extractor rather than building another.
    EXPECT_EQ(logs.count("Offline embedding configured with FBANK input"), 1u);
    const auto sequential = manager.embedSpans(source, spans);
    // Equality is exact: running side by side must not change a single value.
    EXPECT_EQ(first, sequential);
    EXPECT_EQ(second, sequential);
    ASSERT_EQ(sequential.size(), 4u);
    // Each single-speaker span is its speaker's direction.
    EXPECT_GT(td::cosine(sequential[0], td::speakerDirection(0)), 0.99);
    EXPECT_GT(td::cosine(sequential[1], td::speakerDirection(1)), 0.99);
    EXPECT_GT(td::cosine(sequential[2], td::speakerDirection(2)), 0.99);

    // A span error passes through and keeps the extractor.
    try {
        // The end lies before the start, so the span is refused.
        manager.embedSpans(source, {{5.0, 4.0}});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::invalidSpan);
    }
    EXPECT_TRUE(manager.spanEmbedder()->hasExtractor());

    // A new model set brings a new embedder without an extractor.
    manager.initialize(td::standardOfflineModels());
    // An extractor kept from before would go on embedding with the replaced models.
    EXPECT_FALSE(manager.spanEmbedder()->hasExtractor());
}

}  // namespace
}  // namespace aurelon
