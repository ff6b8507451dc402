/*
 * Pins the safetensors reader, and the table loaders built on it, to exact values and exact fault
 * texts. The first tests hand byte strings straight to SafetensorsFile; the fixture's tests write
 * files to a temporary directory, load them through ChatterboxTables and then run the dimension
 * checks on what was loaded. Faults are compared by their full detail, so rewording one in the
 * reader breaks the matching row here. Loading and dimension checking are separate steps: a table
 * of the wrong size loads without complaint and is refused only by validate or validateNano.
 */
#include "aurelon/tts/chatterbox/assets/ChatterboxTables.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/accelerate/Float16.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxAssetFiles.h"

namespace aurelon {
namespace {

using chatterbox::SafetensorsFile;
using File = testing::pockettts::SafetensorsFile;

std::string withHeader(std::string_view header, std::string_view data = {}) {
    return File::withHeader(header, data);
}

// The eight-byte length that opens a safetensors file, least significant byte first: 3 gives the
// bytes 3, 0, 0, 0, 0, 0, 0, 0. Shifts make the result independent of the host's byte order, and
// the length may disagree with the header that follows.
std::string headerLengthBytes(std::uint64_t length) {
    std::string out;
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((length >> (8 * k)) & 0xFF));
    return out;
}

// The tensor is called "t" because the case loop reads that name. The entry's JSON goes in as
// given, so its offsets, shape and dtype may contradict each other or the data.
std::string oneEntry(const std::string& entry, std::string_view data) {
    return withHeader(R"({"t":)" + entry + "}", data);
}

// What a case does with the opened file.
enum class Read { open, floats, ints, table };

// Faults come at two moments: a bad header or entry is refused at opening, while dtype, alignment
// and shape against data are judged only when the tensor is read. Each case's Read value says how
// far it has to go.
TEST(ChatterboxTablesTest, ReaderRefusesEveryMalformedPieceWithItsDetail) {
    struct Case {
        std::string what;
        std::string bytes;
        Read read;
        std::string detail;  // empty: succeeds
    };
    // 24 bytes. The case that keeps 20 of them holds five whole floats, so it passes the 4-byte
    // alignment test and reaches the comparison with the six values of shape [2, 3].
    const std::string six = File::floatBytes({1, 2, 3, 4, 5, 6});
    // Some rows pin more than their own fault. The top-bit length keeps 2, the true header length,
    // in its low bits, so a reader that lost the top bit would accept it. BF16 of 3 bytes reports
    // alignment, which shows that test comes before the dtype is refused. In the overflow row
    // 4294967296 × 4294967296 is 2^64, which wraps to 0 in 64 bits and would match the empty data
    // if the product were not checked.
    const Case cases[] = {
        {"7-byte file", std::string(7, '\0'), Read::open, "f.safetensors: truncated header"},
        {"top-bit length", headerLengthBytes(0x8000000000000002ULL) + "{}", Read::open,
         "f.safetensors: bad JSON header"},
        {"length past the file", headerLengthBytes(3) + "{}", Read::open, "f.safetensors: bad JSON header"},
        {"array header", withHeader("[1,2]"), Read::open, "f.safetensors: bad JSON header"},
        {"metadata of strings ignored",
         withHeader(
             R"({"__metadata__":{"format":"pt"},"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
             File::floatBytes({2.5f})),
         Read::floats, ""},
        {"metadata that is no object ignored", withHeader(R"({"__metadata__":7})"), Read::open, ""},
        {"entry that is no object", withHeader(R"({"t":3})"), Read::open, "f.safetensors: entry t"},
        {"offsets past a 3-byte data area",
         oneEntry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4]})", "abc"), Read::open,
         "f.safetensors: entry t"},
        {"negative shape", oneEntry(R"({"dtype":"F32","shape":[-1],"data_offsets":[0,0]})", ""), Read::open,
         "f.safetensors: entry t"},
        {"shape of strings", oneEntry(R"({"dtype":"F32","shape":["2"],"data_offsets":[0,0]})", ""),
         Read::open, "f.safetensors: entry t"},
        {"three offsets", oneEntry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,4]})", "abcd"),
         Read::open, "f.safetensors: entry t"},
        {"begin after end", oneEntry(R"({"dtype":"F32","shape":[1],"data_offsets":[4,0]})", "abcd"),
         Read::open, "f.safetensors: entry t"},
        {"no dtype", oneEntry(R"({"shape":[1],"data_offsets":[0,0]})", ""), Read::open,
         "f.safetensors: entry t"},
        {"missing tensor", withHeader("{}"), Read::table, "missing tensor 't'"},
        {"F16 of 3 bytes", oneEntry(R"({"dtype":"F16","shape":[1],"data_offsets":[0,3]})", "abc"),
         Read::floats, "tensor 't': 3 bytes not 2-aligned"},
        {"BF16 of 4 bytes", File().add("t", "BF16", {2}, File::bfloat16Bytes({1, 2})).bytes(), Read::floats,
         "tensor 't': unsupported dtype BF16"},
        {"BF16 of 3 bytes", oneEntry(R"({"dtype":"BF16","shape":[1],"data_offsets":[0,3]})", "abc"),
         Read::floats, "tensor 't': 3 bytes not 2-aligned"},
        {"I32 read as a table", File().add("t", "I32", {2}, File::int32Bytes({1, 2})).bytes(), Read::table,
         "tensor 't': unsupported dtype I32"},
        {"F32 read as integers", File().add("t", "F32", {2}, File::floatBytes({1, 2})).bytes(), Read::ints,
         "tensor 't': expected I32, got F32"},
        {"I32 of 6 bytes", oneEntry(R"({"dtype":"I32","shape":[1],"data_offsets":[0,6]})", "abcdef"),
         Read::ints, "tensor 't': 6 bytes not 4-aligned"},
        {"F32 [2, 3] of 20 bytes", File().add("t", "F32", {2, 3}, six.substr(0, 20)).bytes(), Read::table,
         "tensor 't' shape/data mismatch"},
        {"F32 of 6 bytes", File().add("t", "F32", {1}, "abcdef").bytes(), Read::floats,
         "tensor 't': 6 bytes not 4-aligned"},
        {"shape overflow",
         oneEntry(R"({"dtype":"F32","shape":[4294967296,4294967296,1],"data_offsets":[0,0]})", ""),
         Read::table, "tensor 't': shape overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Opened inside the try, so opening faults and read faults meet the same handler. A
            // JSON syntax error is another type and would escape it; those have their own test.
            const SafetensorsFile file(c.bytes, "f.safetensors");
            if (c.read == Read::floats) (void)file.floatValues("t");
            if (c.read == Read::ints) (void)file.int32Values("t");
            if (c.read == Read::table) (void)file.table("t");
            // Reached only when nothing was thrown, so a case that names a detail fails here. The
            // reverse, a fault where success is expected, fails in the handler because the detail
            // is not empty.
            EXPECT_TRUE(c.detail.empty()) << "no failure";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
            EXPECT_EQ(error.detail(), c.detail);
            // what() is the fixed sentence for malformed assets followed by the detail.
            EXPECT_EQ(std::string(error.what()), "Chatterbox asset is malformed: " + c.detail);
        }
    }
}

