/*
 * Drives a DiarizerManager from raw samples to segments with scripted stage models, so the right
 * answer for a recording is computed rather than stored. A script of speaker turns is rendered to
 * audio, the manager diarizes it, and its output is brought into the same form as the answer
 * derived from the script. Speaker ids live in the manager and carry over between calls, so tests
 * that expect numbering from "1" start with a new one. Models go in through initialize() before
 * any diarization or embedding extraction, and cleanup() takes them away again.
 */
#include "aurelon/diarizer/core/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "aurelon/diarizer/extraction/EmbeddingExtractor.h"
#include "testing/diarizer/ChunkedStageModels.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;

// The 0.25 is the compilation time in seconds; the debugMode tests expect exactly this value back
// in timings->modelCompilationSeconds, so both places change together.
DiarizerModels scriptedModels() {
    const auto& set = td::standardChunkedSet();
    return DiarizerModels{set.segmentation, set.embedding, 0.25};
}

// Times are compared by exact float equality through the defaulted operator==, so expectedSegments
// must arrive at the very same floats as the manager, not merely close ones.
struct Expected {
    std::string speakerId;
    float start = 0;
    float end = 0;
    bool operator==(const Expected&) const = default;
};

// Lets GoogleTest print a mismatch in readable form, such as "1 110.5-114", instead of the bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << e.speakerId << " " << e.start << "-" << e.end;
}

