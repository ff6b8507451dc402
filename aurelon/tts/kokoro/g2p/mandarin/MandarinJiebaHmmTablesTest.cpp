/*
 * Checks how three byte strings, start, trans and emit, are decoded into tables, written out again
 * and searched by character. Inputs are built with the tk helpers, either as strings passed to the
 * constructor or as files in a temporary folder for load. Wrong sizes and impossible code points
 * go through failure, which turns the thrown error into its text, so bad and good inputs share one
 * table of cases. The later tests cover duplicate records, the byte-for-byte round trip through
 * encoded, and lookups where two spellings are canonically equivalent.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.h"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MandarinAssetFiles.h"

namespace aurelon {
namespace {

namespace tk = testing::kokoro;
using LoadError = MandarinJiebaHmmTables::LoadError;

// The description of the LoadError that decoding throws, "" when it decodes.
std::string failure(const std::string& start, const std::string& trans, const std::string& emit) {
    // Only LoadError is turned into text. Another exception type leaves this function and fails
    // the calling test instead of passing for a description.
    try {
        MandarinJiebaHmmTables tables(start, trans, emit);
    } catch (const LoadError& error) {
        return error.what();
    }
    return "";
}

// The raw values are pinned at both ends of the range, 0 and 3, and just outside it, -1 and 4,
// which must give nullopt rather than a state.
TEST(MandarinJiebaHmmTablesTest, StatesHaveTheirRawValues) {
    EXPECT_EQ(jiebaHmmStateFromRawValue(0), JiebaHmmState::begin);
    EXPECT_EQ(jiebaHmmStateFromRawValue(3), JiebaHmmState::single);
    EXPECT_EQ(jiebaHmmStateFromRawValue(4), std::nullopt);
    EXPECT_EQ(jiebaHmmStateFromRawValue(-1), std::nullopt);
}

TEST(MandarinJiebaHmmTablesTest, DecodesTheThreeFilesAndWidensTheValues) {
    testing::TemporaryDirectory folder;
    // The emission values are halves, which float and double both hold exactly, so the test can
    // compare with equality. The second record uses 0x10FFFF, the highest Unicode code point, to
    // show that the upper limit is accepted.
    tk::writeHmmTables(folder.path(), tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()),
                       tk::emitRecord(0x4E2D, {-1.5f, -2.5f, -3.5f, -4.5f}) +
                           tk::emitRecord(0x10FFFF, {0.f, 0.f, 0.f, 0.f}));
    const MandarinJiebaHmmTables tables = MandarinJiebaHmmTables::load(folder.path());
    // Widening a float to double is exact, so casting the sample gives the very value the table
    // must hold and no tolerance is needed.
    for (std::size_t s = 0; s < 4; ++s)
        EXPECT_EQ(tables.start()[s], static_cast<double>(tk::sampleStart()[s]));
    for (std::size_t from = 0; from < 4; ++from) {
        for (std::size_t to = 0; to < 4; ++to) {
            EXPECT_EQ(tables.trans()[from][to], static_cast<double>(tk::sampleTrans()[from][to]));
        }
    }
    EXPECT_EQ(tables.emit().size(), 2u);
    EXPECT_EQ(tables.emit().at(U'\u4E2D'), (MandarinJiebaHmmTables::Row{-1.5, -2.5, -3.5, -4.5}));
    EXPECT_TRUE(tables.emit().contains(U'\U0010FFFF'));
}

// Start is four 4-byte floats, 16 bytes; trans is four such rows, 64 bytes; an emit record is a
// 4-byte code point and four floats, 20 bytes. The code point cases sit on the edges: 0x110000 is
// one past the last, and 0xD800 and 0xDFFF bound the surrogates. The case with three bad inputs
// expects the start message, which fixes the order of the checks. An empty emit is valid.
TEST(MandarinJiebaHmmTablesTest, BadSizesAndCodePointsFailWithTheirDescriptions) {
    const std::string start = tk::hmmStart(tk::sampleStart());
    const std::string trans = tk::hmmTrans(tk::sampleTrans());
    const std::array<float, 4> row{-1, -1, -1, -1};
    struct Case {
        std::string start, trans, emit, description;
    };
    const Case cases[] = {
        {start.substr(0, 15), trans, "", "Jieba HMM table start has size 15 bytes, expected 16"},
        {start + "x", trans, "", "Jieba HMM table start has size 17 bytes, expected 16"},
        {start, trans.substr(0, 60), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
        {start, trans, std::string(30, '\0'),
         "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, tk::emitRecord(0x110000, row), "Jieba HMM table emit codepoint U+110000 is truncated"},
        {start, trans, tk::emitRecord(0xD800, row), "Jieba HMM table emit codepoint U+D800 is truncated"},
        {start, trans, tk::emitRecord(0x4E2D, row) + tk::emitRecord(0xDFFF, row),
         "Jieba HMM table emit codepoint U+DFFF is truncated"},
        {start, trans, tk::emitRecord(0xFFFFFFFF, row),
         "Jieba HMM table emit codepoint U+FFFFFFFF is truncated"},
        {start.substr(0, 15), trans.substr(0, 1), "x",
         "Jieba HMM table start has size 15 bytes, expected 16"},
        {start, trans, "", ""},
        {start, trans, tk::emitRecord(0x10FFFF, row), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Good inputs have an empty description, so the same comparison proves that they decode
        // without an error.
        EXPECT_EQ(failure(c.start, c.trans, c.emit), c.description);
    }
    // The message alone does not prove the error's fields, so a short trans table is decoded once
    // more to read kind, name and both sizes from the exception.
    try {
        MandarinJiebaHmmTables tables(start, trans.substr(0, 60), "");
        FAIL() << "decoded a short trans table";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), LoadError::Kind::wrongSize);
        EXPECT_EQ(error.name(), "trans");
        EXPECT_EQ(error.expected(), 64);
        EXPECT_EQ(error.actual(), 60);
    }
}

TEST(MandarinJiebaHmmTablesTest, MissingFileFailsWithTheFileSystemError) {
    testing::TemporaryDirectory folder;
    // With the start file alone in the folder, load has to fail on one of the others, and the
    // failure must be a std::system_error, not a LoadError.
    folder.write("jieba_hmm_start.bin", tk::hmmStart(tk::sampleStart()));
    EXPECT_THROW(MandarinJiebaHmmTables::load(folder.path()), std::system_error);
}

TEST(MandarinJiebaHmmTablesTest, EncodedWritesOneSortedRecordPerCharacterAndRoundTrips) {
    const std::string start = tk::hmmStart(tk::sampleStart());
    const std::string trans = tk::hmmTrans(tk::sampleTrans());
    // Four records for three characters, out of code point order and with 0x597D twice. The output
    // must therefore be sorted (0x41, 0x4E2D, 0x597D) and hold one record for 0x597D, with the
    // values of its last one.
    const std::string emit =
        tk::emitRecord(0x597D, {-1, -2, -3, -4}) + tk::emitRecord(0x4E2D, {-5, -6, -7, -8}) +
        tk::emitRecord(0x41, {-9, -9, -9, -9}) + tk::emitRecord(0x597D, {-4, -3, -2, -1});
    const MandarinJiebaHmmTables tables(start, trans, emit);
    EXPECT_EQ(tables.emit().at(U'\u597D'), (MandarinJiebaHmmTables::Row{-4, -3, -2, -1}));  // the later wins

    const MandarinJiebaHmmTables::Encoded encoded = tables.encoded();
    EXPECT_EQ(encoded.start, start);
    EXPECT_EQ(encoded.trans, trans);
    EXPECT_EQ(encoded.emit, tk::emitRecord(0x41, {-9, -9, -9, -9}) +
                                tk::emitRecord(0x4E2D, {-5, -6, -7, -8}) +
                                tk::emitRecord(0x597D, {-4, -3, -2, -1}));
    // Decoding the encoded bytes and encoding them again must change nothing: sorted input without
    // duplicates is a fixed point.
    const MandarinJiebaHmmTables again(encoded.start, encoded.trans, encoded.emit);
    EXPECT_EQ(again.emit(), tables.emit());
    EXPECT_EQ(again.encoded().emit, encoded.emit);
}

TEST(MandarinJiebaHmmTablesTest, CanonicallyEquivalentRecordsAreOneCharacter) {
    // U+F900 and U+8C48 are one character: the later record's values under the first record's scalar.
    const MandarinJiebaHmmTables tables(
        tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()),
        tk::emitRecord(0xF900, {-1, -1, -1, -1}) + tk::emitRecord(0x8C48, {-2, -2, -2, -2}));
    // The size is asserted first: two entries would mean that the records were not merged, and the
    // checks below would have no meaning.
    ASSERT_EQ(tables.emit().size(), 1u);
    EXPECT_EQ(tables.emit().at(U'\uF900'), (MandarinJiebaHmmTables::Row{-2, -2, -2, -2}));
    // The bytes written show which scalar was kept: 0xF900 from the first record, with the -2
    // values from the second.
    EXPECT_EQ(tables.encoded().emit, tk::emitRecord(0xF900, {-2, -2, -2, -2}));
}

TEST(MandarinJiebaHmmTablesTest, EmissionIsFoundUnderCanonicalEquivalence) {
    const std::array<float, 4> row{-1, -2, -3, -4};
    // U+F900 decomposes to U+8C48: a table keyed by either scalar serves both spellings.
    const MandarinJiebaHmmTables unified(tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()),
                                         tk::emitRecord(0x8C48, row));
    // This has to be an assertion, because two null results would also satisfy the equality on the
    // next line. That line compares pointers, so both spellings must reach the same stored row.
    ASSERT_NE(unified.emission("\xEF\xA4\x80"), nullptr);
    EXPECT_EQ(unified.emission("\xEF\xA4\x80"), unified.emission("\xE8\xB1\x88"));
    const MandarinJiebaHmmTables compatibility(tk::hmmStart(tk::sampleStart()),
                                               tk::hmmTrans(tk::sampleTrans()), tk::emitRecord(0xF900, row));
    EXPECT_NE(compatibility.emission("\xE8\xB1\x88"), nullptr);
    // é written decomposed finds the precomposed entry; e with a mark that has no precomposed form
    // finds nothing.
    const MandarinJiebaHmmTables latin(tk::hmmStart(tk::sampleStart()), tk::hmmTrans(tk::sampleTrans()),
                                       tk::emitRecord(0xE9, row) + tk::emitRecord(0x65, row));
    // The bytes CC 81 are U+0301, which composes with e to U+00E9, the key of the first record.
    EXPECT_NE(latin.emission("e\xCC\x81"), nullptr);
    // The table also has a record for plain e, so a null here proves that the lookup does not drop
    // the mark and fall back to the base letter.
    EXPECT_EQ(latin.emission("e\xCC\xBD"), nullptr);
    EXPECT_EQ(latin.emission(""), nullptr);
}

}  // namespace
}  // namespace aurelon