// Length 0 lies within the file, so the empty text reaches the JSON reader and its parse_error
// passes through unconverted. A length past the end of the file is different: it is refused as a
// bad header with a ChatterboxError.
TEST(ChatterboxTablesTest, AnEmptyHeaderFailsWithTheJsonReadersOwnError) {
    EXPECT_THROW(SafetensorsFile(headerLengthBytes(0), "f.safetensors"), nlohmann::json::parse_error);
    EXPECT_THROW(SafetensorsFile(withHeader("{\"t\":"), "f.safetensors"), nlohmann::json::parse_error);
}

TEST(ChatterboxTablesTest, TablesDropLeadingOnesAndReadEveryType) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::int64_t rows, cols;
    };
    // Only leading ones go: {1, 1, 192} becomes one row of 192, but the inner 1 of {2, 1, 3} stays
    // and multiplies into the rows, 2 × 1 = 2. {} and {1, 1} have no dimension left and give 1 ×
    // 1. {0} keeps its zero as the column count, so the table is one row without values.
    const Case cases[] = {
        {{1, 2454, 4}, 2454, 4}, {{1, 1, 192}, 1, 192}, {{2, 1, 3}, 2, 3}, {{}, 1, 1},
        {{1, 1}, 1, 1},          {{0}, 1, 0},           {{2, 3, 2}, 6, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        std::vector<float> values(static_cast<std::size_t>(c.rows * c.cols));
        // The values run from -3 to at most 252.875 in steps of 1/8. As multiples of 1/8 below
        // 2048 in magnitude they fit the 11 significant bits of half precision, so one expected
        // vector serves both dtypes.
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<float>(k % 2048) / 8.0f - 3.0f;  // exact in half precision
        for (const std::string dtype : {"F32", "F16"}) {
            File file;
            file.add("t", dtype, c.shape,
                     dtype == "F32" ? File::floatBytes(values) : File::halfBytes(values));
            // The reader is a temporary that is gone after this statement; the table outlives it
            // because its values are a vector of their own, not a view into the file's bytes.
            const auto table = SafetensorsFile(file.bytes(), "x.safetensors").table("t");
            EXPECT_EQ(table.rows, c.rows);
            EXPECT_EQ(table.cols, c.cols);
            EXPECT_EQ(std::vector<float>(table.values.begin(), table.values.end()), values) << dtype;
        }
    }
    // Half precision is widened exactly, at any byte alignment of the data area.
    File odd;
    // One byte placed ahead of "t", so that its two-byte values start at an odd offset.
    odd.add("pad", "U8", {1}, "z");
    // The largest finite half, the largest subnormal with a minus sign, and a value that has to be
    // rounded: 1/3 is stored as 1365/4096, which widens to 0.333251953125.
    odd.add("t", "F16", {3}, File::halfBytes({65504.0f, -0.000060975552f, 1.0f / 3.0f}));
    const auto widened = SafetensorsFile(odd.bytes(), "x.safetensors").floatValues("t");
    EXPECT_EQ(std::vector<float>(widened.begin(), widened.end()),
              (std::vector<float>{65504.0f, -0.000060975552f, 0.333251953125f}));
    File ints;
    // 2147483647 has no exact float, so a detour through float would show, as would a lost sign on
    // -5.
    ints.add("t", "I32", {3}, File::int32Bytes({-5, 0, 2147483647}));
    EXPECT_EQ(SafetensorsFile(ints.bytes(), "x.safetensors").int32Values("t"),
              (std::vector<std::int32_t>{-5, 0, 2147483647}));
}