// Keeps the manager's segment order, so a comparison with this list also checks the order in which
// segments are reported.
std::vector<Expected> actual(const DiarizationResult& result) {
    std::vector<Expected> out;
    for (const auto& s : result.segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return out;
}

// What the chunk loop must report for a scripted recording: every chunk's frames as the models see
// them (expectedSpeakerWeights), runs of a local slot's frames of at least `minSpeech` seconds,
// named by `idOf` after the scripted speaker that holds the slot; sorted by start within a chunk.
std::vector<Expected> expectedSegments(const std::vector<float>& audio, std::int64_t step, double atTime,
                                       const std::map<int, std::string>& idOf, float minSpeech = 1.0f) {
    std::vector<Expected> all;
    // 400000 samples with a step of 160000 give chunks at 0, 160000 and 320000; the last one has
    // only 80000 samples left, and its remaining frames fall on padding.
    for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(audio.size()); pos += step) {
        const auto weights = td::expectedSpeakerWeights(audio, pos);
        // The offset stays in double and is narrowed to float only with the finished time: with
        // atTime 100, the chunk at sample 160000 begins at 100 + 10 = 110 s.
        const double offset = atTime + static_cast<double>(pos) / 16000.0;
        std::vector<Expected> chunk;
        for (int slot = 0; slot < 3; ++slot) {
            // A slot is just a position within one chunk, so the speaker behind it is read from
            // the audio level at the centres of the slot's active frames. It stays -1 if no such
            // frame lies within the recording, and the highest number wins if the levels differ.
            int speaker = -1;
            for (std::size_t f = 0; f < weights.size(); ++f) {
                const auto at = pos + td::frameCentre(static_cast<std::int64_t>(f));
                // A frame centre can lie in the padding after the last sample; the bound check
                // keeps the lookup in `audio` within range.
                if (weights[f][static_cast<std::size_t>(slot)] > 0 &&
                    at < static_cast<std::int64_t>(audio.size()))
                    speaker = std::max(speaker, td::speakerOfLevel(audio[static_cast<std::size_t>(at)]));
            }
            // Skips slots without a speaker and speakers the caller gave no id. If the manager
            // does report a segment for such a speaker, it shows up as an extra entry and the
            // comparison fails.
            if (speaker < 0 || !idOf.count(speaker)) continue;
            // The loop header has no increment: the body moves f past one inactive frame or past a
            // whole run.
            for (std::size_t f = 0; f < weights.size();) {
                if (weights[f][static_cast<std::size_t>(slot)] == 0) {
                    ++f;
                    continue;
                }
                // The run covers frames f up to but not including b. At 0.016875 s a frame, 60
                // frames last 1.0125 s and pass the default minimum of one second, while 59 frames
                // last 0.995625 s and are left out.
                std::size_t b = f;
                while (b < weights.size() && weights[b][static_cast<std::size_t>(slot)] > 0) ++b;
                const double start = offset + static_cast<double>(f) * 0.016875;
                const double end = offset + static_cast<double>(b) * 0.016875;
                if (static_cast<float>(end - start) >= minSpeech)
                    chunk.push_back({idOf.at(speaker), static_cast<float>(start), static_cast<float>(end)});
                f = b;
            }
        }
        // Runs were collected slot by slot, so a later slot may hold an earlier start; equal
        // starts stay in slot order. The sort must not span chunks: with overlap, a later chunk
        // can report an earlier start than the chunk before it, and the result keeps chunk order.
        std::stable_sort(chunk.begin(), chunk.end(),
                         [](const Expected& a, const Expected& b) { return a.start < b.start; });
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    return all;
}

// 25 s: speakers 0 and 1 take turns; the last chunk holds 5 s and 5 s of padding.
const td::Script kConversation{
    25.0, {{0, 0.5, 4.0}, {1, 4.5, 9.0}, {0, 11.0, 14.0}, {1, 15.0, 19.5}, {0, 20.5, 24.0}}};

TEST(DiarizerManagerTest, TwoSpeakersOverThreeChunksGetStableIdsFrameExactTimesAndProgress) {
    DiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    DiarizerManager manager(config);
    manager.initialize(scriptedModels());
    const auto audio = td::renderAudio(kConversation);
    ASSERT_EQ(audio.size(), 400000u);
    std::vector<double> progress;
    const auto result =
        manager.performCompleteDiarization(audio, 16000, 100.0, [&](double p) { progress.push_back(p); });

    // The value after each chunk is (start + step) / total, capped at 1: 160000 / 400000 = 0.4,
    // then 0.8, then 480000 / 400000 cut to 1.0. The second 1.0 is the closing report after the
    // last chunk.
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    const auto expected = expectedSegments(audio, 160000, 100.0, {{0, "1"}, {1, "2"}});
    // No turn crosses a 10 s boundary, so the five scripted turns give five segments; the check
    // also keeps the next comparison from passing on two empty lists.
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(actual(result), expected);
    for (const auto& s : result.segments) {
        // Ids count from 1 in order of appearance while scripted speakers count from 0, hence "1"
        // for direction 0 and "2" for direction 1.
        EXPECT_GT(td::cosine(s.embedding, td::speakerDirection(s.speakerId == "1" ? 0 : 1)), 0.9999);
        // One run per local speaker and chunk: the quality is the embedding's norm over 10.
        float squares = 0;
        for (float v : s.embedding) squares += v * v;
        EXPECT_NEAR(s.qualityScore, std::sqrt(squares) / 10.0f, 1e-6f);
        EXPECT_GT(s.qualityScore, 0.09f);
    }
    // Chunk embeddings: one per identified local speaker, offsets +0, +10, +20 s.
    ASSERT_TRUE(result.chunkEmbeddings);
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> entries;
    for (const auto& e : *result.chunkEmbeddings) {
        entries.emplace_back(e.chunkIndex, e.speakerId, e.speakerIndex);
        // The bounds are the chunk's own window on the shifted time line: chunk 1 must stay within
        // 110 to 120 s.
        EXPECT_GE(e.startTimeSeconds, 100.0 + 10.0 * static_cast<double>(e.chunkIndex));
        EXPECT_LE(e.endTimeSeconds, 110.0 + 10.0 * static_cast<double>(e.chunkIndex));
        EXPECT_TRUE(e.rho128.empty());
    }
    // Each entry is chunk, id, local slot. Chunk 2 has a single entry because only speaker 0 talks
    // after 20 s.
    EXPECT_EQ(entries, (std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>{
                           {0, "1", 0}, {0, "2", 1}, {1, "1", 0}, {1, "2", 1}, {2, "1", 0}}));
    // Without debugMode the database and the timings are left unset; the next test turns it on and
    // finds both.
    EXPECT_FALSE(result.speakerDatabase);
    EXPECT_FALSE(result.timings);
}

TEST(DiarizerManagerTest, ASecondCallKeepsTheIdsAndNumbersANewSpeakerNext) {
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager manager(config);
    manager.initialize(scriptedModels());
    // The guest is enrolled under an id of its own before any audio is heard and uses up no
    // number: the conversation below still gets "1" and "2".
    manager.initializeKnownSpeakers(
        {Speaker(std::string("guest"), std::string("Guest"), td::speakerDirection(6))});
    // The result is dropped on purpose; the call matters for the two speakers it leaves in the
    // manager.
    manager.performCompleteDiarization(td::renderAudio(kConversation));

    // Speaker 1 again, then speaker 2 (slot 2), then the known guest (slot 0).
    const auto audio = td::renderAudio({10.0, {{1, 0.5, 3.0}, {2, 3.5, 6.5}, {6, 7.0, 9.5}}});
    // A start time of 25 s places this audio right after the 25 s conversation.
    const auto result = manager.performCompleteDiarization(audio, 16000, 25.0);
    const auto expected = expectedSegments(audio, 160000, 25.0, {{1, "2"}, {2, "3"}, {6, "guest"}});
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(actual(result), expected);
    EXPECT_EQ(result.segments.front().startTimeSeconds >= 25.0f, true);

    ASSERT_TRUE(result.speakerDatabase);
    std::vector<std::string> keys;
    for (const auto& [id, embedding] : *result.speakerDatabase) keys.push_back(id);
    // "1" does not speak in the second recording but is listed all the same: the database covers
    // the manager's whole memory, not just the speakers of the last call.
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "guest"}));
    ASSERT_TRUE(result.timings);
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    // The samples come from memory, so no loading time is counted.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds, 0.0);
}

