#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/diarizer/offline/segmentation/OfflineSegmentationProcessor.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/diarizer/OfflineStageProbes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using Stream = platform::dispatch::AsyncStream<SegmentationChunk>;

// Frame length of a 10 s window with 589 frames, about 0.017 s.
constexpr double kFrame = 10.0 / 589;

// Passing false leaves the extractor without a PLDA transform, which matters only once an
// embedding has to be flushed.
OfflineEmbeddingExtractor extractorWith(OfflineDiarizerConfig config, bool withPlda = true) {
    const auto& set = td::standardOfflineSet();
    std::optional<PLDATransform> plda;
    if (withPlda) plda.emplace(set.plda, std::vector<double>(128, 0.5));
    return OfflineEmbeddingExtractor(set.fbank, set.embedding, std::move(plda), std::move(config));
}

OfflineDiarizerConfig configWith(std::int64_t batch,
                                 OfflineDiarizerConfig::EmbeddingSkipStrategy skip =
                                     OfflineDiarizerConfig::EmbeddingSkipStrategy::none()) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.batchSize = batch;
    config.embedding.skipStrategy = skip;
    return config;
}

// The scripted speaker whose direction the embedding is closest to.
int nearestSpeaker(const std::vector<float>& embedding) {
    int best = -1;
    // Below any possible cosine, so the first speaker compared is always taken as a starting
    // point.
    double bestCosine = -2;
    for (int p = 0; p < td::kMaxSpeakers; ++p) {
        const double c = td::cosine(embedding, td::speakerDirection(p));
        if (c > bestCosine) {
            bestCosine = c;
            best = p;
        }
    }
    return best;
}

// One stretch of full weight in a window. Two entries with different slots and shared frames make
// an overlap.
struct Active {
    int slot;
    int from, to;  // frames [from, to)
};

// Builds a window of three slots where listed frames weigh 1 and the others 0, so the sum of a
// mask equals its number of active frames. Ranges must stay within the frame count, as they index
// the rows directly.
SegmentationChunk chunkOf(std::int64_t index, double offset, const std::vector<Active>& active,
                          int frames = 589, double frameDuration = kFrame) {
    SegmentationChunk chunk;
    chunk.chunkIndex = index;
    chunk.chunkOffsetSeconds = offset;
    chunk.frameDuration = frameDuration;
    chunk.speakerWeights.assign(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f));
    for (const auto& a : active)
        for (int f = a.from; f < a.to; ++f)
            chunk.speakerWeights[static_cast<std::size_t>(f)][static_cast<std::size_t>(a.slot)] = 1.0f;
    return chunk;
}

// Closing the stream before extraction lets the test run on one thread: the extractor finds all
// windows waiting and then the end.
std::vector<TimedEmbedding> run(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source,
                                std::vector<SegmentationChunk> chunks) {
    auto [stream, continuation] = Stream::make();
    for (auto& c : chunks) continuation.yield(std::move(c));
    continuation.finish();
    return extractor.extractEmbeddings(source, stream);
}

// 60 s of one speaker's level: every hand-made window hears that speaker.
const ArrayAudioSampleSource& steadySpeaker() {
    // At 16 kHz, 960000 samples are 60 s. The source is built once and shared, and is only read.
    static const ArrayAudioSampleSource source(std::vector<float>(960000, td::speakerLevel(0)));
    return source;
}

