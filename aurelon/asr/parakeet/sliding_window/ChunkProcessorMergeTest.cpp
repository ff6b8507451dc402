/*
 * Checks mergeChunks and enforceMonotonicTimestamps on small hand-made token lists. The fixture
 * derives the word-start, case-variant and punctuation tables from one toy vocabulary and passes
 * them through its merge helper, so a test varies just the lists, the word-start set and the seam
 * windows. Times are given in frames of 0.08 s. Expected results follow from the merge route that
 * the frame numbers select, so changing a frame can move a case to another route.
 */
#include <gtest/gtest.h>

#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"

namespace aurelon {
namespace {

using Tokens = std::vector<DecodedToken>;

// Pieces by id.
enum : int {
    the = 1,
    cat = 2,
    sat = 3,
    on = 4,
    mat = 5,
    stop = 6,
    The = 7,
    ting = 8,
    sit = 9,
    comma = 10,
    a = 11
};

const AsrVocabulary& vocabulary() {
    static const AsrVocabulary v = {{the, "\u2581the"}, {cat, "\u2581cat"}, {sat, "\u2581sat"},
                                    {on, "\u2581on"},   {mat, "\u2581mat"}, {stop, "."},
                                    {The, "\u2581The"}, {ting, "ting"},     {sit, "\u2581sit"},
                                    {comma, ","},       {a, "\u2581a"}};
    return v;
}

// Fixed defaults for confidence and duration let tests compare whole tokens when only id and frame
// matter.
DecodedToken tok(std::int64_t id, std::int64_t frame, float confidence = 0.9f, std::int64_t duration = 1) {
    return {id, frame, confidence, duration};
}

std::vector<std::int64_t> ids(const Tokens& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& t : tokens) out.push_back(t.token);
    return out;
}

class ChunkProcessorMergeTest : public ::testing::Test {
protected:
    // Must be declared before processor, which keeps the address of the source it is built from.
    ArrayAudioSampleSource source{{}};
    // Zero samples are enough, as merging works on token lists and the overlap length and reads no
    // audio.
    ChunkProcessor processor{source, 0};
    std::optional<TokenIdSet> safe = ChunkProcessor::spliceSafeTokenIds(vocabulary());
    std::optional<CaseVariantMap> variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary());
    std::optional<TokenIdSet> punctuation = ChunkProcessor::punctuationTokenIds(vocabulary());

    // Passing withSafe as false withholds the word-start set, so cuts may fall inside a word.
    Tokens merge(const Tokens& left, const Tokens& right, bool withSafe = true,
                 const std::optional<ChunkProcessor::SeamWindows>& seam = std::nullopt) {
        return processor.mergeChunks(left, right, withSafe ? safe : std::nullopt, variants, punctuation,
                                     seam);
    }
};

TEST_F(ChunkProcessorMergeTest, SeamTablesNeitherDropNorDuplicateWords) {
    struct Case {
        const char* name;
        Tokens left, right;
        std::vector<std::int64_t> expected;
    };
    // The rows cover the routes of mergeChunks in turn. In "identical overlap" the run of four
    // from "sat" to "mat" passes the threshold of 3 for six left tokens, and the "the" at frame
    // 100 can't pair with the one at 120 because they are 1.6 s apart. In the straddling case the
    // right overlap holds a single token, which forces the midpoint cut.
    const Case cases[] = {
        {"empty left", {}, {tok(cat, 5)}, {cat}},
        {"empty right", {tok(cat, 5)}, {}, {cat}},
        {"no overlap in time", {tok(the, 0), tok(cat, 5)}, {tok(sat, 50), tok(on, 55)}, {the, cat, sat, on}},
        {"one mark at a pause seam",
         {tok(the, 0), tok(stop, 10)},
         {tok(stop, 40), tok(on, 45)},
         {the, stop, on}},
        {"full stop running past a clear pause",
         {tok(the, 0), tok(cat, 5), tok(stop, 40)},
         {tok(sat, 30), tok(on, 35)},
         {the, cat, sat, on}},
        {"identical overlap",
         {tok(the, 100), tok(cat, 105), tok(sat, 110), tok(on, 115), tok(the, 120), tok(mat, 125)},
         {tok(sat, 110), tok(on, 115), tok(the, 120), tok(mat, 125), tok(a, 140)},
         {the, cat, sat, on, the, mat, a}},
        {"case variants align",
         {tok(a, 95), tok(the, 100), tok(cat, 105)},
         {tok(The, 100), tok(cat, 105), tok(sat, 110)},
         {a, the, cat, sat}},
        {"word straddling the midpoint stays whole",
         {tok(the, 50), tok(sit, 100), tok(ting, 104)},
         {tok(ting, 103), tok(on, 140)},
         {the, sit, ting, on}},
        {"aligned run ending inside a word takes the right list's word",
         {tok(the, 100), tok(cat, 105), tok(sit, 110)},
         {tok(the, 100), tok(cat, 105), tok(sit, 110), tok(ting, 113), tok(on, 118)},
         {the, cat, sit, ting, on}},
    };
    for (const auto& c : cases) {
        // Names the failing row, since the assertion line is shared by the whole table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(merge(c.left, c.right)), c.expected);
    }
}