// One chunk's results without the ids, which depend on the speakers numbered before.
struct ChunkShape {
    // Entry k here and in segmentEmbeddings describe the same segment; the two chunk embedding
    // lists below are paired the same way. Values are kept apart because they are compared by
    // cosine, while times and quality must match exactly.
    std::vector<std::tuple<float, float, float>> segments;  // start, end, quality
    std::vector<std::vector<float>> segmentEmbeddings;
    std::vector<std::tuple<std::int64_t, double, double>> chunkEmbeddings;  // local speaker, start, end
    std::vector<std::vector<float>> chunkEmbeddingValues;
};

// The segments starting in [from, to) and the chunk embeddings of chunk `chunkIndex`.
ChunkShape shapeOfChunk(const DiarizationResult& result, std::int64_t chunkIndex, double from, double to) {
    ChunkShape shape;
    // Picking by start time only works when chunks do not overlap. The window is half open, so a
    // segment starting exactly at `to` counts for the next chunk alone.
    for (const auto& s : result.segments) {
        if (s.startTimeSeconds < from || s.startTimeSeconds >= to) continue;
        shape.segments.emplace_back(s.startTimeSeconds, s.endTimeSeconds, s.qualityScore);
        shape.segmentEmbeddings.push_back(s.embedding);
    }
    // Dereferences the optional directly, so the result must come from a manager with
    // exposeChunkEmbeddings set.
    for (const auto& e : *result.chunkEmbeddings) {
        if (e.chunkIndex != chunkIndex) continue;
        shape.chunkEmbeddings.emplace_back(e.speakerIndex, e.startTimeSeconds, e.endTimeSeconds);
        shape.chunkEmbeddingValues.push_back(e.embedding256);
    }
    return shape;
}

