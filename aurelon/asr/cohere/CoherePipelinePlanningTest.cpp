/*
 * Checks the planning functions of CoherePipeline with plain numbers, samples and tokens, so no
 * model has to be loaded. The tests follow the path of a long recording: choosing the pause
 * geometry, cutting into chunks or sliding windows, recognising silence, and joining the token
 * lists of neighbouring windows again. Each function depends on its arguments alone, which lets
 * most tests run as a table of named cases in any order. The ranges are half-open, so the upper
 * end of one chunk is the lower end of the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelon/asr/cohere/CoherePipeline.h"
#include "testing/cohere/CohereModelSet.h"

namespace aurelon {
namespace {

using Chunking = CoherePipeline::ChunkingMode;
using Geometry = CoherePipeline::PauseGeometry;
using Language = CohereAsrConfig::Language;
using Range = CoherePipeline::SampleRange;

// Lengths are given in seconds and expected in samples, so each row checks the choice of mode, the
// limits and the conversion at once.
TEST(CoherePipelinePlanningTest, PauseGeometryOfEachChunkingMode) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Chunking chunking;
        std::optional<Language> language;
        int sampleRate;
        std::optional<Geometry> geometry;
    };
    // Automatic mode gives 20 and 10 seconds, which at 16000 samples per second are 320000 and
    // 160000. The search limit follows the chunk length after clamping: 60 and 30 become 35 and
    // 17.5, hence 560000 and 280000. Korean gets no geometry, as it is written with spaces.
    const Case cases[] = {
        {"automatic Japanese", Chunking::automatic(), Language::japanese, 16000, Geometry{320000, 160000}},
        {"automatic Chinese", Chunking::automatic(), Language::chinese, 16000, Geometry{320000, 160000}},
        {"automatic Korean", Chunking::automatic(), Language::korean, 16000, std::nullopt},
        {"automatic English", Chunking::automatic(), Language::english, 16000, std::nullopt},
        {"automatic without a language", Chunking::automatic(), std::nullopt, 16000, std::nullopt},
        {"sliding Japanese", Chunking::sliding(), Language::japanese, 16000, std::nullopt},
        {"limited to 35 and half of it", Chunking::pauseAligned(60, 30), Language::english, 16000,
         Geometry{560000, 280000}},
        {"raised to 5 and 1", Chunking::pauseAligned(3, 0.5f), std::nullopt, 16000, Geometry{80000, 16000}},
        {"search at most half", Chunking::pauseAligned(20, 15), std::nullopt, 16000,
         Geometry{320000, 160000}},
        {"not a number", Chunking::pauseAligned(nan, nan), std::nullopt, 16000, Geometry{80000, 16000}},
        {"defaults", Chunking::pauseAligned(), std::nullopt, 16000, Geometry{320000, 160000}},
        {"other rate", Chunking::pauseAligned(10, 2.5f), std::nullopt, 8000, Geometry{80000, 20000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoherePipeline::pauseGeometry(c.chunking, c.language, c.sampleRate), c.geometry);
    }
    // Equality has to look at the seconds as well as the kind: the defaults equal an explicit 20
    // and 10, and a search that differs by one second makes two modes unequal.
    EXPECT_EQ(Chunking::pauseAligned(20, 10), Chunking::pauseAligned());
    EXPECT_FALSE(Chunking::pauseAligned(20, 10) == Chunking::pauseAligned(20, 9));
    EXPECT_FALSE(Chunking::automatic() == Chunking::sliding());
    EXPECT_EQ(Chunking::sliding(), Chunking::sliding());
}

TEST(CoherePipelinePlanningTest, SlidingWindows) {
    struct Case {
        std::int64_t count, window, hop;
        std::vector<Range> windows;
    };
    // One sample more than a window is enough for a second window, which starts at the hop and so
    // has 80001 samples, not one. With 10, 4 and 3 the third window ends exactly at 10 and no
    // fourth follows. A hop of 0 or less gives just the first window, although samples remain
    // after it.
    const Case cases[] = {
        {1000000, 560000, 480000, {{0, 560000}, {480000, 1000000}}},
        {1100000, 560000, 480000, {{0, 560000}, {480000, 1040000}, {960000, 1100000}}},
        {560001, 560000, 480000, {{0, 560000}, {480000, 560001}}},
        {560000, 560000, 480000, {{0, 560000}}},
        {100, 560000, 480000, {{0, 100}}},
        {0, 560000, 480000, {}},
        {-5, 560000, 480000, {}},
        {1000, 300, 0, {{0, 300}}},
        {1000, 300, -4, {{0, 300}}},
        {10, 4, 3, {{0, 4}, {3, 7}, {6, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(CoherePipeline::slidingWindowRanges(c.count, c.window, c.hop), c.windows);
    }
}

TEST(CoherePipelinePlanningTest, PauseAlignedChunksCutAtTheQuietestWindow) {
    namespace tc = testing::cohere;
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::int64_t maxChunk, search, window;
        std::vector<Range> chunks;
    };
    // In the silence case the first region is 600 to 1000 and the windows tried start at 600, 700
    // and 800, so the cut falls at 700. The next chunk may run to 1700, its region starts at 1300,
    // and the cut falls at 1500; the rest fits. Without an energy window the region's middle is
    // used, (600 + 1000) / 2 = 800.
    const Case cases[] = {
        {"fits in one", tc::toneBlocks({{1000, 0.5f}}), 1000, 300, 100, {{0, 1000}}},
        {"no limit", tc::toneBlocks({{1000, 0.5f}}), 0, 300, 100, {{0, 1000}}},
        {"nothing", {}, 100, 30, 10, {}},
        // Gaps at 700 ... 800 and 1500 ... 1600: each is the quietest whole window of its search
        // region (windows that end before the limit only), and the next chunk begins there.
        {"cut in the silence",
         tc::toneBlocks({{700, 0.5f}, {100, 0.0f}, {700, 0.5f}, {100, 0.0f}, {400, 0.5f}}),
         1000,
         400,
         100,
         {{0, 700}, {700, 1500}, {1500, 2000}}},
        // Silence everywhere: every window has energy 0 and the first one wins.
        {"all silent",
         std::vector<float>(2500, 0.0f),
         1000,
         400,
         100,
         {{0, 600}, {600, 1200}, {1200, 1800}, {1800, 2500}}},
        // A search region no longer than a window is cut at its middle.
        {"short region",
         tc::toneBlocks({{3000, 0.5f}}),
         1000,
         100,
         100,
         {{0, 950}, {950, 1900}, {1900, 2850}, {2850, 3000}}},
        {"no energy window",
         tc::toneBlocks({{2000, 0.5f}}),
         1000,
         400,
         0,
         {{0, 800}, {800, 1600}, {1600, 2000}}},
        // A search longer than the chunk starts at the chunk's start.
        {"search beyond the start",
         tc::toneBlocks({{50, 0.5f}, {10, 0.0f}, {90, 0.5f}}),
         100,
         500,
         10,
         {{0, 50}, {50, 150}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = CoherePipeline::pauseAlignedChunks(c.samples, c.maxChunk, c.search, c.window);
        EXPECT_EQ(chunks, c.chunks);
        // Chunks follow each other without gaps, each at most the limit.
        std::int64_t expectedStart = 0;
        for (const auto& chunk : chunks) {
            EXPECT_EQ(chunk.lower, expectedStart);
            // A limit of 0 stands for no limit, so there is no length to compare in that row.
            if (c.maxChunk > 0) {
                EXPECT_LE(chunk.upper - chunk.lower, c.maxChunk);
            }
            expectedStart = chunk.upper;
        }
    }
}

TEST(CoherePipelinePlanningTest, SilenceIsAPeakBelowTheThreshold) {
    // The largest magnitude belongs to a negative sample, so a check of the plain maximum would
    // see 0.0005 and give a wrong answer for the other list.
    const std::vector<float> quiet{0.0005f, -0.0009f, 0.0f};
    const std::vector<float> loud{0.0005f, -0.001f, 0.0f};
    EXPECT_TRUE(CoherePipeline::isEffectivelySilent({}, 0.001f));
    EXPECT_TRUE(CoherePipeline::isEffectivelySilent(quiet, 0.001f));
    EXPECT_FALSE(CoherePipeline::isEffectivelySilent(loud, 0.001f));
    // The threshold is the same float as the peak, so this pins the strict comparison: equal is
    // not silent.
    EXPECT_FALSE(CoherePipeline::isEffectivelySilent(quiet, 0.0009f));
}

TEST(CoherePipelinePlanningTest, MergingTokenStreamsAtTheirSeam) {
    // Holds 100 to 159. Its last 48 tokens begin at 112, so 100 to 103 lie outside the part that
    // is searched.
    std::vector<int> far(60);
    for (int k = 0; k < 60; ++k) far[static_cast<std::size_t>(k)] = 100 + k;
    // A run of 4 at the start of the prefix's last 48 and the end of the suffix's first 48.
    std::vector<int> farPrefix{1, 2, 3, 4};
    // The fillers from 500 and from 700 share no value, which leaves 1 2 3 4 as the sole common
    // run. Both lists have exactly 48 tokens, so the full window is used on each side.
    for (int k = 0; k < 44; ++k) farPrefix.push_back(500 + k);
    std::vector<int> farSuffix;
    for (int k = 0; k < 44; ++k) farSuffix.push_back(700 + k);
    for (const int t : {1, 2, 3, 4}) farSuffix.push_back(t);
    struct Case {
        const char* name;
        std::vector<int> prefix, suffix;
        int window, minMatch;
        std::vector<int> merged;
    };
    // Where the run ends twice in the prefix, the later end keeps all nine tokens, while the
    // earlier would throw away five. Where it ends twice in the suffix, the earlier end keeps the
    // second 5 6 7 8, which may be real speech. A window of 0 searches nothing, so even identical
    // lists are appended.
    const Case cases[] = {
        {"run of 3 is too short",
         {1, 2, 3, 4, 5, 6},
         {4, 5, 6, 7, 8},
         48,
         4,
         {1, 2, 3, 4, 5, 6, 4, 5, 6, 7, 8}},
        {"run of 4 joins", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 48, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"prefix's tail after the match dropped",
         {9, 1, 2, 3, 4, 8},
         {1, 2, 3, 4, 5},
         48,
         4,
         {9, 1, 2, 3, 4, 5}},
        {"empty prefix", {}, {1, 2}, 48, 4, {1, 2}},
        {"empty suffix", {1, 2}, {}, 48, 4, {1, 2}},
        {"zero window", {1, 2, 3, 4}, {1, 2, 3, 4}, 0, 4, {1, 2, 3, 4, 1, 2, 3, 4}},
        {"match beyond reach", farPrefix, farSuffix, 48, 4,
         [&] {
             // Joining at the run would discard 44 tokens of the prefix and 48 of the suffix, more
             // than the window of 48, so plain appending is expected.
             auto joined = farPrefix;
             joined.insert(joined.end(), farSuffix.begin(), farSuffix.end());
             return joined;
         }()},
        {"later end in the prefix wins",
         {1, 2, 3, 4, 0, 1, 2, 3, 4},
         {1, 2, 3, 4, 9},
         48,
         4,
         {1, 2, 3, 4, 0, 1, 2, 3, 4, 9}},
        {"earlier end in the suffix wins",
         {5, 6, 7, 8},
         {5, 6, 7, 8, 5, 6, 7, 8, 1},
         48,
         4,
         {5, 6, 7, 8, 5, 6, 7, 8, 1}},
        {"only the prefix's last tokens are searched",
         far,
         {100, 101, 102, 103, 1},
         48,
         4,
         [&] {
             // The suffix does begin with a run found in the prefix, but too far back, so nothing
             // is removed.
             auto joined = far;
             for (const int t : {100, 101, 102, 103, 1}) joined.push_back(t);
             return joined;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.prefix, c.suffix, c.window, c.minMatch), c.merged);
    }
}

TEST(CoherePipelinePlanningTest, StitchingMergesOnlyOverlappingWindows) {
    using Windows = std::vector<CoherePipeline::WindowTokens>;
    struct Case {
        const char* name;
        Windows windows;
        std::vector<int> tokens;
    };
    // The touching and the overlapping rows contain the same repeated run; the sample ranges alone
    // decide whether it is merged. In the last row the second window adds 20 to 23 after the
    // shared 11 to 14, and the third, starting at 960000 before the second's end at 1040000, adds
    // just 30.
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {{{0, 100}, {1, 2}}}, {1, 2}},
        {"touching windows are appended",
         {{{0, 100}, {1, 2, 3, 4}}, {{100, 200}, {1, 2, 3, 4}}},
         {1, 2, 3, 4, 1, 2, 3, 4}},
        {"overlapping windows merge",
         {{{0, 100}, {7, 1, 2, 3, 4}}, {{80, 200}, {1, 2, 3, 4, 5}}},
         {7, 1, 2, 3, 4, 5}},
        {"three sliding windows",
         {{{0, 560000}, {10, 11, 12, 13, 14}},
          {{480000, 1040000}, {11, 12, 13, 14, 20, 21, 22, 23}},
          {{960000, 1100000}, {20, 21, 22, 23, 30}}},
         {10, 11, 12, 13, 14, 20, 21, 22, 23, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoherePipeline::stitchTokens(c.windows), c.tokens);
    }
}

TEST(CoherePipelinePlanningTest, SpacelessScripts) {
    struct Case {
        const char* text;
        bool spaceless;
    };
    // The accepted rows touch the different blocks, two of them at the first code point of a
    // range, U+3400 and U+F900. The rejected ones lie outside: U+3002 is below the kana, fullwidth
    // Latin is below halfwidth katakana, and Hangul is between the main and the compatibility
    // ideographs.
    const Case cases[] = {
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},                          // 日本 (CJK)
        {"\xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A", true},  // カタカナ
        {"\xEF\xBD\xB6", true},                                      // halfwidth katakana U+FF76
        {"\xE3\x90\x80", true},                                      // U+3400, extension A
        {"\xEF\xA4\x80", true},                                      // U+F900, compatibility
        {"abc \xE3\x81\x82 def", true},                              // one hiragana among Latin letters
        {"hello world", false},
        {"", false},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", false},  // fullwidth Latin U+FF21, U+FF22
        {"\xED\x95\x9C\xEA\xB5\xAD", false},  // Korean Hangul
        {"\xE3\x80\x82", false},              // U+3002 ideographic full stop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CoherePipeline::looksSpaceless(c.text), c.spaceless);
    }
}

}  // namespace
}  // namespace aurelon
