/*
 * Pins down how pauses are found, timed, silenced and used as cut points. The tests follow the
 * order in which the data is used: spans() turns a phoneme string into token and scalar ranges
 * with a target length, apply() stretches or shrinks the durations and reports frame ranges, and
 * silence() rewrites the F0 and N curves over such ranges. split() works on the same spans but
 * reads their scalar ranges, to divide a string in two. The cases are tables of literal input and
 * expected output, each run under its own trace.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAnePauses.h"

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "testing/kokoro/KokoroFiles.h"

namespace aurelon {

// Makes a failed comparison print the span's fields. It has to sit in aurelon itself, since
// GoogleTest finds it through the namespace of the argument's type and would not see it inside the
// unnamed namespace below.
void PrintTo(const KokoroAnePauses::Span& span, std::ostream* out) {
    *out << "{tokens " << span.tokens << ", frames " << span.frames << ", scalars " << span.scalars << "}";
}

namespace {

namespace tk = testing::kokoro;
using Span = KokoroAnePauses::Span;
using Spans = std::vector<Span>;
using Sources = KokoroAnePunctuationSources;

// Builds the vocabulary from the shared test entries. Assignment by symbol means that a symbol
// listed twice keeps the id of its later entry.
KokoroAneVocab testVocab() {
    KokoroAneVocab::Map map;
    for (const auto& entry : tk::vocabEntries()) map[entry.symbol] = entry.id;
    return KokoroAneVocab(map);
}

TEST(KokoroAnePausesTest, RunsOfPauseMarksBecomeSpansOverTheirTokens) {
    const KokoroAneVocab vocab = testVocab();
    const KokoroAnePauseTable table{{",", 16}, {".", 24}};
    struct Case {
        std::string phonemes;
        Spans spans;
    };
    // Token positions start at 1 for the first scalar that has an id. In "a, b" the letter is
    // token 1, the comma 2 and the space 3, giving tokens {2, 4} but scalars {1, 3}. The two
    // ranges drift further apart when a scalar has no id: in "a:, b" the comma is still token 2
    // but scalar 2. The joined run ", ." takes 24, the larger of its marks' 16 and 24.
    const Case cases[] = {
        {"a, b", {{{2, 4}, 16, {1, 3}}}},                       // the comma and the space after it
        {", .", {{{1, 4}, 24, {0, 3}}}},                        // marks apart only by a space: one run
        {",a.", {{{1, 2}, 16, {0, 1}}, {{3, 4}, 24, {2, 3}}}},  // a letter between: two runs
        {"a:, b", {{{2, 4}, 16, {2, 4}}}},                      // ':' has no id: no token, no scalar of a run
        {"a,\u3000b", {{{2, 3}, 16, {1, 2}}}},                  // nor does a space without an id extend one
        {"b.", {{{2, 3}, 24, {1, 2}}}},                         // a run open at the end is kept
        {"  a", {}},                                            // spaces alone open nothing
        {"a;b", {}},                                            // ';' has an id but no pause length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phonemes);
        EXPECT_EQ(KokoroAnePauses::spans(c.phonemes, vocab, std::nullopt, table), c.spans);
    }
    // With an empty table no mark has a length, so the string yields no spans however many marks
    // it holds.
    EXPECT_TRUE(KokoroAnePauses::spans("a, b. c!", vocab, std::nullopt, {}).empty());
}

// Once sources are supplied, a scalar counts as a pause mark only if its offset is a key. That is
// why the first case, tracked but empty, finds nothing although the comma is in the table. The
// length is looked up by the source character first and by the scalar itself second: U+3001 gives
// 30 over the comma's 16, while "x" has no entry and falls back to 16. The space after the mark
// joins the run without a source of its own.
TEST(KokoroAnePausesTest, SourcesDecideWhichScalarsArePauses) {
    const KokoroAneVocab vocab = testVocab();
    const KokoroAnePauseTable table{{",", 16}, {"\u3001", 30}, {"!", 40}};
    struct Case {
        std::string name;
        Sources sources;
        Spans spans;
    };
    const Case cases[] = {
        {"no entry for the comma", {}, {}},
        {"the source's own length first", {{1, "\u3001"}}, {{{2, 4}, 30, {1, 3}}}},
        {"else the scalar's", {{1, "x"}}, {{{2, 4}, 16, {1, 3}}}},
        {"a source on a letter", {{0, "!"}}, {{{1, 2}, 40, {0, 1}}}},  // the comma, unsourced, ends it
        {"keys outside the string", {{-1, ","}, {99, ","}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KokoroAnePauses::spans("a, b", vocab, c.sources, table), c.spans);
    }
}

// The difference goes to the span's first token and the others keep their frames where possible: 3
// + 2 frames with a target of 12 become 10 + 2. A target below the token count gives one frame per
// token, so a target of 1 over two tokens yields 2 frames. Spans that are empty or reach past the
// durations change nothing.
TEST(KokoroAnePausesTest, ApplyMakesEachSpanLastItsTargetAndReturnsWhatToSilence) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> durations;
        Spans spans;
        std::vector<std::int32_t> adjusted;
        std::vector<HalfOpenRange> silenced;
    };
    // Silenced ranges count frames after the adjustment and leave one frame at either end of a
    // lengthened span. In "two spans" the first covers frames 1 to 7 and silences {2, 6}; the
    // second starts at 1 + 6 + 1 + 1 = 9, ends at 17 and silences {10, 16}. A span grown to 2
    // frames has nothing left between its edges.
    const Case cases[] = {
        {"lengthened", {1, 3, 2, 1}, {{{1, 3}, 12, {}}}, {1, 10, 2, 1}, {{2, 12}}},
        {"shortened", {1, 3, 2, 1}, {{{1, 3}, 3, {}}}, {1, 1, 2, 1}, {}},
        {"at least one frame per token", {1, 3, 2, 1}, {{{1, 3}, 1, {}}}, {1, 1, 1, 1}, {}},
        {"already right", {1, 3, 2, 1}, {{{1, 3}, 5, {}}}, {1, 3, 2, 1}, {}},
        {"past the durations", {1, 3, 2, 1}, {{{3, 5}, 40, {}}}, {1, 3, 2, 1}, {}},
        {"empty tokens", {1, 3, 2, 1}, {{{2, 2}, 40, {}}}, {1, 3, 2, 1}, {}},
        {"two spans",
         {1, 2, 1, 1, 2, 1},
         {{{1, 2}, 6, {}}, {{4, 6}, 8, {}}},
         {1, 6, 1, 1, 7, 1},
         {{2, 6}, {10, 16}}},
        {"a lengthened span of one frame silences nothing", {1, 1, 1}, {{{1, 2}, 2, {}}}, {1, 2, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // apply() edits the durations in place, so it gets a copy of the constant case.
        auto durations = c.durations;
        EXPECT_EQ(KokoroAnePauses::apply(c.spans, durations), c.silenced);
        EXPECT_EQ(durations, c.adjusted);
    }
}

TEST(KokoroAnePausesTest, SilenceHoldsTheMedianLevelOfTheFramingFrames) {
    // Durations 2, 3, 1 at two curve values per frame: the framing frames hold N values 0 to 3 and 10
    // to 11.
    const std::vector<std::int32_t> durations{2, 3, 1};
    // N is 9 inside the pause token, far from the outer values, so a level that took in any of
    // that token's own frames would show. Frames {2, 4} are curve values 4 to 7; values 8 and 9
    // belong to the same token but lie outside the range and stay as they are.
    std::vector<float> f0(12, 5.0f);
    std::vector<float> n{0.4f, 0.1f, 0.3f, 0.2f, 9, 9, 9, 9, 9, 9, 0.6f, 0.5f};
    KokoroAnePauses::silence(f0, n, std::vector<HalfOpenRange>{{2, 4}}, durations);
    // Sorted 0.1 ... 0.6: the upper of the two middle values.
    EXPECT_EQ(f0, (std::vector<float>{5, 5, 5, 5, 0, 0, 0, 0, 5, 5, 5, 5}));
    EXPECT_EQ(n, (std::vector<float>{0.4f, 0.1f, 0.3f, 0.2f, 0.4f, 0.4f, 0.4f, 0.4f, 9, 9, 0.6f, 0.5f}));

    // Framing tokens of no frames leave no sample: the level is 0.
    std::vector<float> f0b(10, 5.0f), nb(10, 7.0f);
    // Five frames over 10 values again make two per frame. The range {4, 9} runs past the last
    // frame and is clipped to it, touching values 8 and 9 only.
    KokoroAnePauses::silence(f0b, nb, std::vector<HalfOpenRange>{{1, 3}, {4, 9}},
                             std::vector<std::int32_t>{0, 5, 0});
    EXPECT_EQ(nb, (std::vector<float>{7, 7, 0, 0, 0, 0, 7, 7, 0, 0}));
    EXPECT_EQ(f0b, (std::vector<float>{5, 5, 0, 0, 0, 0, 5, 5, 0, 0}));
}

// Both curves must have the same nonzero length, a multiple of a nonzero frame total. 10 and 15
// each divide by 5 frames but differ from one another, so they are refused too.
TEST(KokoroAnePausesTest, SilenceRefusesCurvesThatDoNotFitTheDurations) {
    struct Case {
        std::vector<std::int32_t> durations;
        std::size_t f0, n;
        std::string message;
    };
    const Case cases[] = {
        {std::vector<std::int32_t>(10, 1), 19, 19,
         "expected F0/N at a multiple of 10 frames, got F0 19, N 19"},
        {{2, 3}, 10, 15, "expected F0/N at a multiple of 5 frames, got F0 10, N 15"},
        {{2, 3}, 0, 0, "expected F0/N at a multiple of 5 frames, got F0 0, N 0"},
        {{}, 4, 4, "expected F0/N at a multiple of 0 frames, got F0 4, N 4"},
        {{0, 0}, 4, 4, "expected F0/N at a multiple of 0 frames, got F0 4, N 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<float> f0(c.f0, 1.0f), n(c.n, 2.0f);
        try {
            KokoroAnePauses::silence(f0, n, std::vector<HalfOpenRange>{{0, 1}}, c.durations);
            // Reached only if silence() returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::unexpectedOutputShape);
            EXPECT_EQ(std::string(error.what()),
                      "KokoroAne stage 'prosody' returned unexpected shape (" + c.message + ").");
        }
        // The check comes before any write: a refused call leaves both curves as they were.
        EXPECT_EQ(f0, std::vector<float>(c.f0, 1.0f));
        EXPECT_EQ(n, std::vector<float>(c.n, 2.0f));
    }
}

TEST(KokoroAnePausesTest, SplitCutsAtThePauseNearestTheMiddle) {
    const std::string phonemes = "abcdef ghijklm nopqr";  // 20 scalars
    // The span ends, 6 and 14, lie equally far from the middle at 10, and the earlier one wins.
    // Moving the second end to 11 makes it the nearer, at distance 1 against 4.
    const Spans spans{{{6, 8}, 16, {5, 6}}, {{14, 16}, 16, {13, 14}}};
    const auto pieces = KokoroAnePauses::split(phonemes, spans, std::nullopt);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->first, (KokoroAnePhonemeChunk{"abcdef", std::nullopt}));
    EXPECT_EQ(pieces->second, (KokoroAnePhonemeChunk{" ghijklm nopqr", std::nullopt}));

    const Spans nearer{{{6, 8}, 16, {5, 6}}, {{14, 16}, 16, {10, 11}}};
    EXPECT_EQ(KokoroAnePauses::split(phonemes, nearer, std::nullopt)->first.phonemes, "abcdef ghij");

    EXPECT_EQ(KokoroAnePauses::split(phonemes, {}, std::nullopt), std::nullopt);
    // Ends at the string's edges are no cut points.
    const Spans edges{{{1, 2}, 16, {0, 0}}, {{20, 21}, 16, {19, 20}}};
    EXPECT_EQ(KokoroAnePauses::split(phonemes, edges, std::nullopt), std::nullopt);
}

TEST(KokoroAnePausesTest, SplitPiecesCarryTheirOwnSources) {
    const KokoroAneVocab vocab = testVocab();
    // Offsets count Unicode scalars, not bytes. The cut at scalar 6 is byte 8 here, because the
    // stress mark and the vowel before it take two bytes each in UTF-8.
    const std::string phonemes = "\u02C8b\u00E6d, k\u00E6t. s\u0259n";
    const Sources sources{{4, ","}, {9, "."}, {40, "!"}};
    const Spans spans = KokoroAnePauses::spans(phonemes, vocab, sources, {{",", 16}, {".", 16}});
    ASSERT_EQ(spans, (Spans{{{5, 7}, 16, {4, 6}}, {{10, 12}, 16, {9, 11}}}));

    // Span ends at 6 and 11 of 14 scalars: 6 is nearer the middle. The second piece starts at the
    // next word; the source keyed past the string goes nowhere.
    const auto pieces = KokoroAnePauses::split(phonemes, spans, sources);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->first, (KokoroAnePhonemeChunk{"\u02C8b\u00E6d, ", Sources{{4, ","}}}));
    // Keys are rebased to the piece that holds them: the full stop at 9 becomes 9 - 6 = 3.
    EXPECT_EQ(pieces->second, (KokoroAnePhonemeChunk{"k\u00E6t. s\u0259n", Sources{{3, "."}}}));

    // A piece without sources inside carries an empty table, not none.
    const auto late = KokoroAnePauses::split(phonemes, Spans{spans.back()}, sources);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->first,
              (KokoroAnePhonemeChunk{"\u02C8b\u00E6d, k\u00E6t. ", Sources{{4, ","}, {9, "."}}}));
    EXPECT_EQ(late->second, (KokoroAnePhonemeChunk{"s\u0259n", Sources{}}));

    // Cutting a string without tracked sources must not invent an empty table, as that would mean
    // that no scalar may be a pause.
    const auto untracked = KokoroAnePauses::split(phonemes, spans, std::nullopt);
    ASSERT_TRUE(untracked);
    EXPECT_EQ(untracked->first.sources, std::nullopt);
    EXPECT_EQ(untracked->second.sources, std::nullopt);
}

}  // namespace
}  // namespace aurelon
