/*
 * Checks the static array and token helpers of CoherePipeline on small hand-made inputs, with no
 * model loaded. Most tests walk a table of cases and put the current row in the failure message
 * through SCOPED_TRACE. The helpers change or fill what they are given, so a fresh copy or array
 * is made for each case and no test depends on another. Floats are compared exactly, which works
 * because the inputs were picked to give results without rounding error.
 */
#include <gtest/gtest.h>

#include "aurelon/asr/cohere/CoherePipeline.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/coreml/ProgramRunner.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TEST(CoherePipelineDecoderTest, RepetitionPenaltyChangesEachHistoryIdOnce) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<int> history;
        float penalty;
        std::vector<float> expected;
    };
    // In the first row 4 / 2 gives 2 and -4 * 2 gives -8, while ids 2 and 3 are not in the history
    // and keep their scores. In the row with outside ids only 3 has a score, so 3 / 2 gives 1.5.
    const Case cases[] = {
        {"divides and multiplies", {4, -4, 1, 3}, {0, 1}, 2.0f, {2, -8, 1, 3}},
        {"a repeated id once", {4, -4, 1, 3}, {0, 1, 0, 1, 0}, 2.0f, {2, -8, 1, 3}},
        {"zero counts as non-negative", {0, 6, 1, 1}, {0, 1}, 3.0f, {0, 2, 1, 1}},
        {"penalty 1 changes nothing", {4, -4, 1, 3}, {0, 1}, 1.0f, {4, -4, 1, 3}},
        {"empty history", {4, -4, 1, 3}, {}, 2.0f, {4, -4, 1, 3}},
        {"ids outside the scores", {4, -4, 1, 3}, {-1, 4, 99, 3}, 2.0f, {4, -4, 1, 1.5f}},
        {"penalty below 1 raises", {4, -4, 1, 3}, {0, 1}, 0.5f, {8, -2, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The penalty works in place, so each case changes a copy of its row.
        auto scores = c.scores;
        CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
        EXPECT_EQ(scores, c.expected);
    }
}

TEST(CoherePipelineDecoderTest, NoRepeatNgramBansWhatWouldRepeat) {
    struct Case {
        std::vector<int> history;
        int n;
        std::vector<int> banned;
    };
    // In 1 2 3 1 4 1 with n = 2 the suffix is the last 1; it was followed by 2 and by 4 before, so
    // both are banned. A history of exactly n - 1 tokens has a suffix but no earlier place to
    // match. In the last row -1 and 12 lie outside the ten scores and must be ignored.
    const Case cases[] = {
        {{5, 6, 7, 5, 6}, 3, {7}},
        {{5, 6}, 3, {}},
        {{5}, 3, {}},
        {{5, 6, 5, 6}, 3, {5}},
        {{1, 2, 1}, 2, {2}},
        {{1, 2, 3, 1, 4, 1}, 2, {2, 4}},
        {{1, 2, 3, 1}, 1, {1, 2, 3}},
        {{1, 2, 3, 1}, 0, {}},
        {{1, 2, 3, 1}, -2, {}},
        {{4, 4, 4}, 2, {4}},
        {{2, 9, 3, 2, 9}, 3, {3}},
        {{2, 9, 3, 2, 9}, 4, {}},
        {{2, 9, 3, 7, 2, 9, 3}, 4, {7}},
        {{-1, 2, -1, 2, 12}, 1, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.history) + " n " + std::to_string(c.n));
        // Every score starts at 1, so the loop below can tell a banned token from an untouched one
        // and catches any other change.
        std::vector<float> scores(10, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
        std::vector<int> banned;
        for (int id = 0; id < 10; ++id) {
            if (scores[static_cast<std::size_t>(id)] == -1e9f)
                banned.push_back(id);
            else
                EXPECT_EQ(scores[static_cast<std::size_t>(id)], 1.0f);
        }
        EXPECT_EQ(banned, c.banned);
    }
}

TEST(CoherePipelineDecoderTest, ByteFallbackPieces) {
    struct Case {
        const char* piece;
        std::optional<std::uint8_t> byte;
    };
    // A zero byte is a result and differs from no result. The rows with a minus sign or a space
    // have the right length, and would pass a lenient number parser; each digit has to be checked
    // by itself.
    const Case cases[] = {
        {"<0x41>", 0x41},          {"<0x00>", 0x00},         {"<0xff>", 0xFF},
        {"<0xFF>", 0xFF},          {"<0xE2>", 0xE2},         {"<0x4>", std::nullopt},
        {"<0x411>", std::nullopt}, {"<0xZZ>", std::nullopt}, {"<0xG1>", std::nullopt},
        {"<0X41>", std::nullopt},  {"(0x41>", std::nullopt}, {"<0x41)", std::nullopt},
        {"", std::nullopt},        {"<0x-1>", std::nullopt}, {"<0x 1>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(CoherePipeline::parseByteFallback(c.piece), c.byte);
    }
}

TEST(CoherePipelineDecoderTest, TokensToText) {
    // Ids 1 to 4 carry ordinary words, so they vanish from the text only if they are skipped by
    // id. Id 99 is left out on purpose to stand for an unknown one, and 13, 14 and 15 together
    // spell the word mark.
    const CoherePipeline::Vocabulary vocabulary{
        {0, "<unk>"},
        {1, "nospeech"},
        {2, "pad"},
        {3, "end"},
        {4, "start"},
        {5, "<|pnc|>"},
        {10, "<0x41>"},
        {11, "<0x42>"},
        {12,
         "\xE2\x96\x81"
         "c"},
        {13, "<0xE2>"},
        {14, "<0x96>"},
        {15, "<0x81>"},
        {16, "<0xFF>"},
        {17, "<0x4>"},
        {18, "<0xZZ>"},
        {19, ""},
        {20, "\xE2\x96\x81hello"},
        {21, "\tx\t"},
        {22, "\n"},
        {23, "\xE2\x96\x81"},
        {24, "<|en|>"},
        {25, "\xE6\x97\xA5"},
        {26, "<|"},
    };
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Two marks in a row, one from bytes and one from a piece, give two spaces, as inner spaces
    // are not collapsed. Tabs go at the ends but stay inside the text, and newlines stay
    // everywhere.
    const Case cases[] = {
        {{}, ""},
        {{10, 11, 12}, "AB c"},
        {{13, 14, 15}, ""},  // the word mark spelled in bytes, trimmed
        {{20, 13, 14, 15, 12}, "hello  c"},
        {{16}, "\xEF\xBF\xBD"},  // a lone 0xFF
        {{10, 16, 11},
         "A\xEF\xBF\xBD"
         "B"},
        {{13, 14}, "\xEF\xBF\xBD"},  // an unfinished sequence is one replacement
        {{17, 18}, "<0x4><0xZZ>"},   // malformed pieces are text
        {{0, 1, 2, 3, 4, 5, 24, 26, 19, 99, 20}, "hello"},
        {{21, 20, 21}, "x\t hello\tx"},
        {{22, 20, 22}, "\n hello\n"},
        {{23, 23, 20, 23}, "hello"},
        {{25, 25}, "\xE6\x97\xA5\xE6\x97\xA5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, vocabulary), c.text);
    }
}

TEST(CoherePipelineDecoderTest, CrossAttentionMaskOpensTheValidFrames) {
    struct Case {
        int frames;
        int valid;
        int open;
    };
    // A valid count of 20 is cut to the 10 frames and -3 is raised to 0, which closes them all.
    const Case cases[] = {{10, 4, 4}, {10, 10, 10}, {10, 20, 10}, {10, 0, 0}, {10, -3, 0}, {1, 1, 1}};
    for (const auto type :
         {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.frames) + " " + std::to_string(c.valid) + " " +
                         platform::coreml::dataTypeName(type));
            const auto mask = CoherePipeline::buildCrossAttentionMask(c.frames, c.valid, type);
            EXPECT_EQ(mask->dataType(), type);
            EXPECT_EQ(mask->shape(), (std::vector<std::int64_t>{1, 1, 1, c.frames}));
            // Exact comparison holds for the 16-bit type too, since it can represent both 0 and
            // -10000.
            for (int k = 0; k < c.frames; ++k) EXPECT_EQ(mask->value(k), k < c.open ? 0.0 : -10000.0) << k;
        }
    }
}

// The two float types of 16 and 32 bits are filled through the data pointer, the other two element
// by element; all four must give the same result.
TEST(CoherePipelineDecoderTest, FillAndZeroFillEveryType) {
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                            MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        SCOPED_TRACE(platform::coreml::dataTypeName(type));
        // The leading dimensions of 1 are needed by the element-wise path, which writes at the
        // index 0, 0, 0, k.
        auto mask = MLMultiArray::create({1, 1, 1, 8}, type);
        // The end is exclusive: positions 2, 3 and 4 are written and 5 stays zero.
        CoherePipeline::fill(*mask, 2, 5, -10000.0f);
        CoherePipeline::fill(*mask, 6, 6, 7.0f);   // empty
        CoherePipeline::fill(*mask, 7, 99, 3.0f);  // clipped to the array
        EXPECT_EQ(mask->toFloatVector(), (std::vector<float>{0, 0, -10000, -10000, -10000, 0, 0, 3}));
        CoherePipeline::zeroFill(*mask);
        EXPECT_EQ(mask->toFloatVector(), std::vector<float>(8, 0.0f));
    }
    // A half of 0.1 is stored rounded once.
    auto half = MLMultiArray::create({1, 1, 1, 2}, MLMultiArrayDataType::float16);
    CoherePipeline::fill(*half, 0, 2, 0.1f);
    EXPECT_EQ(half->value(1), ::testing::toHalf(0.1f));
}

