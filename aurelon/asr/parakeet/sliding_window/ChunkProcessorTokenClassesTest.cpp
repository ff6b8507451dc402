/*
 * Checks the vocabulary classes and the seam clean-up against small hand-made vocabularies, with
 * no model and no audio. The class functions are tested first on their own, and the cached lookup
 * is then compared with their results. The table-driven cases put their piece or name in the
 * failure message through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <memory>

#include <vector>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"

namespace aurelon {
namespace {

using Tokens = std::vector<DecodedToken>;

TEST(ChunkProcessorTokenClassesTest, PiecesThatAllowACut) {
    struct Case {
        const char* piece;
        bool safe;
    };
    // A bare marker counts as a word start. The inverted question mark covers punctuation outside
    // ASCII and "$" covers symbols; "n't" fails because one punctuation character among letters is
    // not enough.
    const Case cases[] = {{"\u2581the", true}, {" the", true}, {".", true},    {"\u2581", true},
                          {"\u2581.", true},   {"ing", false}, {"n't", false}, {"", false},
                          {"\u00bf", true},    {"$", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(ChunkProcessor::isSpliceSafePiece(c.piece), c.safe);
    }
}

TEST(ChunkProcessorTokenClassesTest, ClassesOfAVocabulary) {
    const AsrVocabulary vocabulary = {{1, "\u2581the"}, {2, "\u2581The"}, {3, "\u2581THE"}, {4, "ing"},
                                      {5, "."},         {6, "\u2581"},    {7, "\u2581US"},  {8, "\u2581Us"},
                                      {9, ""},          {10, "\u2581."}};
    // Only the continuation 4 and the empty piece 9 are left out.
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(vocabulary), (TokenIdSet{1, 2, 3, 5, 6, 7, 8, 10}));
    EXPECT_EQ(ChunkProcessor::punctuationTokenIds(vocabulary), (TokenIdSet{5, 6, 10}));
    // Ids 1, 2 and 3 have a lower-case spelling at id 1. Ids 7 and 8 have none, so the smaller id
    // is canonical. Ids 5 and 10 differ by the marker and form no family.
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds(vocabulary),
              (CaseVariantMap{{1, 1}, {2, 1}, {3, 1}, {7, 7}, {8, 7}}));

    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::punctuationTokenIds({}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({}), std::nullopt);
    // A vocabulary without a match gives an empty set here but nullopt for the case families,
    // which treat "no family" like "no vocabulary".
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "ing"}, {2, "ed"}}), TokenIdSet{});
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{1, "ing"}, {2, "ed"}}), std::nullopt);
}

TEST(ChunkProcessorTokenClassesTest, ClassesAreMadeOncePerVocabulary) {
    auto vocabulary = std::make_shared<const AsrVocabulary>(
        AsrVocabulary{{1, "\u2581the"}, {2, "\u2581The"}, {5, "."}, {4, "ing"}});
    const auto classes = ChunkProcessor::tokenClassesOf(vocabulary);
    EXPECT_EQ(classes->spliceSafe, ChunkProcessor::spliceSafeTokenIds(*vocabulary));
    EXPECT_EQ(classes->punctuation, ChunkProcessor::punctuationTokenIds(*vocabulary));
    EXPECT_EQ(classes->caseVariants, ChunkProcessor::caseVariantCanonicalIds(*vocabulary));
    // Compares pointers: the second call must return the kept object, not an equal one.
    EXPECT_EQ(ChunkProcessor::tokenClassesOf(vocabulary), classes);
    // Another vocabulary, even one that spells the same pieces, gets sets of its own.
    auto other = std::make_shared<const AsrVocabulary>(AsrVocabulary{{1, "ing"}, {2, "\u2581a"}});
    const auto otherClasses = ChunkProcessor::tokenClassesOf(other);
    EXPECT_NE(otherClasses, classes);
    EXPECT_EQ(otherClasses->spliceSafe, (TokenIdSet{2}));
    // The cache goes by shared ownership, so a copy with equal contents gets a separate object
    // whose sets are equal.
    auto copy = std::make_shared<const AsrVocabulary>(*vocabulary);
    EXPECT_NE(ChunkProcessor::tokenClassesOf(copy), classes);
    EXPECT_EQ(ChunkProcessor::tokenClassesOf(copy)->spliceSafe, classes->spliceSafe);
    // No vocabulary: no sets.
    const auto none = ChunkProcessor::tokenClassesOf(nullptr);
    EXPECT_EQ(none->spliceSafe, std::nullopt);
    EXPECT_EQ(none->caseVariants, std::nullopt);
    EXPECT_EQ(none->punctuation, std::nullopt);
}

TEST(ChunkProcessorTokenClassesTest, ComparableWordsIgnoreCaseAccentsMarkersAndPunctuation) {
    const AsrVocabulary vocabulary = {
        {1, "\u2581Caf\u00e9"}, {2, ","}, {3, "cafe"}, {4, "\u2581\uff21BC"}, {5, "abc"}};
    // Marker, accent, capital and comma all fall away, leaving "cafe" on both sides.
    EXPECT_EQ(ChunkProcessor::comparableWord({1, 2}, vocabulary),
              ChunkProcessor::comparableWord({3}, vocabulary));
    // U+FF21 is the full-width A: NFKC turns it into a plain A, and case folding then gives "abc".
    EXPECT_EQ(ChunkProcessor::comparableWord({4}, vocabulary),
              ChunkProcessor::comparableWord({5}, vocabulary));
    EXPECT_EQ(ChunkProcessor::comparableWord({3}, vocabulary), "cafe");
    EXPECT_EQ(ChunkProcessor::comparableWord({7}, vocabulary), "#7");
}

TEST(ChunkProcessorTokenClassesTest, SeamWordDuplicatesInAnotherCaseCollapse) {
    enum : int { the = 1, The = 2, THE = 3, stop = 4, theStop = 5, Apple = 6, apple = 7, APPLE = 8, ing = 9 };
    const AsrVocabulary vocabulary = {{the, "\u2581the"},
                                      {The, "\u2581The"},
                                      {THE, "\u2581THE"},
                                      {stop, "."},
                                      {theStop, "\u2581the."},
                                      {Apple, "\u2581Apple"},
                                      {apple, "\u2581apple"},
                                      {APPLE, "\u2581APPLE"},
                                      {ing, "ing"}};
    // The collapse reads only the tokens, the vocabulary and the overlap length, so a source
    // without samples is enough.
    ArrayAudioSampleSource source({});
    const ChunkProcessor processor(source, 0);
    auto t = [](std::int64_t id, std::int64_t frame) { return DecodedToken{id, frame, 0.9f, 1}; };
    struct Case {
        const char* name;
        Tokens input;
        Tokens expected;
    };
    // Gaps of 10 frames must collapse and one of 26 must not, so the processor's default overlap
    // has to round to between 10 and 25 frames. In the last case "ing" at 11 leaves with "The",
    // because words are dropped as whole token ranges.
    const Case cases[] = {
        {"later capitalised word goes", {t(the, 10), t(The, 20)}, {t(the, 10)}},
        {"earlier capitalised word goes", {t(The, 10), t(the, 20)}, {t(the, 20)}},
        {"sentence end keeps both",
         {t(the, 10), t(stop, 11), t(The, 20)},
         {t(the, 10), t(stop, 11), t(The, 20)}},
        {"full stop inside the piece", {t(theStop, 10), t(The, 20)}, {t(theStop, 10), t(The, 20)}},
        {"identical forms stay", {t(the, 10), t(the, 20)}, {t(the, 10), t(the, 20)}},
        {"two capitalised forms keep the first", {t(The, 10), t(THE, 20)}, {t(The, 10)}},
        {"further apart than the overlap", {t(the, 10), t(The, 36)}, {t(the, 10), t(The, 36)}},
        {"a run collapses to one", {t(Apple, 10), t(apple, 15), t(APPLE, 20)}, {t(apple, 15)}},
        {"continuations go with their word",
         {t(The, 10), t(ing, 11), t(the, 20), t(ing, 21)},
         {t(the, 20), t(ing, 21)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processor.collapseSeamWordDuplicates(c.input, vocabulary), c.expected);
    }
    // Without a vocabulary no piece can be read, so the tokens come back unchanged.
    EXPECT_EQ(processor.collapseSeamWordDuplicates({t(the, 10), t(The, 20)}, {}),
              (Tokens{t(the, 10), t(The, 20)}));
}

}  // namespace
}  // namespace aurelon
