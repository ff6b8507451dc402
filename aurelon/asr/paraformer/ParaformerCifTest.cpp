/*
 * Checks the integrate-and-fire arithmetic in its nested and flat forms, the errors for inputs
 * that are too short, and the choice of encoder bucket. Expected embeddings are written as
 * weighted sums of four fixed rows, so a case reads as which row gave how much to which token. The
 * flat form is compared with the nested one, whose values the case table has to establish.
 */
#include "aurelon/asr/paraformer/ParaformerCif.h"

#include <gtest/gtest.h>

#include "aurelon/asr/paraformer/ParaformerConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {
namespace {

using Row = std::vector<float>;

// a·x + b·y element by element, in 32-bit floats.
Row mix(float a, const Row& x, float b = 0.0f, const Row& y = {}) {
    // With `y` left empty, `b` is ignored and the result is just the scaled `x`.
    Row result(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) result[j] = a * x[j] + (y.empty() ? 0.0f : b * y[j]);
    return result;
}

// The sizes are asserted before indexing, as a failed ASSERT leaves this function. Values are
// compared within a few float steps, because the expected sums may round differently.
void expectRowsNear(const std::vector<Row>& actual, const std::vector<Row>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        ASSERT_EQ(actual[k].size(), expected[k].size()) << "embedding " << k;
        for (std::size_t j = 0; j < actual[k].size(); ++j)
            EXPECT_FLOAT_EQ(actual[k][j], expected[k][j]) << "embedding " << k << " value " << j;
    }
}

// The rows differ in every position, so mixing in a wrong row changes the embedding.
const Row r0{1, 10, -3}, r1{2, -20, 5}, r2{4, 40, 7}, r3{-8, 80, 9};

TEST(ParaformerCifTest, FiresWhenAWholeTokenHasGathered) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::vector<float> alphas;
        std::vector<Row> embeds;
        std::vector<int> fireFrames;
    };
    // In the 0.75, 0.5, 0.75 case the second row is split 0.25 and 0.25 between two tokens; the
    // third brings the sum to exactly 1 and fires with nothing left over. Where the tail fires, it
    // adds weight but no values: 0.3 + 0.3 + 0.45 passes 1, yet the embedding holds only 0.6 worth
    // of rows. With no rows at all, the tail's 0.45 is the entire sum and stays below 1.
    const Case cases[] = {
        {"halves fire every second frame; the tail finds nothing pending",
         {r0, r1, r2, r3},
         {0.5f, 0.5f, 0.5f, 0.5f},
         {mix(0.5f, r0, 0.5f, r1), mix(0.5f, r2, 0.5f, r3)},
         {1, 3}},
        {"the tail completes 0.6", {r0, r1}, {0.3f, 0.3f}, {mix(0.3f, r0, 0.3f, r1)}, {2}},
        {"0.55 and the tail reach exactly 1", {r0}, {0.55f}, {mix(0.55f, r0)}, {1}},
        {"0.54 and the tail stay below 1", {r0}, {0.54f}, {}, {}},
        {"one heavy frame fires once, its remainder fires at the tail",
         {r0},
         {2.5f},
         {r0, mix(1.5f, r0)},
         {0, 1}},
        {"a frame past 1 starts the next token with its remainder",
         {r0, r1, r2},
         {0.75f, 0.5f, 0.75f},
         {mix(0.75f, r0, 0.25f, r1), mix(0.25f, r1, 0.75f, r2)},
         {1, 2}},
        {"alphas beyond the rows are not read", {r0, r1}, {0.5f, 0.5f, 7.0f}, {mix(0.5f, r0, 0.5f, r1)}, {1}},
        {"no rows", {}, {}, {}, {}},
        {"no rows but alphas", {}, {3.0f}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        // A size mismatch ends only the helper, so the fire frames are still compared and the
        // remaining cases still run.
        expectRowsNear(result.embeds, c.embeds);
        EXPECT_EQ(result.fireFrames, c.fireFrames);
    }
}