// Takes the result from used model inputs first and the one from new inputs second. The size
// assertions come before the loops because these index both lists with the same k; a failed one
// leaves only this helper, and the calling test goes on.
void expectSameShape(const ChunkShape& reused, const ChunkShape& fresh) {
    EXPECT_EQ(reused.segments, fresh.segments);
    EXPECT_EQ(reused.chunkEmbeddings, fresh.chunkEmbeddings);
    ASSERT_EQ(reused.segmentEmbeddings.size(), fresh.segmentEmbeddings.size());
    for (std::size_t k = 0; k < fresh.segmentEmbeddings.size(); ++k)
        EXPECT_GT(td::cosine(reused.segmentEmbeddings[k], fresh.segmentEmbeddings[k]), 0.99999) << k;
    ASSERT_EQ(reused.chunkEmbeddingValues.size(), fresh.chunkEmbeddingValues.size());
    for (std::size_t k = 0; k < fresh.chunkEmbeddingValues.size(); ++k)
        EXPECT_GT(td::cosine(reused.chunkEmbeddingValues[k], fresh.chunkEmbeddingValues[k]), 0.99999) << k;
}

TEST(DiarizerManagerTest, ReusedModelInputsCarryNothingFromOneChunkOrCallIntoTheNext) {
    // Three voices fill chunk 0; chunk 1 holds one voice, so two local speakers are masked out
    // there and present again in chunk 2; the last chunk holds 4 s and padding. Each chunk diarized
    // by a manager whose model inputs are new must give what the long run, whose inputs held the
    // chunk before, gives; and so must a second call of the long run's manager on the last 4 s.
    const auto audio = td::renderAudio({34.0,
                                        {{0, 0.5, 3.5},
                                         {1, 3.6, 6.5},
                                         {2, 6.6, 9.5},
                                         {3, 10.5, 13.5},
                                         {4, 20.5, 23.5},
                                         {5, 24.0, 27.0},
                                         {6, 27.2, 29.8},
                                         {7, 30.5, 33.8}}});
    const std::span<const float> samples(audio);
    // Ten-second chunks share the segmentation input with the embedding waveform; five-second ones
    // fill each on its own.
    for (const float seconds : {10.0f, 5.0f}) {
        SCOPED_TRACE(seconds);
        DiarizerConfig config;
        config.chunkDuration = seconds;
        config.exposeChunkEmbeddings = true;
        // The whole number of seconds makes the cast exact, and with no overlap set the step
        // equals the chunk length: 160000 or 80000 samples.
        const auto step = static_cast<std::int64_t>(seconds) * 16000;
        DiarizerManager manager(config);
        manager.initialize(scriptedModels());
        const auto whole = manager.performCompleteDiarization(samples);
        // Start of the last chunk: (544000 - 1) / 160000 * 160000 = 480000, which is 30 s; a step
        // of 80000 gives the same. Without the -1, a length that is an exact multiple of the step
        // would give a start at the very end, with no samples left.
        const std::int64_t lastStart = (static_cast<std::int64_t>(audio.size()) - 1) / step * step;
        // Runs on the manager that has just finished the long recording, so its inputs still hold
        // earlier data when the 4 s tail arrives.
        const auto again =
            manager.performCompleteDiarization(samples.subspan(static_cast<std::size_t>(lastStart)), 16000,
                                               static_cast<double>(lastStart) / 16000.0);
        std::size_t segmentsSeen = 0;
        for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(audio.size()); pos += step) {
            const std::int64_t k = pos / step;
            SCOPED_TRACE(k);
            const double from = static_cast<double>(pos) / 16000.0, to = from + seconds;
            const auto length = std::min<std::int64_t>(step, static_cast<std::int64_t>(audio.size()) - pos);
            // A new manager for every chunk gives the reference: its inputs have held no other
            // audio. Ids restart at "1" here, which is why shapes leave them out.
            DiarizerManager fresh(config);
            fresh.initialize(scriptedModels());
            const auto alone = fresh.performCompleteDiarization(
                samples.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(length)), 16000,
                from);
            // The lone chunk has index 0 in its own run, but it was given `from` as start time, so
            // its times line up with those of chunk k in the long run.
            const auto expected = shapeOfChunk(alone, 0, from, to);
            // Counted so that the comparisons cannot all pass on empty shapes.
            segmentsSeen += expected.segments.size();
            expectSameShape(shapeOfChunk(whole, k, from, to), expected);
            if (pos == lastStart) expectSameShape(shapeOfChunk(again, 0, from, to), expected);
        }
        if (seconds == 10.0f) {
            // Every voice gives one segment in its chunk: 3, 1, 3, 1.
            EXPECT_EQ(segmentsSeen, 8u);
        } else {
            // Five-second chunks cut some turns in two, such as speaker 1 from 3.6 to 6.5 s at the
            // 5 s mark, so only a lower bound is checked.
            EXPECT_GE(segmentsSeen, 8u);
        }
    }
}