TEST(OfflineEmbeddingExtractorStreamingTest, EmbedsEachScriptedSpeakerWhileSegmentationStreams) {
    // Speakers 0, 1 (overlapping 5-6 s), 3 and 2, each long enough to survive in several windows.
    const td::Script script{30.0, {{0, 0.5, 6.0}, {1, 5.0, 13.0}, {3, 13.5, 21.0}, {2, 21.5, 30.0}}};
    const auto audio = td::renderAudio(script);
    const ArrayAudioSampleSource source(audio);
    const auto& set = td::standardOfflineSet();
    const auto extractor = extractorWith(configWith(32));

    auto [stream, continuation] = Stream::make();
    // Filled by the producer thread, so it may be read only after the join.
    SegmentationOutput segmentation;
    // The thread gets its own copy of the continuation, while the source and the segmentation are
    // shared by reference.
    std::thread producer([&, continuation = continuation] {
        try {
            segmentation = OfflineSegmentationProcessor().process(
                source, *set.segmentation, OfflineDiarizerConfig::defaultConfig(),
                [&](const SegmentationChunk& chunk) {
                    continuation.yield(chunk);
                    return SegmentationChunkContinuation::proceed;
                });
            continuation.finish();
        } catch (...) {
            // Passing the error into the stream ends the extractor's wait; otherwise it would go
            // on waiting for a window that never comes.
            continuation.finish(std::current_exception());
        }
    });
    const auto results = extractor.extractEmbeddings(source, stream);
    // Results may be complete before the segmentation has been assigned; the join makes it usable
    // for the comparison further down.
    producer.join();

    ASSERT_FALSE(results.empty());
    std::int64_t lastChunk = -1, lastSlot = -1;
    std::set<int> heard;
    for (const auto& e : results) {
        SCOPED_TRACE(::testing::Message() << "chunk " << e.chunkIndex << " slot " << e.speakerIndex);
        // Ordered by window, then by slot.
        EXPECT_TRUE(e.chunkIndex > lastChunk || (e.chunkIndex == lastChunk && e.speakerIndex > lastSlot));
        lastChunk = e.chunkIndex;
        lastSlot = e.speakerIndex;
        // Windows start 2 s apart, which is the 32000 samples per index used below to find the
        // audio.
        const double offset = 2.0 * static_cast<double>(e.chunkIndex);
        EXPECT_DOUBLE_EQ(e.startTime, offset + kFrame * static_cast<double>(e.startFrame));
        EXPECT_DOUBLE_EQ(e.endTime, offset + kFrame * static_cast<double>(e.endFrame + 1));
        // The speaker the script puts at the mask's first frame.
        const float level =
            audio[static_cast<std::size_t>(e.chunkIndex * 32000 + td::frameCentre(e.startFrame))];
        // The audio level names the speaker independently of the extractor. The assertion below
        // catches a mask that begins in silence.
        const int speaker = td::speakerOfLevel(level);
        ASSERT_GE(speaker, 0);
        EXPECT_EQ(td::localSlot(speaker), e.speakerIndex);
        EXPECT_GT(td::cosine(e.embedding256, td::speakerDirection(speaker)), 0.99);
        heard.insert(speaker);
        // The expectation is computed from the embedding actually returned, so this checks the
        // PLDA step and its pairing with the right record, separately from the embedding model.
        const auto rho = td::expectedRho(e.embedding256);
        ASSERT_EQ(e.rho128.size(), 128u);
        for (std::size_t k = 0; k < 128; ++k) EXPECT_NEAR(e.rho128[k], rho[k], 1e-4);
        ASSERT_EQ(e.frameWeights.size(), 589u);
    }
    // Checks that no speaker was lost altogether; the loop above only judges the records that are
    // there.
    EXPECT_EQ(heard, (std::set<int>{0, 1, 2, 3}));

    // Batch limits change how the work is grouped, never what it gives.
    for (std::int64_t batch : {1, 32}) {
        SCOPED_TRACE(batch);
        // This goes through the overload for finished segmentations, so it also shows that
        // replaying the windows matches streaming them.
        const auto again = extractorWith(configWith(batch)).extractEmbeddings(source, segmentation);
        ASSERT_EQ(again.size(), results.size());
        for (std::size_t i = 0; i < again.size(); ++i) {
            EXPECT_EQ(again[i].chunkIndex, results[i].chunkIndex);
            EXPECT_EQ(again[i].speakerIndex, results[i].speakerIndex);
            EXPECT_EQ(again[i].frameWeights, results[i].frameWeights);
            // Weights and embeddings must match exactly; only the rho values get a tolerance.
            EXPECT_EQ(again[i].embedding256, results[i].embedding256);
            for (std::size_t k = 0; k < 128; ++k) EXPECT_NEAR(again[i].rho128[k], results[i].rho128[k], 1e-5);
        }
    }
}

