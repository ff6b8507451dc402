/*
 * Checks how the three kinds of feed are written out as rows, and how the tables behind them are
 * opened and measured. The suite makes one large sparse embedding file, and the tests open their
 * own views of it. Every source row has a recognisable content, so the helpers can tell from a
 * destination row which token or audio row landed there. Refusals are compared by their full
 * message, so a changed wording fails here too.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioRows.h"

#include <gtest/gtest.h>

#include "aurelon/asr/lfm3audio/LFM3AudioEmbeddingTable.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTables.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "aurelon/shared/DiskBackedAudioSampleSource.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/PackFiles.h"

namespace aurelon {
namespace {

using Float16 = platform::accelerate::Float16;
using testing::lfm3::embeddingBits;
using testing::lfm3::kEmbeddingRows;
using testing::lfm3::kHidden;

// As ids are 32-bit, so is this bound: kVocab - 1 is the last valid id and kVocab the first one
// refused.
constexpr std::int32_t kVocab = static_cast<std::int32_t>(kEmbeddingRows);

const auto failure = lfm3Failure;

// Signed, so that memory given back between two readings yields a negative difference instead of
// wrapping to a huge one.
std::int64_t residentBytes() {
    return static_cast<std::int64_t>(platform::foundation::ProcessInfo::residentMemory());
}

// The real table's size, written sparse: only the rows the tests read hold values.
class LFM3AudioRowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new testing::TemporaryDirectory("lfm3-rows");
        // A test that expects the content of another id must add it to this list, or holdsToken
        // finds no such values in the file.
        testing::lfm3::writeSparseEmbedding(*tmp_ / "assets/embed_tokens.f16.bin", kEmbeddingRows, kHidden,
                                            {0, 1, 7, 42, 1000, kVocab - 1});
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static LFM3AudioEmbeddingTable table() {
        return LFM3AudioEmbeddingTable::open(*tmp_ / "assets/embed_tokens.f16.bin", kEmbeddingRows, kHidden);
    }
    // Whether destination row `row` holds the embedding row of `id`.
    static bool holdsToken(const std::vector<Float16>& out, std::int64_t row, std::int32_t id) {
        // Compares bit patterns, not numbers, so a conversion on the way that changed even one bit
        // would show.
        for (std::int64_t j = 0; j < kHidden; ++j)
            if (out[static_cast<std::size_t>(row * kHidden + j)].bits != embeddingBits(id, j)) return false;
        return true;
    }
    static std::vector<Float16> audioRows(int rows) {
        std::vector<Float16> audio(static_cast<std::size_t>(rows * kHidden));
        // Audio row 0 is filled with 3, row 1 with 6, row 2 with 9. Counting from 1 keeps the
        // first row from being all zeros, and such small whole numbers are exact in half
        // precision, so holdsAudio can compare for equality.
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = Float16(static_cast<float>(i / kHidden + 1) * 3.0f);
        return audio;
    }
    static bool holdsAudio(const std::vector<Float16>& out, std::int64_t row, int audioRow) {
        for (std::int64_t j = 0; j < kHidden; ++j)
            if (static_cast<float>(out[static_cast<std::size_t>(row * kHidden + j)]) != (audioRow + 1) * 3.0f)
                return false;
        return true;
    }

    static testing::TemporaryDirectory* tmp_;
};

testing::TemporaryDirectory* LFM3AudioRowsTest::tmp_ = nullptr;

TEST_F(LFM3AudioRowsTest, TokenIdsTakeTheirEmbeddingRowsWithinTheVocabulary) {
    const auto embedding = table();
    EXPECT_EQ(embedding.vocab(), kEmbeddingRows);
    EXPECT_EQ(embedding.hidden(), kHidden);
    std::vector<Float16> out(3 * kHidden);
    // Every write takes a cursor, but a tokens feed has no audio rows to count, so it must still
    // be 0 afterwards.
    std::int64_t cursor = 0;
    const std::vector<std::int32_t> ids{42, kVocab - 1, 7};
    LFM3AudioRows::tokens(ids).write(0, 3, out, embedding, cursor);
    EXPECT_TRUE(holdsToken(out, 0, 42));
    EXPECT_TRUE(holdsToken(out, 1, kVocab - 1));
    EXPECT_TRUE(holdsToken(out, 2, 7));
    EXPECT_EQ(cursor, 0);

    // The nearest ids outside the range on either side. The valid id 1 comes first in each list,
    // so that there is a written row to look at after the failure.
    for (const std::int32_t bad : {-1, kVocab}) {
        SCOPED_TRACE(bad);
        const std::vector<std::int32_t> badIds{1, bad};
        std::vector<Float16> dest(2 * kHidden);
        EXPECT_EQ(failure([&] { LFM3AudioRows::tokens(badIds).write(0, 2, dest, embedding, cursor); }),
                  "LFM3-Audio processing failed: token id " + std::to_string(bad) + " out of range");
        // The rows before the failing one stay written.
        EXPECT_TRUE(holdsToken(dest, 0, 1));
    }
    // Rows past the ids, or more rows than the destination holds, are refused before anything is written.
    EXPECT_EQ(failure([&] { LFM3AudioRows::tokens(ids).write(2, 2, out, embedding, cursor); }),
              "LFM3-Audio processing failed: row overflow");
    // One value short of two rows: 4095 / 2048 gives room for 1 row, and 2 are asked for.
    std::vector<Float16> small(2 * kHidden - 1);
    EXPECT_EQ(failure([&] { LFM3AudioRows::tokens(ids).write(0, 2, small, embedding, cursor); }),
              "LFM3-Audio processing failed: destination too small");
}

TEST_F(LFM3AudioRowsTest, PlaceholdersTakeAudioRowsInOrderAcrossChunks) {
    const auto embedding = table();
    // This id lies inside the vocabulary of 125040, so a mixed feed that missed the placeholder
    // would copy an embedding row without any error; the audio checks below catch that.
    constexpr std::int32_t p = 125'031;
    const std::vector<std::int32_t> ids{1, p, 42, p, p, 0};
    const auto audio = audioRows(3);
    const auto rows = LFM3AudioRows::mixed(ids, audio, p);
    EXPECT_EQ(rows.rowCount(kHidden), 6);

    // Two chunks of one feed share the cursor.
    std::vector<Float16> first(4 * kHidden), second(2 * kHidden);
    // The start argument counts ids while the cursor counts audio rows. The first chunk (1, p, 42,
    // p) takes audio rows 0 and 1 and leaves the cursor at 2; the second (p, 0) starts at id 4 and
    // takes audio row 2.
    std::int64_t cursor = 0;
    rows.write(0, 4, first, embedding, cursor);
    EXPECT_EQ(cursor, 2);
    rows.write(4, 2, second, embedding, cursor);
    EXPECT_EQ(cursor, 3);
    EXPECT_TRUE(holdsToken(first, 0, 1));
    EXPECT_TRUE(holdsAudio(first, 1, 0));
    EXPECT_TRUE(holdsToken(first, 2, 42));
    EXPECT_TRUE(holdsAudio(first, 3, 1));
    EXPECT_TRUE(holdsAudio(second, 0, 2));
    EXPECT_TRUE(holdsToken(second, 1, 0));

    // Three placeholders on two audio rows fail at the third; two on three leave the third unread.
    const auto twoRows = audioRows(2);
    std::vector<Float16> out(6 * kHidden);
    // The chunks above left the cursor at 3. Without the reset the first placeholder would already
    // be past the two audio rows, and the failure would come too early.
    cursor = 0;
    EXPECT_EQ(failure([&] { LFM3AudioRows::mixed(ids, twoRows, p).write(0, 6, out, embedding, cursor); }),
              "LFM3-Audio processing failed: more placeholders than audio rows");
    // Id 3 is the second placeholder, written before id 4 found no audio row left.
    EXPECT_TRUE(holdsAudio(out, 3, 1));
    const std::vector<std::int32_t> twoPlaceholders{p, 7, p};
    // The failed write had already moved the cursor to 2, since a failure does not roll it back.
    cursor = 0;
    LFM3AudioRows::mixed(twoPlaceholders, audio, p).write(0, 3, out, embedding, cursor);
    EXPECT_EQ(cursor, 2);
    EXPECT_TRUE(holdsAudio(out, 2, 1));
    // A placeholder of a tokens feed is an ordinary id.
    cursor = 0;
    EXPECT_EQ(
        failure([&] {
            LFM3AudioRows::tokens(std::vector<std::int32_t>{1'000'000}).write(0, 1, out, embedding, cursor);
        }),
        "LFM3-Audio processing failed: token id 1000000 out of range");
}

TEST_F(LFM3AudioRowsTest, ReadyRowsAreCopiedAsTheyAre) {
    const auto embedding = table();
    auto values = audioRows(3);
    std::vector<Float16> out(2 * kHidden);
    std::int64_t cursor = 0;
    const auto rows = LFM3AudioRows::embeddings(values);
    EXPECT_EQ(rows.rowCount(kHidden), 3);
    // Skips source row 0: source rows 1 and 2 land in destination rows 0 and 1.
    rows.write(1, 2, out, embedding, cursor);
    EXPECT_TRUE(holdsAudio(out, 0, 1));
    EXPECT_TRUE(holdsAudio(out, 1, 2));

    values.pop_back();  // one value short of the third row
    // A new view is needed because the earlier one keeps its old length. The 6143 values left make
    // 2 whole rows, so start 1 with count 2 is refused, while both whole rows can still be copied.
    const auto shortRows = LFM3AudioRows::embeddings(values);
    EXPECT_EQ(shortRows.rowCount(kHidden), 2);
    EXPECT_EQ(failure([&] { shortRows.write(1, 2, out, embedding, cursor); }),
              "LFM3-Audio processing failed: row overflow");
    shortRows.write(0, 2, out, embedding, cursor);
}

TEST_F(LFM3AudioRowsTest, TheTableIsMappedNotRead) {
    // Taken before the table is opened, so the first difference covers the opening alone and the
    // second the reads.
    const std::int64_t before = residentBytes();
    const auto embedding = table();
    const std::int64_t opened = residentBytes();
    EXPECT_LT(opened - before, 1 << 20) << "opening a 512 MB table must not read it";
    // Reading a few rows pages in only those.
    std::vector<Float16> out(kHidden);
    std::int64_t cursor = 0;
    // The temporary id list lives until the end of the whole statement, so the view of it is still
    // valid during the write.
    for (const std::int32_t id : {0, 42, 1000})
        LFM3AudioRows::tokens(std::vector<std::int32_t>{id}).write(0, 1, out, embedding, cursor);
    // The three rows are 12 KiB (3 x 2048 x 2 bytes); the wider bound leaves room for pages
    // brought in around them.
    EXPECT_LT(residentBytes() - opened, 4 << 20);
    EXPECT_TRUE(embedding.data()->isMapped());
}

TEST_F(LFM3AudioRowsTest, TablesAreCheckedAgainstTheirExactSize) {
    testing::TemporaryDirectory tmp;
    const std::string bytes(99, '\0');
    const auto path = tmp.write("codec_head.f32.bin", bytes);
    EXPECT_EQ(failure([&] { LFM3AudioTables::mapped(path, 100); }),
              "Invalid LFM3-Audio model: codec_head.f32.bin is 99 bytes, expected 100");
    // The message names the file without its folder.
    EXPECT_EQ(failure([&] { LFM3AudioTables::mapped(tmp / "assets" / "missing.bin", 4); }),
              "LFM3-Audio model not found: missing.bin");
    EXPECT_EQ(LFM3AudioTables::mapped(path, 99)->size(), 99u);

    // Written as raw memory and read back for equality, so the loader must keep each float
    // exactly, including 1e-3, which has no exact binary form.
    const float values[] = {1.5f, -2.25f, 1e-3f};
    const auto floats =
        tmp.write("table.f32.bin", std::string(reinterpret_cast<const char*>(values), sizeof values));
    EXPECT_EQ(LFM3AudioTables::float32(floats, 3), (std::vector<float>{1.5f, -2.25f, 1e-3f}));
    // Four floats need 16 bytes and the file has 12: the count is in values, the message in bytes.
    EXPECT_EQ(failure([&] { LFM3AudioTables::float32(floats, 4); }),
              "Invalid LFM3-Audio model: table.f32.bin is 12 bytes, expected 16");

    // A shape whose byte count does not fit 64 bits never reaches the size check.
    const auto embeddingPath = *tmp_ / "assets/embed_tokens.f16.bin";
    // 2^62 rows of 4 values are 2^64 values, which would wrap to 0 in 64 bits. A negative row
    // count and a zero width are refused with the same message.
    for (const auto& [rows, width] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {std::int64_t{1} << 62, 4}, {-1, 2048}, {125'040, 0}}) {
        EXPECT_EQ(failure([&] { LFM3AudioEmbeddingTable::open(embeddingPath, rows, width); }),
                  "Invalid LFM3-Audio model: embedding shape");
    }
    // One row more than the file holds adds 2048 x 2 = 4096 bytes to the expected size.
    EXPECT_EQ(failure([&] { LFM3AudioEmbeddingTable::open(embeddingPath, kEmbeddingRows + 1, kHidden); }),
              "Invalid LFM3-Audio model: embed_tokens.f16.bin is 512163840 bytes, expected 512167936");
}

}  // namespace
}  // namespace aurelon