TEST(DiarizerManagerTest, OverlappingChunksStartEveryStepAndDurationsRoundHalfAwayFromZero) {
    struct Case {
        float duration, overlap;
        std::size_t samples;
        std::vector<double> progress;
        std::int64_t step;
    };
    const Case cases[] = {
        {10.0f, 5.0f, 320000, {0.25, 0.5, 0.75, 1.0, 1.0}, 80000},
        {9.5f, 0.5f, 320000, {0.45, 0.9, 1.0, 1.0}, 144000},  // 10 s chunks every 9 s
        {10.0f, 0.4f, 400000, {0.4, 0.8, 1.0, 1.0}, 160000},
        // 11 s chunks every 10 s: each is segmented on its first 10 s, so nothing is left unseen.
        {10.5f, 1.0f, 400000, {0.4, 0.8, 1.0, 1.0}, 160000},
        // 20 s chunks every 5 s.
        {20.0f, 15.0f, 320000, {0.25, 0.5, 0.75, 1.0, 1.0}, 80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        config.exposeChunkEmbeddings = true;
        DiarizerManager manager(config);
        manager.initialize(scriptedModels());
        // Speaker 1's turn ends at 40 s, past both lengths used (20 and 25 s), so there is speech
        // up to the end and every chunk has someone to report.
        const auto audio =
            td::renderAudio({static_cast<double>(c.samples) / 16000.0, {{0, 0.0, 2.5}, {1, 2.5, 40.0}}});
        std::vector<double> progress;
        const auto result =
            manager.performCompleteDiarization(audio, 16000, 0, [&](double p) { progress.push_back(p); });
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(actual(result), expectedSegments(audio, c.step, 0, {{0, "1"}, {1, "2"}}));
        std::set<std::int64_t> chunks;
        for (const auto& e : *result.chunkEmbeddings) chunks.insert(e.chunkIndex);
        // One report per chunk plus the closing one, hence the -1. A set is used since a chunk
        // with two speakers adds its index twice.
        EXPECT_EQ(chunks.size(), c.progress.size() - 1);
    }
}

// A refusal must leave no trace: the error is processingFailed, progress is never called and no
// speaker is enrolled. The limit counts in samples, so ten seconds at 48 kHz, 480000 samples, is
// too far apart although the same duration passes at 16 kHz.
TEST(DiarizerManagerTest, SettingsWithoutAChunkSequenceAreRefusedBeforeAnyChunk) {
    struct Case {
        const char* name;
        float duration, overlap;
        std::int64_t sampleRate;
    };
    // Chunks may be longer than the 10 s segmentation window, but chunks starting more than 10 s
    // apart would leave audio that no window sees: 10.5 rounds to 11 and 0.4 to 0, so the 11 s chunks
    // would each lose their last second.
    const Case cases[] = {
        {"11 s chunks every 11 s", 10.5f, 0.4f, 16000},
        {"twenty-second chunks", 20.0f, 0.0f, 16000},
        {"ten seconds at 48 kHz", 10.0f, 0.0f, 48000},
        {"no step", 10.0f, 10.0f, 16000},
        {"no step after rounding", 10.0f, 9.6f, 16000},
        {"zero sample rate", 10.0f, 0.0f, 0},
        {"negative sample rate", 10.0f, 0.0f, -16000},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 0.0f, 16000},
    };
    const auto audio = td::renderAudio(kConversation);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        DiarizerManager manager(config);
        manager.initialize(scriptedModels());
        int calls = 0;
        try {
            manager.performCompleteDiarization(audio, c.sampleRate, 0, [&](double) { ++calls; });
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            // Compares pointers, not text: `c` refers to the array element itself, so this holds
            // for the first case alone. Its step is 11 * 16000 = 176000 samples.
            if (c.name == cases[0].name) {
                EXPECT_NE(std::string(error.what()).find("Chunks start 176000 samples apart"),
                          std::string::npos)
                    << error.what();
            }
        }
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);
    }
}