TEST(OfflineEmbeddingExtractorStreamingTest, MasksMustCoverAFifthOfTheWindowAfterOverlapIsRemoved) {
    // One window over steady audio. The outcome depends only on the mask rules, so each case lists
    // its active frames and the slots expected to survive.
    struct Case {
        const char* name;
        std::vector<Active> active;
        double minSegment;
        std::vector<std::int64_t> slots;  // slots that yield an embedding
        std::vector<float> firstWeights;  // frame weights of the first, summed
        int frames = 589;
        // Whether the surviving slot is expected to have used its whole mask, overlap included.
        bool fallback = false;
    };
    const Case cases[] = {
        {"117 frames are too few (117.8 needed)", {{0, 0, 117}}, 1.0, {}, {}},
        {"118 frames are enough", {{0, 0, 118}}, 1.0, {0}, {118}},
        {"fully overlapped speakers yield nothing", {{0, 0, 300}, {1, 0, 300}}, 1.0, {}, {}},
        {"overlap leaves 150 of 300 frames", {{0, 0, 300}, {1, 150, 300}}, 1.0, {0}, {150}},
        // 3 s need 177 frames: 150 left after overlap fall back to the whole mask of 300.
        {"short masked weight falls back to the unmasked mask",
         {{0, 0, 300}, {1, 150, 300}},
         3.0,
         {0},
         {300},
         589,
         true},
        // 1 s is 59 frames of 10/589 s. In a window of 200 frames a fifth is 40: 50 frames left after
        // overlap pass that, fall short of 59 and fall back to all 100.
        {"the 59-frame minimum of a short window", {{0, 0, 100}, {1, 50, 100}}, 1.0, {0}, {100}, 200, true},
        {"59 frames after overlap are enough", {{0, 0, 109}, {1, 50, 100}}, 1.0, {0}, {59}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the counters in the log come from a single run.
        testing::LogCapture logs;
        auto config = configWith(32);
        config.embedding.minSegmentDurationSeconds = c.minSegment;
        const auto results =
            run(extractorWith(config), steadySpeaker(), {chunkOf(0, 0.0, c.active, c.frames)});
        std::vector<std::int64_t> slots;
        std::vector<float> sums;
        for (const auto& e : results) {
            slots.push_back(e.speakerIndex);
            // The summed frame weights reveal which mask was kept: 150 would be the overlap-free
            // one and 300 the whole one.
            float sum = 0;
            for (float w : e.frameWeights) sum += w;
            sums.push_back(sum);
        }
        EXPECT_EQ(slots, c.slots);
        EXPECT_EQ(sums, c.firstWeights);
        // In the fallback cases slot 0 is kept through the fallback, slot 1 is wholly overlapped
        // and slot 2 is silent, which gives one fallback and two empty masks. Cases with no
        // surviving slot log a different message, so the text is absent there too.
        EXPECT_EQ(logs.contains("fallbackMasks=1, emptyMasks=2)"), c.fallback);
    }
}

TEST(OfflineEmbeddingExtractorStreamingTest, FramesAndTimesOfTheMask) {
    auto zeroDuration = chunkOf(2, 4.0, {{1, 100, 400}}, 500, 0.0);                       // 10 s / 500 frames
    auto noOffset = chunkOf(3, std::numeric_limits<double>::quiet_NaN(), {{2, 0, 200}});  // 10 s x index
    // The first window has index 0 but offset 4 s: a finite offset is used as given and not
    // recomputed from the index.
    const auto results = run(extractorWith(configWith(32)), steadySpeaker(),
                             {chunkOf(0, 4.0, {{0, 100, 400}}), zeroDuration, noOffset});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].startFrame, 100);
    // The range [100, 400) ends with frame 399, and the end time below is where that frame stops,
    // at 400 frames.
    EXPECT_EQ(results[0].endFrame, 399);
    EXPECT_DOUBLE_EQ(results[0].startTime, 4.0 + 100 * kFrame);
    EXPECT_DOUBLE_EQ(results[0].endTime, 4.0 + 400 * kFrame);
    EXPECT_EQ(results[1].speakerIndex, 1);
    // The zero frame duration is replaced by 10 s / 500 = 0.02 s, which puts the start at 6 s and
    // the end at 12 s.
    EXPECT_DOUBLE_EQ(results[1].startTime, 4.0 + 100 * (10.0 / 500));
    EXPECT_DOUBLE_EQ(results[1].endTime, 4.0 + 400 * (10.0 / 500));
    EXPECT_EQ(results[2].chunkIndex, 3);
    // The NaN offset is replaced by 10 s times index 3.
    EXPECT_DOUBLE_EQ(results[2].startTime, 30.0);
    EXPECT_DOUBLE_EQ(results[2].endTime, 30.0 + 200 * kFrame);
}

