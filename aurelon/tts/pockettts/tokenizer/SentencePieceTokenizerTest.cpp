/*
 * Checks the tokenizer on small models whose ids follow from the order in which pieces are added,
 * so expected ids can be counted off by hand. Most tests encode short texts and compare the ids;
 * others look at the tables the constructor builds. The scores are chosen to make one segmentation
 * win, or to force a tie where the order of the search decides. The last test uses a larger
 * synthetic model and looks its ids up by piece text.
 */
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"

#include <gtest/gtest.h>

#include <limits>

#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"
#include "testing/pockettts/SentencePieceModelFile.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
using Ids = std::vector<int>;

// ids: 0 <unk>, 1 <s>, 2 </s>, 3 ▁, 4 ▁hello, 5 ▁world, 6 h, 7 e, 8 l, 9 o, 10 w, 11 r, 12 d, 13 é,
// 14 ▁<s> (control: never matched).
tp::SentencePieceModelFile wordsModel() {
    // Whole words are scored to beat their spelling: ▁hello is -1, while ▁ h e l l o adds up to -2
    // - 5 * 5 = -27.
    tp::SentencePieceModelFile file;
    file.add("<unk>", 0, tp::piece_type::unknown)
        .add("<s>", 0, tp::piece_type::control)
        .add("</s>", 0, tp::piece_type::control)
        .add("▁", -2)
        .add("▁hello", -1)
        .add("▁world", -1)
        .add("h", -5)
        .add("e", -5)
        .add("l", -5)
        .add("o", -5)
        .add("w", -5)
        .add("r", -5)
        .add("d", -5)
        .add("é", -3)
        .add("▁<s>", 0, tp::piece_type::control);
    return file;
}

