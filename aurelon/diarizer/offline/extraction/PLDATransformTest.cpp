/*
 * Exercises the rho transform against model bundles that the tests write to temporary folders and
 * then load. The cases cover the split into batches, the refusal of wrong lengths and oversize
 * batches, a model without the expected output, a warm-up that fails, and the cosine score. Rho
 * values are compared with ones computed outside the model, and batch sizes are read from a
 * recorded event log, so a change in the numbers or in the number of predictions shows up.
 */
#include "aurelon/diarizer/offline/extraction/PLDATransform.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/diarizer/OfflineModelSet.h"
#include "testing/diarizer/OfflineStageProbes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using platform::coreml::MLModel;

constexpr const char* kPlda = "PldaRho.mlmodelc";

// Writes and loads the bundle on the first call and hands the same model to later callers. The
// folder is declared before the model because statics are destroyed in reverse order, so the model
// is released before its folder goes.
const std::shared_ptr<MLModel>& pldaModel() {
    static testing::TemporaryDirectory folder("offline-plda");
    static const auto model = [] {
        td::writePldaRhoModel(folder / kPlda);
        return MLModel::load(folder / kPlda);
    }();
    return model;
}

// Rows are deterministic and differ from one another, so a swapped or repeated row is caught.
// Value k of row i is sin(0.37 * (i + 1) * (k + 3)), for example sin(1.11) at the very start. A
// row does not depend on `count`.
std::vector<std::vector<float>> embeddings(std::size_t count) {
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<float> row(256);
        for (std::size_t k = 0; k < row.size(); ++k)
            row[k] = std::sin(0.37f * static_cast<float>(i + 1) * static_cast<float>(k + 3));
        rows.push_back(row);
    }
    return rows;
}

TEST(PLDATransformTest, BatchesOfAtMost32AfterOneWarmUp) {
    const PLDATransform transform(pldaModel(), std::vector<double>(128, 0.5));
    struct Case {
        std::size_t rows;
        std::vector<std::int64_t> batches;
    };
    // The leading 1 in each list is the warm-up. 33 rows then give 32 and 1, 64 rows split evenly
    // with no empty third batch, and 0 rows cause no prediction at all, not even the warm-up.
    const Case cases[] = {{33, {1, 32, 1}}, {64, {1, 32, 32}}, {1, {1, 1}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        td::StageEventLog log;
        std::vector<std::vector<double>> rho;
        const auto input = embeddings(c.rows);
        {
            // The inner scope ends the recorder before the log is read, so each case sees just the
            // predictions of this one call.
            td::PredictionRecorder recorder(log);
            rho = transform.transform(input);
        }
        EXPECT_EQ(log.batchSizes(kPlda), c.batches);
        ASSERT_EQ(rho.size(), c.rows);
        for (std::size_t i = 0; i < c.rows; ++i) {
            const auto expected = td::expectedRho(input[i]);
            ASSERT_EQ(rho[i].size(), 128u);
            for (std::size_t k = 0; k < 128; ++k) EXPECT_NEAR(rho[i][k], expected[k], 1e-4) << i << " " << k;
        }
    }
    // The single-vector form gives the same row.
    const auto input = embeddings(3);
    const auto single = transform.transform(std::span<const float>(input[2]));
    // Index 2 of three rows also checks that batched results keep the input order.
    const auto batched = transform.transform(input)[2];
    ASSERT_EQ(single.size(), 128u);
    // Sums of 256 single-precision products of a few hundred each: equal to within their rounding.
    for (std::size_t k = 0; k < 128; ++k) EXPECT_NEAR(single[k], batched[k], 1e-4);
}

TEST(PLDATransformTest, WrongEmbeddingLengthsFailBeforeAnyPrediction) {
    const PLDATransform transform(pldaModel(), std::vector<double>(128, 1.0));
    auto input = embeddings(5);
    // Only the fourth of five rows is short, by one value, so checking the first row alone would
    // let the input through.
    input[3].resize(255);
    td::StageEventLog log;
    td::PredictionRecorder recorder(log);
    try {
        transform.transform(input);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidConfiguration);
        EXPECT_STREQ(e.what(), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }
    try {
        // The single-vector form has its own message, with "embedding" in the singular.
        transform.transform(std::span<const float>(input[3]));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_STREQ(e.what(), "Invalid configuration: Expected 256-dim embedding, got 255");
    }
    // The recorder spans both calls, so an empty log means that neither of them reached even the
    // warm-up.
    EXPECT_TRUE(log.events().empty());
}

TEST(PLDATransformTest, RefusesOversizeBatchesAndModelsWithoutRho) {
    // Psi is left empty because neither refusal below depends on it.
    const PLDATransform transform(pldaModel(), {});
    const auto rows = embeddings(33);
    try {
        // Called directly because transform() would split the 33 rows into 32 and 1 and so stay
        // within the limit.
        transform.transformBatch(rows);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidBatchSize);
        EXPECT_STREQ(e.what(), "Invalid batch size: PldaRho batch size must be <= 32, got 33");
    }

    // A projection whose output has another name; its warm-up works, the batch finds no "rho".
    testing::TemporaryDirectory folder("offline-plda-other");
    testing::BundleWriter writer(folder / "Other.mlmodelc");
    writer.program(
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [?, 256]> embeddings) {\n"
        "        tensor<fp32, [?, 256]> projected = mul(x = embeddings, y = fp32(2))[name = "
        "string(\"projected\")];\n"
        "    } -> (projected);\n}\n");
    testing::BundleWriter::Feature input{"embeddings", "MultiArray", "Float32", {1, 256}};
    // One to 32 rows are accepted, so the one-row warm-up and the batch of two both fit and only
    // the output name is wrong.
    input.ranges = {{1, 32}, {256, 256}};
    writer.input(input);
    writer.output({"projected", "MultiArray", "Float32", {1, 256}});
    writer.write();
    testing::LogCapture logs;
    const PLDATransform other(MLModel::load(folder / "Other.mlmodelc"), {});
    try {
        other.transform(embeddings(2));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_STREQ(e.what(), "Processing failed: PldaRho model did not produce rho output");
    }
    // With no warm-up message logged, the error above must come from reading the batch's output.
    EXPECT_FALSE(logs.contains("PLDA warmup skipped"));
}