// A step below zero, from an overlap longer than the chunk, is not an error as a step of exactly
// zero is: the call returns an ordinary empty result, just as for empty audio.
TEST(DiarizerManagerTest, ANegativeStepAndEmptyAudioRunNoChunkAndReportOnlyTheEnd) {
    struct Case {
        float overlap;
        std::size_t samples;
    };
    for (const Case c : {Case{12.0f, 400000}, Case{0.0f, 0}}) {
        SCOPED_TRACE(c.samples);
        DiarizerConfig config;
        config.chunkOverlap = c.overlap;
        config.exposeChunkEmbeddings = true;
        config.debugMode = true;
        DiarizerManager manager(config);
        manager.initialize(scriptedModels());
        std::vector<double> progress;
        const auto result = manager.performCompleteDiarization(std::vector<float>(c.samples, 0.1f), 16000, 0,
                                                               [&](double p) { progress.push_back(p); });
        EXPECT_EQ(progress, std::vector<double>{1.0});
        EXPECT_TRUE(result.segments.empty());
        // The optional is set but its list is empty: requested data is present even when no chunk
        // ran.
        ASSERT_TRUE(result.chunkEmbeddings);
        EXPECT_TRUE(result.chunkEmbeddings->empty());
        ASSERT_TRUE(result.timings);
        EXPECT_EQ(result.timings->segmentationSeconds, 0.0);
        EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    }
}

TEST(DiarizerManagerTest, WithoutModelsEveryCallIsNotInitializedWithoutProgress) {
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    const auto audio = td::renderAudio(kConversation);
    // Used before the first initialize() and again after cleanup(), since both states must behave
    // alike. The zero call count shows that the error comes ahead of any progress report.
    auto expectNotInitialized = [&] {
        int calls = 0;
        try {
            manager.performCompleteDiarization(audio, 16000, 0, [&](double) { ++calls; });
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::notInitialized);
        }
        EXPECT_EQ(calls, 0);
        EXPECT_THROW(manager.extractSpeakerEmbedding(audio), DiarizerError);
    };
    expectNotInitialized();
    manager.initialize(scriptedModels());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_NO_THROW(manager.performCompleteDiarization(audio));
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(manager.embeddingExtractor);  // the extractor and the database stay
    // The two voices of the conversation are still enrolled after cleanup(), so a later
    // initialize() goes on with the same ids.
    EXPECT_EQ(manager.speakerManager.speakerCount(), 2u);
    expectNotInitialized();

    // Models but no extractor: the first chunk fails after its segmentation.
    manager.initialize(scriptedModels());
    // The models are present here, so isAvailable() alone does not guarantee that a call gets
    // through.
    manager.embeddingExtractor.reset();
    try {
        manager.performCompleteDiarization(audio);
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), DiarizerError::Kind::notInitialized);
    }
}