TEST(SentencePieceTokenizerTest, EncodesSpacesAsBoundariesAndUncoveredRunsAsOneUnknown) {
    // The model bytes are a temporary that is gone after this line, so the tokenizer must not keep
    // a view into them.
    const SentencePieceTokenizer tokenizer(wordsModel().bytes());
    struct Case {
        const char* name;
        std::string text;
        Ids ids;
    };
    // A tab leaves the next word without a mark, so "world" cannot use ▁world and is spelled 10 9
    // 11 8 12. Behind the leading mark "<s>" would be id 14 if control pieces were in the trie;
    // its three characters are uncovered instead and share one unknown id.
    const Case cases[] = {
        {"empty", "", {}},
        {"one space", " ", {3, 3}},
        {"words", "hello world", {4, 5}},
        {"two spaces stay two marks", "hello  world", {4, 3, 5}},
        {"a tab is no boundary", "hello\tworld", {4, 0, 10, 9, 11, 8, 12}},
        {"a newline is no boundary", "hello\nhello", {4, 0, 6, 7, 8, 8, 9}},
        {"three uncovered in a row", "\t\t\t", {3, 0}},
        {"uncovered, covered, uncovered", "\th\t", {3, 0, 6, 0}},
        {"control pieces are never matched", "<s>", {3, 0}},
        {"decomposed text finds a composed piece", "e\xCC\x81", {3, 13}},
        {"composed letter", "é", {3, 13}},
        {"invalid byte as U+FFFD, uncovered", "h\xFFo", {3, 6, 0, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
    // viterbiDecode takes the prepared text as it is.
    EXPECT_EQ(tokenizer.viterbiDecode("hello"), (Ids{6, 7, 8, 8, 9}));
    // No further mark is put in front, or the result would start with id 3.
    EXPECT_EQ(tokenizer.viterbiDecode("▁hello▁world"), (Ids{4, 5}));
    EXPECT_EQ(tokenizer.viterbiDecode(""), Ids{});
}

TEST(SentencePieceTokenizerTest, PiecesScoredMinusInfinityOrNaNAreNeverMatched) {
    // Such a piece left the cell after it unreached, and the text before it came out as <unk> alone.
    struct Case {
        const char* name;
        float score;
        Ids ids;
    };
    const Case cases[] = {
        {"a usable score", -3.0f, {1, 2, 3, 2}},
        {"minus infinity", -std::numeric_limits<float>::infinity(), {1, 2, 0, 2}},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), {1, 2, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tp::SentencePieceModelFile file;
        file.add("<unk>", 0, tp::piece_type::unknown).add("▁", -2).add("b", -1).add("a", c.score);
        // With the usable score, ▁ b a b gives 1 2 3 2. Otherwise "a" is not in the trie, and the
        // unknown step at -2 - 10 = -12 replaces it alone, leaving the ids on both sides.
        EXPECT_EQ(SentencePieceTokenizer(file.bytes()).encode("bab"), c.ids);
    }
}

TEST(SentencePieceTokenizerTest, BuildsItsTablesFromThePieceTypes) {
    tp::SentencePieceModelFile file = wordsModel();
    // wordsModel ends at id 14, so these pieces are 15 to 19 and the decomposed one below is 20.
    file.add("abcde", -100, tp::piece_type::userDefined)
        .add("<unk>", -7, tp::piece_type::unknown)  // a second unknown piece is ignored
        .add("ü", -50, 0)                           // type 0 reads as normal
        .add("x", -1, 9)                            // and so does 9
        .add("▁hello", -0.5f);                      // a later duplicate replaces the id
    file.add("e\xCC\x81\xCC\x81", -4);              // 3 scalars as stored
    const SentencePieceTokenizer tokenizer(file.bytes());
    EXPECT_EQ(tokenizer.unknownId(), 0);
    // 0.1 * (5 - 1), in place of the -100 it was added with.
    EXPECT_FLOAT_EQ(tokenizer.scores()[15], 0.4f);
    EXPECT_EQ(tokenizer.scores().size(), 21u);
    // Being ignored as the unknown piece does not cost it its slot or its score.
    EXPECT_EQ(tokenizer.scores()[16], -7.0f);
    EXPECT_EQ(tokenizer.pieceToId().at("ü"), 17);
    EXPECT_EQ(tokenizer.pieceToId().at("x"), 18);
    EXPECT_EQ(tokenizer.pieceToId().at("▁hello"), 19);
    EXPECT_EQ(tokenizer.pieceToId().count("<unk>"), 0u);
    EXPECT_EQ(tokenizer.pieceToId().count("<s>"), 0u);
    EXPECT_EQ(tokenizer.maxPieceLength(), 6);           // ▁hello, ▁world
    // The -100 of "abcde" would be lower, but user-defined pieces do not count.
    EXPECT_FLOAT_EQ(tokenizer.unknownScore(), -60.0f);  // lowest normal (ü) - 10
    EXPECT_TRUE(tokenizer.byteToId().empty());
    // The space becomes the mark of ▁hello, which now yields the later id 19 and no longer 4.
    EXPECT_EQ(tokenizer.encode("abcde hello"), (Ids{3, 15, 19}));
    EXPECT_EQ(tokenizer.encode("xü"), (Ids{3, 18, 17}));
}

TEST(SentencePieceTokenizerTest, TiesKeepTheLongestLastPiece) {
    tp::SentencePieceModelFile file;
    // "▁ab" scores -3 as ▁|a|b, ▁|ab and ▁a|b alike.
    file.add("▁", -1).add("a", -1).add("b", -1).add("ab", -2).add("▁a", -2);
    const SentencePieceTokenizer tokenizer(file.bytes());
    // ▁|ab reaches the last cell first, from position 1, with -1 - 2 = -3. The candidate ending in
    // "b" comes from position 2 with the same -3, and an equal score does not replace it.
    EXPECT_EQ(tokenizer.encode("ab"), (Ids{0, 3}));
    // A better score still wins over length.
    file.add("b", -0.5f);
    // The second "b" is id 5 and takes over from id 2. ▁a|b now scores -2 - 0.5 = -2.5 and beats
    // -3.
    EXPECT_EQ(SentencePieceTokenizer(file.bytes()).encode("ab"), (Ids{4, 5}));
}

TEST(SentencePieceTokenizerTest, ByteFallbackCoversUncoveredCharactersOnlyWhenSwitchedOn) {
    tp::SentencePieceModelFile file;
    file.add("<unk>", 0, tp::piece_type::unknown)
        .add("▁", -1)
        .add("a", -2)
        .addBytePieces();  // <0x00> is id 3
    // Neither text names a byte: one has no hex digits, the other only one. They take up ids, but
    // the table below must still have exactly 256 entries.
    file.add("<0xzz>", 0, tp::piece_type::byte).add("<0x4>", 0, tp::piece_type::byte);
    // Three pieces come before the byte pieces, so byte 0xC3 has id 3 + 195 = 198.
    const auto byteId = [](int value) { return 3 + value; };

    file.byteFallback = 1;
    const SentencePieceTokenizer on(file.bytes());
    EXPECT_EQ(on.byteToId().size(), 256u);
    EXPECT_EQ(on.encode("é"), (Ids{1, byteId(0xC3), byteId(0xA9)}));
    EXPECT_EQ(on.encode("a😀a"), (Ids{1, 2, byteId(0xF0), byteId(0x9F), byteId(0x98), byteId(0x80), 2}));
    // Byte ids are not merged the way unknown ids are: two tabs give two.
    EXPECT_EQ(on.encode("\t\t"), (Ids{1, byteId(0x09), byteId(0x09)}));

    file.byteFallback = 0;
    const SentencePieceTokenizer off(file.bytes());
    EXPECT_TRUE(off.byteToId().empty());
    // The four bytes of the emoji are one scalar, so one unknown step covers it.
    EXPECT_EQ(off.encode("a😀"), (Ids{1, 2, 0}));

    // Without a piece for every byte of the character, the unknown piece stands in.
    tp::SentencePieceModelFile partial;
    partial.add("<unk>", 0, tp::piece_type::unknown).add("▁", -1).add("<0xC3>", 0, tp::piece_type::byte);
    partial.byteFallback = 1;
    // C3 has a piece but A9 has none, and the C3 piece must not appear on its own.
    EXPECT_EQ(SentencePieceTokenizer(partial.bytes()).encode("é"), (Ids{1, 0}));
}

TEST(SentencePieceTokenizerTest, ModelsWithoutUnknownPieceDropUncoveredText) {
    tp::SentencePieceModelFile file;
    file.add("▁", -1).add("a", -1);
    // The tab and "b" are uncovered and leave no trace, while the pieces around them keep their
    // ids.
    EXPECT_EQ(SentencePieceTokenizer(file.bytes()).encode("a\tb a"), (Ids{0, 1, 0, 1}));
    const SentencePieceTokenizer empty(std::string_view{});
    // The search still runs, on unknown steps alone, and without an unknown id it has nothing to
    // put out.
    EXPECT_EQ(empty.encode("anything at all"), Ids{});
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_EQ(empty.unknownScore(), -10.0f);
    EXPECT_EQ(SentencePieceTokenizer().encode("x"), Ids{});
}

TEST(SentencePieceTokenizerTest, ReadFailuresPassThrough) {
    const std::string bytes = wordsModel().bytes();
    // The constructor catches nothing, so the ParseError thrown by parseModel has to arrive here
    // as it is.
    EXPECT_THROW(SentencePieceTokenizer(std::string_view(bytes).substr(0, bytes.size() - 3)),
                 SentencePieceProto::ParseError);
}

TEST(SentencePieceTokenizerTest, ThePackSizedModelEncodesWordsWhole) {
    const SentencePieceTokenizer tokenizer(tp::syntheticPackTokenizer().bytes());
    EXPECT_EQ(tokenizer.scores().size(), 4001u);
    // Looking ids up by text keeps the test independent of the order of pieces in the model; at
    // throws if a piece is missing.
    const auto& ids = tokenizer.pieceToId();
    EXPECT_EQ(tokenizer.encode("The people of the world."),
              (Ids{ids.at("▁The"), ids.at("▁people"), ids.at("▁of"), ids.at("▁the"), ids.at("▁world"),
                   ids.at(".")}));
    // The highest scalar of this text is U+00E0, so it skips the normaliser, while the piece ▁à
    // went through it because of its mark. Both routes must end in the same scalars.
    EXPECT_EQ(tokenizer.encode("Bonjour à la maison"),
              (Ids{ids.at("▁Bonjour"), ids.at("▁à"), ids.at("▁la"), ids.at("▁maison")}));
}

}  // namespace
}  // namespace aurelon