TEST(OfflineEmbeddingExtractorStreamingTest, SimilarMasksReuseAnEmbeddingOnlyWithinOneFbankBatch) {
    // Window 0 hears speaker 0, window 1 (at 10 s) speaker 3; both in slot 0. Their masks, frames
    // 0-299 and 18-299, have cosine sqrt(282/300) = 0.9695.
    const auto audio = td::renderAudio({20.0, {{0, 0.0, 10.0}, {3, 10.0, 20.0}}});
    const ArrayAudioSampleSource source(audio);
    // The threshold lies just under the masks' cosine, so the second mask counts as similar
    // whenever the first is still cached.
    const auto strategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.95f);
    const std::vector<SegmentationChunk> chunks{chunkOf(0, 0.0, {{0, 0, 300}}),
                                                chunkOf(1, 10.0, {{0, 18, 300}})};
    // The windows are the same in both cases; only the batch size changes, and with it whether the
    // cache still holds window 0 when window 1 is processed.
    struct Case {
        std::int64_t batch;
        bool reused;
        std::size_t embeddingPredictions;  // warm-up included
    };
    // With 32 both windows share an FBank batch: one warm-up and one real prediction. With 1 the
    // cache is cleared between them, so both windows are predicted: 1 + 2 = 3.
    for (const Case c : {Case{32, true, 2}, Case{1, false, 3}}) {
        SCOPED_TRACE(c.batch);
        testing::LogCapture logs;
        td::StageEventLog log;
        std::vector<TimedEmbedding> results;
        {
            td::PredictionRecorder recorder(log);
            results = run(extractorWith(configWith(c.batch, strategy)), source, chunks);
        }
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(log.predictions("Embedding.mlmodelc").size(), c.embeddingPredictions);
        EXPECT_EQ(nearestSpeaker(results[0].embedding256), 0);
        // The audio of window 1 belongs to speaker 3, so getting speaker 0 here can only come from
        // the reused embedding.
        EXPECT_EQ(nearestSpeaker(results[1].embedding256), c.reused ? 0 : 3);
        EXPECT_EQ(results[1].embedding256 == results[0].embedding256, c.reused);
        // Its own frames and times either way.
        EXPECT_EQ(results[1].startFrame, 18);
        EXPECT_DOUBLE_EQ(results[1].startTime, 10.0 + 18 * kFrame);
        // One of the two valid masks was skipped. Without a reuse the log line has no skipped part
        // at all.
        EXPECT_EQ(logs.contains(", skipped=1/2"), c.reused);
    }
    // Masks of different lengths are never taken for one another, even with a threshold of 0 or below.
    for (float threshold : {0.0f, -1.0f}) {
        // Any defined cosine of these non-negative masks would pass such thresholds, so only the
        // length check, 589 against 500 frames, can prevent a reuse.
        SCOPED_TRACE(threshold);
        const auto results =
            run(extractorWith(
                    configWith(32, OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(threshold))),
                source, {chunkOf(0, 0.0, {{0, 0, 300}}), chunkOf(1, 10.0, {{0, 0, 300}}, 500)});
        ASSERT_EQ(results.size(), 2u);
        // Speaker 3 shows that the second window was embedded from its own audio.
        EXPECT_EQ(nearestSpeaker(results[1].embedding256), 3);
    }
}

TEST(OfflineEmbeddingExtractorStreamingTest, PldaBatchesFollowTheEmbeddingBatchSize) {
    std::vector<SegmentationChunk> chunks;
    // Each window has exactly one speaker, in slots 0, 1, 2, 0 and so on, so eight windows give
    // eight embeddings.
    for (int i = 0; i < 8; ++i) chunks.push_back(chunkOf(i, 2.0 * i, {{i % 3, 0, 300}}));
    td::StageEventLog log;
    std::vector<TimedEmbedding> results;
    {
        td::PredictionRecorder recorder(log);
        // A batch size of 3 splits the eight embeddings into 3, 3 and a final partial flush of 2.
        results = run(extractorWith(configWith(3)), steadySpeaker(), chunks);
    }
    // Each flush warms the transform up with one row, then sends its batch.
    EXPECT_EQ(log.batchSizes("PldaRho.mlmodelc"), (std::vector<std::int64_t>{1, 3, 1, 3, 1, 2}));
    // The leading 1 is the warm-up, which FBank runs once, unlike the transform's one per flush.
    // The windows then follow as 3, 3 and 2.
    EXPECT_EQ(log.batchSizes("FBank.mlmodelc"), (std::vector<std::int64_t>{1, 3, 3, 2}));
    ASSERT_EQ(results.size(), 8u);
    // Order must survive both kinds of batch, including the partial last ones.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[static_cast<std::size_t>(i)].chunkIndex, i);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].speakerIndex, i % 3);
    }
}