TEST(DiarizerManagerTest, TheWholeRecordingEmbeddingIsTheSpeakersVoice) {
    DiarizerManager manager;
    manager.initialize(scriptedModels());
    const auto embedding = manager.extractSpeakerEmbedding(td::renderAudio({3.0, {{5, 0.0, 3.0}}}));
    EXPECT_GT(td::cosine(embedding, td::speakerDirection(5)), 0.9999);

    // A segmentation model that does not name "segments" cannot tell the frame count.
    td::ChunkedModelSetOptions options;
    // The frame count is read from the shape of the output called "segments", so the extraction
    // depends on the segmentation model even though it runs no segmentation prediction.
    options.segmentation.outputName = "scores";
    const auto set = td::loadChunkedSet(options);
    // A second initialize() replaces the models of the first, with no cleanup() in between.
    manager.initialize(DiarizerModels{set.segmentation, set.embedding, 0});
    try {
        manager.extractSpeakerEmbedding(std::vector<float>(16000, 0.1f));
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_STREQ(error.what(),
                     "Processing failed: Cannot determine segmentation frame count from model output shape");
    }
}

// The counters add up over the manager's life and loading models does not touch them, so each
// check looks at the difference across one call.
TEST(DiarizerManagerTest, StepSecondsAddUpTheTimeInsideEachStagesPredictions) {
    DiarizerManager manager;
    manager.initialize(scriptedModels());
    EXPECT_EQ(manager.stepSeconds().predictions(), 0.0);
    using Steps = DiarizerManager::StepSeconds;
    // Runs `call` and checks what it added to the counters, none of it more than the call's time.
    const auto added = [&](const std::function<void()>& call) {
        const Steps before = manager.stepSeconds();
        // The clock runs strictly between the two snapshots and so covers the call alone; time
        // counted twice could push the sum of both stages above it.
        const auto start = std::chrono::steady_clock::now();
        call();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Steps after = manager.stepSeconds();
        const Steps delta{after.segmentationPredictions - before.segmentationPredictions,
                          after.embeddingPredictions - before.embeddingPredictions};
        EXPECT_GE(delta.segmentationPredictions, 0.0);
        EXPECT_GE(delta.embeddingPredictions, 0.0);
        EXPECT_LE(delta.predictions(), wall);
        return delta;
    };

    // Silence: three chunks segmented, no speaker active enough for an embedding run.
    auto steps = added([&] { manager.performCompleteDiarization(std::vector<float>(400000, 0.0f)); });
    EXPECT_GT(steps.segmentationPredictions, 0.0);
    EXPECT_EQ(steps.embeddingPredictions, 0.0);

    steps = added([&] { manager.performCompleteDiarization(td::renderAudio(kConversation)); });
    EXPECT_GT(steps.segmentationPredictions, 0.0);
    EXPECT_GT(steps.embeddingPredictions, 0.0);

    steps = added([&] { manager.extractSpeakerEmbedding(td::renderAudio({3.0, {{5, 0.0, 3.0}}})); });
    // Extracting one embedding from a whole recording runs only the embedding model.
    EXPECT_EQ(steps.segmentationPredictions, 0.0);
    EXPECT_GT(steps.embeddingPredictions, 0.0);

    // Without models nothing runs and nothing is added.
    manager.cleanup();
    // The expected exception is caught inside the callable; otherwise it would leave `added`
    // before the second snapshot.
    steps = added(
        [&] { EXPECT_THROW(manager.performCompleteDiarization(std::vector<float>(16000)), DiarizerError); });
    EXPECT_EQ(steps.predictions(), 0.0);
}

TEST(DiarizerManagerTest, NotANumberSamplesGiveNoSpeakersAndNoCrash) {
    DiarizerManager manager;
    manager.initialize(scriptedModels());
    auto audio = td::renderAudio(kConversation);
    // 160000 samples are exactly the first 10 s chunk; the other two keep normal audio.
    std::fill(audio.begin(), audio.begin() + 160000, std::numeric_limits<float>::quiet_NaN());
    const auto result = manager.performCompleteDiarization(audio);
    for (const auto& s : result.segments) EXPECT_GE(s.startTimeSeconds, 10.0f);
    // Keeps the loop above from passing on an empty list, and shows that the NaN chunk does not
    // spoil the ones after it.
    EXPECT_FALSE(result.segments.empty());
}

}  // namespace
}  // namespace aurelon
