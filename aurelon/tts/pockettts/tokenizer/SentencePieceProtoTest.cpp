/*
 * Checks parseModel on model files assembled in memory: readable ones by the pieces and switch
 * they yield, damaged ones by the kind of ParseError they raise. A SentencePieceModelFile writes
 * the regular records, and its trailing string adds raw fields after them. The single key, varint
 * and field builders make input with repeated, foreign or broken fields.
 */
#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"

#include <gtest/gtest.h>

#include "testing/pockettts/SentencePieceModelFile.h"

namespace aurelon {
namespace {

namespace tp = testing::pockettts;
using SentencePieceProto::ParseError;
using SentencePieceProto::PieceType;

// Another exception type is not caught here and fails the test by itself. When nothing is thrown,
// ADD_FAILURE has already failed the test, so it does not matter that the kind returned may equal
// the expected one.
ParseError::Kind failureOf(const std::string& bytes) {
    try {
        SentencePieceProto::parseModel(bytes);
    } catch (const ParseError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the model was read";
    return ParseError::Kind::invalidData;
}

TEST(SentencePieceProtoTest, ReadsPiecesInOrderWithTheirDefaults) {
    tp::SentencePieceModelFile file;
    file.add("<unk>", 0, tp::piece_type::unknown).add("▁hi", -1.5f).add("<0x41>", -2, tp::piece_type::byte);
    // Without a score or type of its own, this piece must come back with the defaults, 0 and
    // normal.
    file.pieces.push_back({"bare", std::nullopt, std::nullopt});
    // An empty text still takes a place in the list, because places are token ids.
    file.pieces.push_back({"", -3.0f, std::nullopt});
    file.byteFallback = 1;
    const auto model = SentencePieceProto::parseModel(file.bytes());
    const std::vector<SentencePieceProto::Piece> expected{{"<unk>", 0, PieceType::unknown},
                                                          {"▁hi", -1.5f, PieceType::normal},
                                                          {"<0x41>", -2, PieceType::byte},
                                                          {"bare", 0, PieceType::normal},
                                                          {"", -3.0f, PieceType::normal}};
    EXPECT_EQ(model.pieces, expected);
    EXPECT_TRUE(model.byteFallback);
}

TEST(SentencePieceProtoTest, TypesOutsideTheFormatAreNormalAndLastFieldsWin) {
    tp::SentencePieceModelFile file;
    // 0 lies below the range, 9 above it, and ~0 is the largest varint, ten groups long. Only 4 is
    // within 1 to 6 and keeps its meaning.
    file.add("zero", 1, 0).add("nine", 1, 9).add("huge", 1, ~std::uint64_t{0}).add("user", 1, 4);
    // A record that names its text, score and type twice keeps the last of each.
    file.trailing = tp::protoBytesField(1, tp::protoBytesField(1, "first") + tp::protoFloatField(2, 1) +
                                               tp::protoVarintField(3, 2) + tp::protoBytesField(1, "second") +
                                               tp::protoFloatField(2, 2) + tp::protoVarintField(3, 3));
    // Two trainer specs: the second, without the switch, wins.
    file.trailing += tp::protoBytesField(2, tp::protoVarintField(35, 1)) + tp::protoBytesField(2, "");
    const auto model = SentencePieceProto::parseModel(file.bytes());
    // Four added pieces and the one record in trailing. It has to be an ASSERT, as the lines below
    // index up to 4 and would read past the end of a shorter vector.
    ASSERT_EQ(model.pieces.size(), 5u);
    EXPECT_EQ(model.pieces[0].type, PieceType::normal);
    EXPECT_EQ(model.pieces[1].type, PieceType::normal);
    EXPECT_EQ(model.pieces[2].type, PieceType::normal);
    EXPECT_EQ(model.pieces[3].type, PieceType::userDefined);
    EXPECT_EQ(model.pieces[4], (SentencePieceProto::Piece{"second", 2, PieceType::control}));
    EXPECT_FALSE(model.byteFallback);
}

TEST(SentencePieceProtoTest, SkipsFieldsItDoesNotReadByWireType) {
    // One field of each wire type that can be skipped: 0 with a two-byte varint, 1 with eight
    // bytes, 2 with its own length, 5 with four bytes. A skip of the wrong width would take the
    // next key from inside a value.
    const std::string unknownFields = tp::protoVarintField(9, 300) + tp::protoKey(10, 1) + "12345678" +
                                      tp::protoBytesField(11, "skipped") + tp::protoKey(12, 5) + "1234";
    tp::SentencePieceModelFile file;
    // The same fields go to the top level, around a piece's text and into the trainer spec,
    // because each of the three has its own reading loop.
    file.trailing = unknownFields +
                    tp::protoBytesField(1, unknownFields + tp::protoBytesField(1, "a") + unknownFields) +
                    tp::protoBytesField(2, unknownFields + tp::protoVarintField(35, 7)) +
                    // A known field number with an unexpected wire type is skipped too.
                    tp::protoVarintField(1, 5) + tp::protoBytesField(3, "normalizer spec");
    const auto model = SentencePieceProto::parseModel(file.bytes());
    // Field 1 also appears as a varint in the file; it must not count as a second piece.
    ASSERT_EQ(model.pieces.size(), 1u);
    EXPECT_EQ(model.pieces[0].piece, "a");
    // The switch was written as 7: a value other than 0 turns it on.
    EXPECT_TRUE(model.byteFallback);
    // With no bytes the loop is never entered and the default model comes back.
    EXPECT_TRUE(SentencePieceProto::parseModel("").pieces.empty());
}

TEST(SentencePieceProtoTest, DamagedFilesFailWithTheirCase) {
    tp::SentencePieceModelFile good;
    good.add("<unk>", 0, tp::piece_type::unknown).add("▁hello", -1).add("▁world", -2);
    good.byteFallback = 1;
    const std::string bytes = good.bytes();
    // The first ten bytes all say that more follow, so varint gives up after the tenth and never
    // looks at the eleventh.
    const std::string elevenGroups = std::string(10, '\x80') + '\x01';
    struct Case {
        const char* name;
        std::string bytes;
        ParseError::Kind kind;
    };
    // Some cases depend on exact bytes. 0x88 has its high bit set and nothing after it. In "length
    // past the record" the text claims 5 bytes and has 2; the "xyz" behind the record would supply
    // the other 3 if lengths were checked against the whole file. In "a\xC3(" the C3 opens a
    // two-byte sequence that "(" cannot continue, and ED A0 80 would decode to U+D800.
    const Case cases[] = {
        {"cut inside a piece record", bytes.substr(0, 12), ParseError::Kind::unexpectedEnd},
        {"cut inside a key", bytes + "\x88", ParseError::Kind::unexpectedEnd},
        {"group start at the top", bytes + tp::protoKey(5, 3), ParseError::Kind::invalidData},
        {"group end in a piece", tp::protoBytesField(1, tp::protoKey(4, 4)), ParseError::Kind::invalidData},
        {"wire type 6 in the trainer spec", tp::protoBytesField(2, tp::protoKey(1, 6)),
         ParseError::Kind::invalidData},
        {"wire type 7", tp::protoKey(1, 7), ParseError::Kind::invalidData},
        {"eleven-group key", elevenGroups, ParseError::Kind::invalidData},
        {"eleven-group value", tp::protoKey(9, 0) + elevenGroups, ParseError::Kind::invalidData},
        {"length 2^64 - 1", tp::protoKey(1, 2) + tp::protoVarint(~std::uint64_t{0}) + "ab",
         ParseError::Kind::unexpectedEnd},
        {"length 2^63", tp::protoKey(11, 2) + tp::protoVarint(std::uint64_t{1} << 63),
         ParseError::Kind::unexpectedEnd},
        {"length past the record",
         tp::protoBytesField(1, tp::protoKey(1, 2) + tp::protoVarint(5) + "ab") + "xyz",
         ParseError::Kind::unexpectedEnd},
        {"score cut short", tp::protoBytesField(1, tp::protoKey(2, 5) + "ab"),
         ParseError::Kind::unexpectedEnd},
        {"fixed64 cut short", tp::protoKey(3, 1) + "1234567", ParseError::Kind::unexpectedEnd},
        {"piece not UTF-8", tp::protoBytesField(1, tp::protoBytesField(1, "a\xC3(")),
         ParseError::Kind::invalidUtf8},
        {"piece with a surrogate", tp::protoBytesField(1, tp::protoBytesField(1, "\xED\xA0\x80")),
         ParseError::Kind::invalidUtf8},
    };
    for (const Case& c : cases) {
        // Puts the case name into a failure message, which would otherwise give the same source
        // line for all cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.bytes), c.kind);
    }
    // Ten groups are a valid varint; the tenth group's lowest bit is bit 63.
    EXPECT_NO_THROW(SentencePieceProto::parseModel(tp::protoKey(9, 0) + std::string(9, '\xFF') + '\x01'));
}

}  // namespace
}  // namespace aurelon