TEST(OfflineEmbeddingExtractorStreamingTest, EmptyAndFailingStreams) {
    {
        testing::LogCapture logs;
        EXPECT_TRUE(run(extractorWith(configWith(32)), steadySpeaker(), {}).empty());
        EXPECT_TRUE(
            logs.contains("DEBUG OfflineEmbedding: Embedding extractor produced no valid speaker masks"));
        // The timing line is written only when at least one window was processed.
        EXPECT_FALSE(logs.contains("Embedding timings"));
    }
    // Without a PLDA transform nothing fails until a speaker survives.
    const auto noPlda = extractorWith(configWith(32), false);
    // 50 active frames are below the 117.8 needed, so nothing is pending and the transform is
    // never asked for.
    EXPECT_TRUE(run(noPlda, steadySpeaker(), {chunkOf(0, 0.0, {{0, 0, 50}})}).empty());
    try {
        // 300 frames survive. One embedding does not fill the batch of 32, so the error comes from
        // the final flush.
        run(noPlda, steadySpeaker(), {chunkOf(0, 0.0, {{0, 0, 300}})});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_STREQ(e.what(), "Model not loaded: PLDA transform");
    }
    // The stream's error ends the run; so does a stop request.
    auto [stream, continuation] = Stream::make();
    // A good window is queued ahead of the error, so the run must throw and not return what it had
    // so far.
    continuation.yield(chunkOf(0, 0.0, {{0, 0, 300}}));
    continuation.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
    EXPECT_THROW(extractorWith(configWith(32)).extractEmbeddings(steadySpeaker(), stream),
                 std::runtime_error);
    // This stream is never finished: the stop request alone has to end the run, even though a
    // window is waiting.
    auto [open, feed] = Stream::make();
    feed.yield(chunkOf(0, 0.0, {{0, 0, 300}}));
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing between threads.
    stop.request_stop();
    EXPECT_THROW(extractorWith(configWith(32)).extractEmbeddings(steadySpeaker(), open, stop.get_token()),
                 platform::dispatch::CancellationError);
}

TEST(OfflineEmbeddingExtractorStreamingTest, WindowsPastTheAudioAreSkipped) {
    // At 16 kHz, 48000 samples are 3 s, less than one 10 s window.
    const ArrayAudioSampleSource short3s(std::vector<float>(48000, td::speakerLevel(0)));
    td::StageEventLog log;
    std::vector<TimedEmbedding> results;
    {
        td::PredictionRecorder recorder(log, true);
        // Window 0 reaches past the end and is padded. Window 1 starts at 4 s, sample 64000, which
        // is clamped to 48000 and leaves no samples, so it is dropped despite its 300 active
        // frames.
        results = run(extractorWith(configWith(32)), short3s,
                      {chunkOf(0, 0.0, {{0, 0, 150}}), chunkOf(1, 4.0, {{0, 0, 300}})});
    }
    ASSERT_EQ(results.size(), 1u);
    const auto fbank = log.predictions("FBank.mlmodelc");
    ASSERT_EQ(fbank.size(), 2u);  // the warm-up and one window
    const auto& audio = fbank[1].inputs.at(0).at(0).second;
    // 3 s of audio and then zeros.
    EXPECT_EQ(audio[47999], td::speakerLevel(0));
    // Sample 48000 is the first one past the recording.
    EXPECT_EQ(audio[48000], 0.0f);
    EXPECT_EQ(nearestSpeaker(results[0].embedding256), 0);
}

}  // namespace
}  // namespace aurelon
