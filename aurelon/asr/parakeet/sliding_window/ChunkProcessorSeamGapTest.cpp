/*
 * Checks the repair of gaps that merging leaves between tokens, from the filtering of one
 * re-decoded window up to the whole repair. The first two tests call static functions on hand-made
 * tokens. The later ones share a fixture that runs repairSeamGaps against a fake recogniser and
 * counts its decodes, so they check how much work was done as well as the tokens. Log sinks are
 * process-wide, so the fixture swaps in a capturing sink before a test and puts the defaults back
 * after it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/sliding_window/FakeChunkRecognizer.h"
#include "platform/dispatch/ThreadPool.h"

namespace aurelon {
namespace {

using Tokens = std::vector<DecodedToken>;
using testing_chunks::FakeChunkRecognizer;
using testing_chunks::spokenTokens;

enum : int { the = 1, cat = 2, sit = 3, ting = 4, stop = 5, comma = 6, on = 7 };
// The U+2581 prefix marks a token that starts a word. "ting" lacks it and so continues the word
// before it, which is what the whole-word cases below depend on.
const AsrVocabulary& vocabulary() {
    static const AsrVocabulary v = {{the, "\u2581the"}, {cat, "\u2581cat"}, {sit, "\u2581sit"},
                                    {ting, "ting"},     {stop, "."},        {comma, ","},
                                    {on, "\u2581on"}};
    return v;
}

struct Window {
    std::vector<int> ids, frames;
};

// Runs one re-decoded window against a fixed gap of frames 100 to 120, with "cat" at frame 95
// before it and "on" at 120 after it. Confidences and durations are constant, so only ids, frames
// and the presence of the safe set decide the result.
Tokens splice(const Window& w, bool withSet = true) {
    const auto safe = withSet ? ChunkProcessor::spliceSafeTokenIds(vocabulary()) : std::nullopt;
    std::vector<float> confidences(w.ids.size(), 0.9f);
    std::vector<int> durations(w.ids.size(), 1);
    return ChunkProcessor::spliceCandidate(w.ids, w.frames, confidences, durations, 100, 120,
                                           ChunkProcessor::GapWord{"cat", 95},
                                           ChunkProcessor::GapWord{"on", 120}, safe, vocabulary());
}

std::vector<std::pair<std::int64_t, std::int64_t>> idsAndFrames(const Tokens& tokens) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& t : tokens) out.emplace_back(t.token, t.timestamp);
    return out;
}

TEST(ChunkProcessorSeamGapTest, SpliceCandidatesKeepWholeNewWordsOnly) {
    using P = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        Window window;
        bool withSet;
        P expected;
    };
    // A repeat is recognised near the gap's edge, not only on the same frame: "cat" at 101 is
    // dropped against the known one at 95, and "on" at 116 against the one at 120. A word stands
    // or falls as a unit: "sit" at 110 lies inside the gap but goes because its "ting" is at 121,
    // while with "ting" at 119 both stay.
    const Case cases[] = {
        {"the lead word decoded again", {{cat}, {101}}, true, {}},
        {"the tail word decoded again", {{the, on}, {105, 116}}, true, {{the, 105}}},
        {"a new word between them", {{cat, the, on}, {96, 105, 121}}, true, {{the, 105}}},
        {"a word running past the gap goes whole", {{the, sit, ting}, {104, 110, 121}}, true, {{the, 104}}},
        {"continuations after the gap are kept", {{sit, ting}, {110, 119}}, true, {{sit, 110}, {ting, 119}}},
        {"a word's tail at the head goes", {{ting, the}, {105, 108}}, true, {{the, 108}}},
        {"only a word's tail", {{ting}, {105}}, true, {}},
        {"trailing marks shrink to the first",
         {{the, stop, comma}, {105, 107, 108}},
         true,
         {{the, 105}, {stop, 107}}},
        {"one trailing mark stays", {{the, comma}, {105, 107}}, true, {{the, 105}, {comma, 107}}},
        {"without a set every token is a word",
         {{cat, ting, the}, {101, 102, 108}},
         false,
         {{ting, 102}, {the, 108}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(idsAndFrames(splice(c.window, c.withSet)), c.expected);
    }
    // Arrays of different lengths give nothing.
    EXPECT_TRUE(ChunkProcessor::spliceCandidate({the}, {}, {0.9f}, {1}, 100, 120, std::nullopt, {"on", 120},
                                                ChunkProcessor::spliceSafeTokenIds(vocabulary()),
                                                vocabulary())
                    .empty());
}

TEST(ChunkProcessorSeamGapTest, ConfidentSplicesByMedian) {
    auto candidate = [](std::vector<float> confidences) {
        Tokens tokens;
        for (float c : confidences) tokens.push_back({the, 1, c, 1});
        return tokens;
    };
    EXPECT_TRUE(ChunkProcessor::isConfidentSplice(candidate({0.9f, 0.5f, 0.8f})));
    // The median of 0.9, 0.5 and 0.8 is 0.8, so one weak token does not sink a splice. The
    // single-token checks place the limit above 0.69 and at most 0.7, with 0.7 itself accepted. An
    // empty candidate is never confident.
    EXPECT_TRUE(ChunkProcessor::isConfidentSplice(candidate({0.9f, 0.6f})));
    EXPECT_FALSE(ChunkProcessor::isConfidentSplice(candidate({0.69f})));
    EXPECT_TRUE(ChunkProcessor::isConfidentSplice(candidate({0.7f})));
    EXPECT_FALSE(ChunkProcessor::isConfidentSplice({}));
}

// Kept at namespace scope so that the sink, which captures nothing, can reach them. The mutex
// covers appends, because messages may come from pool threads.
std::mutex logMutex;
std::vector<std::string> infoLines;

class ChunkProcessorSeamRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLogger::Sinks sinks = AppLogger::defaultSinks();
        sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view category,
                                  std::string_view message) {
            std::lock_guard lock(logMutex);
            if (level == AppLogger::Level::info && category == "ChunkProcessor")
                infoLines.emplace_back(message);
        };
        sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
        AppLogger::setSinks(sinks);
        infoLines.clear();
    }
    void TearDown() override { AppLogger::setSinks(AppLogger::defaultSinks()); }

    platform::dispatch::ThreadPool pool{2};

    // Takes the tokens by value, so the caller's list survives the move into the repair and can be
    // compared with the result or used again. A cache passed in outlives the processor made here,
    // which lets two calls share it.
    Tokens repair(const AudioSampleSource& source, FakeChunkRecognizer& recognizer, Tokens tokens,
                  BatchWindowReuseCache* reuse = nullptr, std::int64_t workers = 1) {
        ChunkProcessor processor(source, source.sampleCount(), reuse);
        // This must come before the next declaration: here the name still means the fixture's
        // thread pool, and afterwards the local worker pool hides it.
        processor.setThreadPool(&pool);
        auto pool = ChunkProcessor::makeWorkerPool(recognizer, workers);
        const auto safe = ChunkProcessor::spliceSafeTokenIds(*recognizer.vocab);
        return processor.repairSeamGaps(std::move(tokens), pool, 2, 240000, {}, 0.5, 0.0001f, safe,
                                        *recognizer.vocab, std::nullopt, {});
    }
};

TEST_F(ChunkProcessorSeamRepairTest, LostWordsAreDecodedAgainAndPutBack) {
    // Tokens every third frame; a merge lost those of frames 300 to 330.
    const std::int64_t samples = 16000 * 40;
    ArrayAudioSampleSource source(spokenTokens(samples, 3));
    FakeChunkRecognizer recognizer;
    Tokens all, merged;
    // A token counts only if its whole 1280-sample frame fits in the recording. The 640000 samples
    // hold 500 frames, so k runs to 166. The lost frames 300 to 330 are k = 100 to 110, which
    // carry ids 1 to 11 because ids start over after 99.
    for (std::int64_t k = 1; k * 3 * 1280 + 1280 <= samples; ++k) {
        const DecodedToken t{1 + (k - 1) % 99, k * 3, 0.9f, 1};
        all.push_back(t);
        if (t.timestamp < 300 || t.timestamp > 330) merged.push_back(t);
    }
    BatchWindowReuseCache cache(8);
    EXPECT_EQ(repair(source, recognizer, merged, &cache, 3), all);
    // The first placement (from the gap start) was confident enough: one decode, then cached.
    EXPECT_EQ(recognizer.log->callCount(), 1u);
    ASSERT_EQ(infoLines.size(), 1u);
    // The gap runs from the end of the last kept token to the start of the next one. That is frame
    // 297 plus duration 1, or 298, up to frame 333; at 0.08 s a frame this gives 23.84 s and 26.64
    // s.
    EXPECT_EQ(infoLines[0], "Seam-gap repair: recovered 11 tokens in 23.84s\u201326.64s gap");
    EXPECT_EQ(repair(source, recognizer, merged, &cache, 3), all);
    EXPECT_EQ(recognizer.log->callCount(), 1u);
    EXPECT_EQ(cache.statistics().hits, 1);
}

TEST_F(ChunkProcessorSeamRepairTest, GapsAreProbedByLengthAndLoudness) {
    // Loud audio in which the fake hears nothing, so every placement of a probe is tried.
    const std::int64_t samples = 16000 * 20;
    ArrayAudioSampleSource source(std::vector<float>(samples, 0.0003f));
    struct Case {
        const char* name;
        Tokens tokens;
        std::size_t decodes;
    };
    // Gap lengths count from the end of the first token: frame 10 plus duration 1 is 11, so a next
    // token at 16 leaves five frames and one at 29 leaves eighteen.
    const Case cases[] = {
        {"five frames", {{1, 10, 0.9f, 1}, {2, 16, 0.9f, 1}}, 0},
        {"six frames, too few of them loud", {{1, 10, 0.9f, 1}, {2, 17, 0.9f, 1}}, 0},
        {"seven loud frames: one placement", {{1, 10, 0.9f, 1}, {2, 18, 0.9f, 1}}, 1},
        {"eighteen frames: three placements", {{1, 10, 0.9f, 1}, {2, 29, 0.9f, 1}}, 3},
        {"a gap before a word's continuation is left", {{1, 10, 0.9f, 1}, {1000, 29, 0.9f, 1}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChunkRecognizer recognizer;
        AsrVocabulary vocabulary = *recognizer.vocab;
        // Without the word-start mark this token continues a word, so the eighteen-frame gap
        // before it gets no decode, although the same gap before a new word gets three.
        vocabulary[1000] = "ing";
        recognizer.vocab = std::make_shared<const AsrVocabulary>(vocabulary);
        EXPECT_EQ(repair(source, recognizer, c.tokens), c.tokens);
        EXPECT_EQ(recognizer.log->callCount(), c.decodes);
    }
    // Silence is never probed.
    ArrayAudioSampleSource quiet(std::vector<float>(samples, 0.0f));
    FakeChunkRecognizer recognizer;
    // The gap of 49 frames is far longer than those probed above, so only the silence can keep the
    // count at zero.
    repair(quiet, recognizer, {{1, 10, 0.9f, 1}, {2, 60, 0.9f, 1}});
    EXPECT_EQ(recognizer.log->callCount(), 0u);
}

TEST_F(ChunkProcessorSeamRepairTest, AFailingRecoveryFailsTheRepair) {
    const std::int64_t samples = 16000 * 20;
    ArrayAudioSampleSource source(std::vector<float>(samples, 0.0003f));
    FakeChunkRecognizer recognizer;
    recognizer.adjust = [](std::int64_t, std::int64_t, TdtHypothesis&) {
        throw std::runtime_error("model failed");
    };
    // Two gaps are long enough to probe, 29 frames before token 2 and 38 before token 4, and there
    // are two workers. The exception has to travel from a worker back to the caller with its type
    // unchanged.
    EXPECT_THROW(repair(source, recognizer,
                        {{1, 10, 0.9f, 1}, {2, 40, 0.9f, 1}, {3, 41, 0.9f, 1}, {4, 80, 0.9f, 1}}, nullptr, 2),
                 std::runtime_error);
}

}  // namespace
}  // namespace aurelon