// Large reads are split into bands over the thread pool and widened a block at a time: every value,
// whatever band or block it falls in and however the data area is aligned, has the bits of the
// one-value rules (subnormals, infinities and NaN payloads included).
TEST(ChatterboxTablesTest, ValuesKeepTheBitsOfTheOneValueRulesAtAnySizeAndAlignment) {
    // Compares representations, since == would call equal NaNs different and would not tell -0
    // from 0.
    const auto bitsOf = [](float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    };
    // The counts go from a single value to 196,613, which is 3 × 65,536 + 5, so the largest run
    // meets each half pattern at least three times, at different positions.
    for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{4097}, std::size_t{196'613}}) {
        for (const std::string pad : {"", "z"}) {
            SCOPED_TRACE(std::to_string(count) + " values after " + std::to_string(pad.size()) + " byte(s)");
            // Every half pattern in turn (a stride coprime to 65,536 so small counts still mix classes);
            // the floats are those patterns' bits spread over all 32 (NaNs with payloads among them).
            std::string halves(2 * count, '\0'), floats(4 * count, '\0');
            for (std::size_t k = 0; k < count; ++k) {
                // k = 0 gives 0x7C01, a NaN with payload 1, so even the one-value run tests a
                // special class; k = 1 gives 0x1A38, an ordinary number. The odd multiplier visits
                // all 65,536 patterns before any repeats.
                const auto half = static_cast<std::uint16_t>((k * 40'503 + 0x7C01) & 0xFFFF);
                // The product copies the half into both 16-bit halves and is taken before the XOR:
                // k = 1 gives 0x1A381A38, then 0x1A381A39. Mixing in k keeps the floats different
                // when the half patterns come round again.
                const std::uint32_t single = half * 0x00010001u ^ static_cast<std::uint32_t>(k);
                std::memcpy(&halves[2 * k], &half, 2);
                std::memcpy(&floats[4 * k], &single, 4);
            }
            File file;
            if (!pad.empty()) file.add("pad", "U8", {1}, pad);
            file.add("h", "F16", {static_cast<std::int64_t>(count)}, halves);
            file.add("f", "F32", {static_cast<std::int64_t>(count)}, floats);
            const SafetensorsFile opened(file.bytes(), "x.safetensors");
            // The halves are read through table and the floats through floatValues, so both ways
            // to the values are covered.
            const auto widened = opened.table("h").values;
            const auto copied = opened.floatValues("f");
            // Fatal on a mismatch, because the loop below indexes up to count.
            ASSERT_EQ(widened.size(), count);
            ASSERT_EQ(copied.size(), count);
            // Mismatches are counted and reported once, so a broken conversion does not print a
            // failure for each of thousands of values.
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < count; ++k) {
                std::uint16_t half = 0;
                std::uint32_t single = 0;
                std::memcpy(&half, &halves[2 * k], 2);
                std::memcpy(&single, &floats[4 * k], 4);
                if (bitsOf(widened[k]) != bitsOf(platform::accelerate::halfBitsToFloat(half))) ++wrong;
                if (bitsOf(copied[k]) != single) ++wrong;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

class ChatterboxTablesFilesTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory tmp;

    // Returns the path so that a call can stand directly inside a load.
    std::filesystem::path save(const File& file, const std::string& name) {
        const auto path = tmp.path() / "tables" / name;
        testing::chatterbox::write(file, path);
        return path;
    }
};

TEST_F(ChatterboxTablesFilesTest, LoadsReducedWidthTablesAndVoiceThatPassTheirChecks) {
    const testing::chatterbox::TablesShape shape;  // exactly 2,454 text and 1,024 speech-position rows
    const auto tables =
        ChatterboxTables::load(save(testing::chatterbox::tablesFile(shape), "tables.safetensors"));
    EXPECT_EQ(tables.textEmb.rows, 2454);
    EXPECT_EQ(tables.speechPos.rows, 1024);
    EXPECT_EQ(tables.speechEmb.cols, 16);
    // Index 131,103 is the last column of row 8193, the highest speech row the checks need, so a
    // table cut short or read with the wrong row width shows here.
    EXPECT_EQ(tables.speechEmb.values[16 * 8193 + 15],
              testing::chatterbox::tableValue("speech_emb", 16 * 8193 + 15));
    const auto voice =
        ChatterboxTables::loadVoice(save(testing::chatterbox::voiceFile(), "voice-default.safetensors"));
    EXPECT_EQ(voice.condEmb.rows, 34);
    EXPECT_EQ(voice.promptTokens.size(), 25u);
    EXPECT_EQ(voice.promptTokens.front(), 100);
    EXPECT_EQ(voice.promptFeat.rows, 50);
    EXPECT_EQ(voice.embedding.size(), 192u);
    // 16 matches the width the reduced files are written with, as the speech table's column count
    // above shows.
    const ChatterboxDimensions narrow{16, 2, 2, 4};
    EXPECT_NO_THROW(ChatterboxTables::validate(tables, voice, narrow));
    // The same tables do not fit the real model's width.
    try {
        // Without the third argument the check uses ChatterboxDimensions::multilingual().
        ChatterboxTables::validate(tables, voice);
        ADD_FAILURE() << "no failure";
    } catch (const ChatterboxError& error) {
        EXPECT_STREQ(error.what(), "Chatterbox asset is malformed: tables dimensions mismatch");
    }
    // A failing load names the file by its last path component.
    File broken;
    // Shape [1, 2] needs 8 bytes and gets 4. "text_emb" is the first tensor load reads, so this
    // fault comes before any complaint about the tensors the file lacks.
    broken.add("text_emb", "F32", {1, 2}, File::floatBytes({1}));
    try {
        (void)ChatterboxTables::load(save(broken, "broken.safetensors"));
        ADD_FAILURE() << "no failure";
    } catch (const ChatterboxError& error) {
        // Faults found while reading a tensor name the tensor; only those found at opening begin
        // with the file name, as the short file below shows.
        EXPECT_EQ(error.detail(), "tensor 'text_emb' shape/data mismatch");
    }
    testing::chatterbox::write(File(), tmp.path() / "short.safetensors");
    // Five bytes cannot hold the eight-byte header length. The file is written first because
    // resize_file needs an existing one.
    std::filesystem::resize_file(tmp.path() / "short.safetensors", 5);
    try {
        (void)ChatterboxTables::loadVoice(tmp.path() / "short.safetensors");
        ADD_FAILURE() << "no failure";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.detail(), "short.safetensors: truncated header");
    }
}

TEST_F(ChatterboxTablesFilesTest, DimensionChecksTestTablesBeforeTheVoice) {
    using testing::chatterbox::TablesShape;
    using testing::chatterbox::VoiceShape;
    const ChatterboxDimensions narrow{16, 2, 2, 4};
    struct Case {
        std::string what;
        TablesShape tables;
        VoiceShape voice;
        std::string detail;  // empty: passes
    };
    // Fields left out keep their defaults, so a row differs from a passing set only in what it
    // names. The short tables lack a single row. Making both widths wrong must report the tables,
    // which proves the order of the checks. The prompt limit lies at 500 tokens: 501 with 1,002
    // rows keeps the ratio of two and still fails, while 24 tokens against the default 50 rows
    // break the ratio, 48 not being 50.
    const Case cases[] = {
        {"real rows", {}, {}, ""},
        {"text rows short", {.textRows = 2453}, {}, "tables dimensions mismatch"},
        {"speech rows short", {.speechRows = 8193}, {}, "tables dimensions mismatch"},
        {"text positions short", {.textPosRows = 255}, {}, "tables dimensions mismatch"},
        {"speech positions short", {.speechPosRows = 1023}, {}, "tables dimensions mismatch"},
        {"tables too narrow, voice too", {.width = 8}, {.width = 8}, "tables dimensions mismatch"},
        {"voice conditioning width", {}, {.width = 15}, "voice dimensions mismatch"},
        {"prompt of 1,002 rows and 501 tokens",
         {},
         {.promptTokens = 501, .promptFeatRows = 1002},
         "voice dimensions mismatch"},
        {"prompt of 1,000 rows and 500 tokens", {}, {.promptTokens = 500, .promptFeatRows = 1000}, ""},
        {"prompt rows not twice the tokens", {}, {.promptTokens = 24}, "voice dimensions mismatch"},
        {"speaker embedding of 191", {}, {.embedding = 191}, "voice dimensions mismatch"},
        {"conditioning rows not tested", {}, {.condRows = 3}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tables =
            ChatterboxTables::load(save(testing::chatterbox::tablesFile(c.tables), "t.safetensors"));
        const auto voice =
            ChatterboxTables::loadVoice(save(testing::chatterbox::voiceFile(c.voice), "v.safetensors"));
        try {
            ChatterboxTables::validate(tables, voice, narrow);
            EXPECT_TRUE(c.detail.empty()) << "passed";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
}

// The voice is loaded once and known to fit, so any failure in the first loop comes from the
// tables.
TEST_F(ChatterboxTablesFilesTest, NanoChecksUseItsVocabulariesAndTheSharedVoiceRules) {
    const ChatterboxDimensions narrow{16, 2, 2, 4};
    const auto voice = ChatterboxTables::loadVoice(save(testing::chatterbox::voiceFile(), "v.safetensors"));
    struct Case {
        std::int64_t width, textRows, speechRows;
        std::string detail;
    };
    // The speech table needs 6,563 rows, not the 6,561 of the speech vocabulary, because the start
    // and stop tokens have the ids 6561 and 6562 and are looked up in it too.
    const Case cases[] = {
        {16, 50276, 6563, ""},
        {16, 50276, 6561, "tables dimensions mismatch"},
        {16, 50275, 6563, "tables dimensions mismatch"},
        {15, 50276, 6563, "tables dimensions mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.textRows) + " " +
                     std::to_string(c.speechRows));
        const auto tables = ChatterboxTables::loadNano(
            save(testing::chatterbox::nanoTablesFile(c.width, c.textRows, c.speechRows), "nano.safetensors"));
        // Checked before validation: loadNano reports the rows the file has, even when
        // validateNano will refuse them.
        EXPECT_EQ(tables.speechEmb.rows, c.speechRows);
        try {
            ChatterboxTables::validateNano(tables, voice, narrow);
            EXPECT_TRUE(c.detail.empty()) << "passed";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
    // 250 prompt rows fit 125 tokens, not 126.
    const auto tables =
        ChatterboxTables::loadNano(save(testing::chatterbox::nanoTablesFile(16), "nano.safetensors"));
    // Both prompts are far below the length limit, so only the two-rows-per-token rule can tell
    // them apart: 2 × 125 = 250, but 2 × 126 = 252.
    for (const auto& [tokens, passes] : {std::pair{125, true}, std::pair{126, false}}) {
        const auto prompt = ChatterboxTables::loadVoice(
            save(testing::chatterbox::voiceFile({.promptTokens = tokens, .promptFeatRows = 250}),
                 "p.safetensors"));
        if (passes)
            EXPECT_NO_THROW(ChatterboxTables::validateNano(tables, prompt, narrow));
        else
            EXPECT_THROW(ChatterboxTables::validateNano(tables, prompt, narrow), ChatterboxError);
    }
}

}  // namespace
}  // namespace aurelon