TEST_F(ChunkProcessorMergeTest, AlignedTokensKeepTheLeftIdAndConfidence) {
    // The run pairs "the" with "The" and "cat" with "cat". "sat" exists in the right list alone
    // and so brings its own confidence of 0.3.
    const Tokens merged = merge({tok(a, 95, 0.5f), tok(the, 100, 0.6f), tok(cat, 105, 0.7f)},
                                {tok(The, 100, 0.1f), tok(cat, 105, 0.2f), tok(sat, 110, 0.3f)});
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[1], tok(the, 100, 0.6f));
    EXPECT_EQ(merged[2], tok(cat, 105, 0.7f));
    EXPECT_EQ(merged[3], tok(sat, 110, 0.3f));
}

TEST_F(ChunkProcessorMergeTest, TokensAHalfOverlapApartDoNotAlign) {
    // The "on" at frame 120 is in neither expected result: the first merge hands over to the right
    // list after "cat", and the second cuts at frame 117.
    const Tokens left = {tok(the, 100), tok(cat, 110), tok(on, 120)};
    // 12 frames (0.96 s) apart: aligned, one copy each.
    EXPECT_EQ(merge(left, {tok(the, 112), tok(cat, 122), tok(mat, 135)}),
              (Tokens{tok(the, 100), tok(cat, 110), tok(mat, 135)}));
    // 13 frames (1.04 s): nothing aligns, so the midpoint rule cuts at 9.36 s.
    EXPECT_EQ(merge(left, {tok(the, 113), tok(cat, 123), tok(mat, 136)}),
              (Tokens{tok(the, 100), tok(cat, 110), tok(cat, 123), tok(mat, 136)}));
}

TEST_F(ChunkProcessorMergeTest, MidpointWithoutSpliceSetCutsExactlyAtTheMidpoint) {
    // The cut falls at frame 104. The left "ting" at 104 is not before it and the right "ting" at
    // 103 is, so both copies go; with the set the left one would stay.
    const Tokens merged =
        merge({tok(the, 50), tok(sit, 100), tok(ting, 104)}, {tok(ting, 103), tok(on, 140)}, false);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{the, sit, on}));
}

TEST_F(ChunkProcessorMergeTest, SeamWindowsTakeTimingFromTheInnerWindow) {
    // The left window ends at frame 126 and the right one is decoded from frame 100. The distinct
    // durations 1 to 8 show which list a token's timing came from.
    const ChunkProcessor::SeamWindows seam{{0, 126}, {100, 300}};
    const Tokens left = {tok(the, 100, 0.9f, 1), tok(cat, 104, 0.9f, 2), tok(sat, 110, 0.9f, 3),
                         tok(on, 120, 0.9f, 4)};
    const Tokens right = {tok(the, 101, 0.8f, 5), tok(cat, 105, 0.8f, 6), tok(sat, 111, 0.8f, 7),
                          tok(on, 121, 0.8f, 8)};
    const Tokens merged = merge(left, right, true, seam);
    ASSERT_EQ(merged.size(), 4u);
    // Within the first frames of the right window the left timing stays; deeper in, the right one.
    EXPECT_EQ(merged[0].timestamp, 100);
    // The right "the" is 1 frame into its window, within the limit of 5, and the left one is 26
    // frames from its window's end.
    EXPECT_EQ(merged[0].duration, 1);
    // At 11 frames into the right window the limit is passed, so timestamp and duration change
    // together.
    EXPECT_EQ(merged[2].timestamp, 111);
    EXPECT_EQ(merged[2].duration, 7);
    EXPECT_EQ(merged[3].timestamp, 121);
}

TEST_F(ChunkProcessorMergeTest, TimestampsNeverDecreaseAfterMerging) {
    // 3 is raised to 5 and 6 to 7, while 7 already exceeds its predecessor and stays.
    const Tokens raised =
        ChunkProcessor::enforceMonotonicTimestamps({tok(the, 5), tok(cat, 3), tok(sat, 7), tok(on, 6)});
    EXPECT_EQ(raised, (Tokens{tok(the, 5), tok(cat, 5), tok(sat, 7), tok(on, 7)}));
    // A single token has no predecessor and comes back unchanged.
    EXPECT_EQ(ChunkProcessor::enforceMonotonicTimestamps({tok(the, 5)}), Tokens{tok(the, 5)});
}

}  // namespace
}  // namespace aurelon