TEST(ParaformerCifTest, TheFlatFormWritesTheFirstEmbeddingsAndCountsTheRest) {
    const std::vector<float> rows{1, 10, -3, 2, -20, 5, 4, 40, 7, -8, 80, 9};
    const std::vector<float> alphas{0.5f, 0.5f, 0.5f, 0.5f};
    const auto nested = ParaformerCif::integrateAndFireWithFireFrames({r0, r1, r2, r3}, alphas);

    // Room for one: the second is counted, not written.
    std::vector<float> one(3, 99.0f);
    std::vector<int> frames;
    // The fire frames cover both embeddings, although only the first fits the buffer.
    EXPECT_EQ(ParaformerCif::integrateAndFire(rows, 4, 3, alphas, one, &frames), 2u);
    // Exact equality is right here: the nested form runs the same flat code on the same values.
    EXPECT_EQ(one, nested.embeds[0]);
    EXPECT_EQ(frames, nested.fireFrames);

    // Room for four: the pending integration and the slots after the fired ones are left empty.
    std::vector<float> four(12, 99.0f);
    // Two halves fire once; then 0.3 plus the tail's 0.45 is 0.75, which stays pending. That
    // partial sum was built in the second slot, so the zeros expected below show it was wiped,
    // along with the 99s in the slots after it.
    EXPECT_EQ(ParaformerCif::integrateAndFire(rows, 3, 3, std::vector<float>{0.5f, 0.5f, 0.3f}, four), 1u);
    EXPECT_EQ(std::vector<float>(four.begin(), four.begin() + 3), nested.embeds[0]);
    EXPECT_EQ(std::vector<float>(four.begin() + 3, four.end()), std::vector<float>(9, 0.0f));

    // The tail of the 512-wide default: no rows, nothing written.
    std::vector<float> wide(512, 5.0f);
    EXPECT_EQ(ParaformerCif::integrateAndFire({}, 0, 512, {}, wide), 0u);
    EXPECT_EQ(wide, std::vector<float>(512, 0.0f));
}

TEST(ParaformerCifTest, RefusesCallsThatWouldReadPastTheirArrays) {
    // Turns the outcome into text, so a call that fails to throw shows up as a mismatch with "<no
    // error>". An exception of another type is not caught here and fails the test.
    const auto message = [](auto&& call) {
        try {
            call();
        } catch (const ASRError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(message([] {
                  ParaformerCif::integrateAndFireWithFireFrames({r0, r1, r2}, std::vector<float>{0.5f, 0.5f});
              }),
              "ASR processing failed: Paraformer CIF got 2 alphas for 3 encoder rows");
    // The first row sets the width to 3, which makes the second row the short one.
    EXPECT_EQ(message([] {
                  ParaformerCif::integrateAndFireWithFireFrames({r0, {1, 2}}, std::vector<float>{0.5f, 0.5f});
              }),
              "ASR processing failed: Paraformer CIF encoder row 1 has 2 values, fewer than the 3 of the "
              "first row");
    // Two alphas for two rows pass the first check, so the size check is reached: 2 * 3 = 6 values
    // are needed and 5 are given.
    EXPECT_EQ(message([] {
                  std::vector<float> out(3);
                  ParaformerCif::integrateAndFire(std::vector<float>(5), 2, 3, std::vector<float>{1, 1}, out);
              }),
              "ASR processing failed: Paraformer CIF got 5 encoder values for 2 rows of 3");
}

TEST(ParaformerConfigTest, BucketsAreTheFirstThatHoldTheFrames) {
    // The pairs sit on both sides of the bucket edges: 128 still fits the first bucket and 129
    // moves to 256. Zero frames get the smallest bucket, and 5000 gets 1800, so the bucket
    // returned can be smaller than the frame count.
    const std::pair<std::int64_t, int> cases[] = {{0, 128},    {1, 128},     {128, 128},
                                                  {129, 256},  {300, 512},   {512, 512},
                                                  {513, 1024}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : cases)
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
}

}  // namespace
}  // namespace aurelon