TEST(CoherePipelineDecoderTest, LogitsCopiedFromAnyLayout) {
    // Each value fits a 16-bit float exactly, so every array must return the same numbers.
    const std::vector<float> values{1.5f, -2, 0.25f, 9, -0.5f, 3};
    // Covers the block copies for both float widths and the element-wise path, which the 64-bit
    // array takes whatever its layout.
    std::vector<std::shared_ptr<MLMultiArray>> arrays{
        ::testing::makeArray({1, 1, 6}, values),
        ::testing::makeArray({1, 6}, values, MLMultiArrayDataType::float16),
        ::testing::makePaddedArray({2, 3}, values),
        ::testing::makePaddedArray({2, 3}, values, 2, MLMultiArrayDataType::float16),
        ::testing::makeArray({6}, values, MLMultiArrayDataType::float64),
    };
    for (const auto& array : arrays) {
        SCOPED_TRACE(array->description());
        // The filler value 42 is not among the inputs, so an element left unwritten would show.
        std::vector<float> buffer(6, 42.0f);
        const float* before = buffer.data();
        CoherePipeline::copyLogitsFloat32(*array, buffer);
        EXPECT_EQ(buffer, values);
        EXPECT_EQ(buffer.data(), before);  // the same length keeps the buffer
    }
    // A buffer of another length is resized, here from 9 down to 6, and below from empty up to 3.
    std::vector<float> longer(9, 1.0f);
    CoherePipeline::copyLogitsFloat32(*arrays[0], longer);
    EXPECT_EQ(longer, values);
    // Integers have no block copy and are converted one at a time.
    const auto ints = ::testing::makeIntArray({3}, {7, -1, 2});
    std::vector<float> buffer;
    CoherePipeline::copyLogitsFloat32(*ints, buffer);
    EXPECT_EQ(buffer, (std::vector<float>{7, -1, 2}));
}

}  // namespace
}  // namespace aurelon