TEST(PLDATransformTest, AFailedWarmUpIsOnlyLogged) {
    // A model that takes exactly two rows: the one-row warm-up fails, the batch of two runs.
    testing::TemporaryDirectory folder("offline-plda-two");
    testing::BundleWriter writer(folder / "Two.mlmodelc");
    std::vector<float> projection;
    // Flattens the matrix row by row, which is the order the {128, 256} weight is declared in.
    for (const auto& row : td::pldaProjection()) projection.insert(projection.end(), row.begin(), row.end());
    writer.weight("projection", projection, {128, 256}, testing::BundleWriter::WeightType::float32);
    writer.program(
        "program(1.3)\n{\n    func main<ios17>(tensor<fp32, [2, 256]> embeddings) {\n        {{projection}}\n"
        "        tensor<fp32, [2, 128]> rho = linear(x = embeddings, weight = projection)[name = "
        "string(\"rho\")];\n"
        "    } -> (rho);\n}\n");
    writer.input({"embeddings", "MultiArray", "Float32", {2, 256}});
    writer.output({"rho", "MultiArray", "Float32", {2, 128}});
    writer.write();
    testing::LogCapture logs;
    const PLDATransform transform(MLModel::load(folder / "Two.mlmodelc"), {});
    const auto input = embeddings(2);
    const auto rho = transform.transform(input);
    ASSERT_EQ(rho.size(), 2u);
    EXPECT_NEAR(rho[1][5], td::expectedRho(input[1])[5], 1e-4);
    // One transform() call logs the failure once and still returns both rows, so a failed warm-up
    // must not abort the run.
    EXPECT_EQ(logs.count("DEBUG OfflinePLDA: PLDA warmup skipped due to error: "), 1u);
}

TEST(PLDATransformTest, ScoresAreCosinesOf128Values) {
    const PLDATransform transform(pldaModel(), std::vector<double>(128, 0.25));
    EXPECT_EQ(transform.phiParameters(), std::vector<double>(128, 0.25));
    std::vector<double> a(128), b(128), zero(128, 0.0);
    for (std::size_t k = 0; k < 128; ++k) {
        a[k] = std::cos(0.1 * static_cast<double>(k)) + 0.2;
        // Alternating signs keep the cosine of a and b well away from 1, so a score that ignored
        // its second argument would fail.
        b[k] = k % 2 == 0 ? 1.0 : -1.0;
    }
    double dot = 0, na = 0, nb = 0;
    for (std::size_t k = 0; k < 128; ++k) {
        dot += a[k] * b[k];
        na += a[k] * a[k];
        nb += b[k] * b[k];
    }
    EXPECT_NEAR(transform.score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(transform.score(a, b), dot / std::sqrt(na * nb), 1e-12);
    // A zero norm would make the cosine 0/0; the result must be exactly 0, not NaN.
    EXPECT_EQ(transform.score(a, zero), 0.0);
    // With 127 values on both sides the lengths agree, which shows that equal lengths are not
    // enough; the last check covers lengths that differ.
    const std::vector<double> short1(a.begin(), a.end() - 1);
    EXPECT_EQ(transform.score(short1, short1), 0.0);
    EXPECT_EQ(transform.score(a, short1), 0.0);
}

}  // namespace
}  // namespace aurelon
