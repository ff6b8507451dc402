/*
 * Exercises the shared model-run helpers: reading arrays of different layouts, batch prediction,
 * and the profiling line with its fallback. Expected floats are the numbers 1 to 6 in row-major
 * order whatever the storage, which shows that the layout does not leak into the result. Batch
 * results are compared with predictions made one at a time on the model itself. The last test
 * swaps the process's real standard error, so it has to put the descriptor back before it ends.
 */
#include "aurelon/diarizer/offline/utils/OfflineModelRuns.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/diarizer/OfflineStageProbes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A single `scratch` serves all the calls, as it would in a loop over model outputs. Each result
// is checked before the next call can overwrite it.
TEST(OfflineModelRunsTest, OutputsAreReadThroughTheirLayoutAndType) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    std::vector<float> scratch;

    // Dense single precision is read in place.
    auto dense = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), dense->data<float>());
    const auto inPlace = OfflineModelRuns::floats(*dense, scratch);
    // Equal addresses prove that nothing was copied; equal values alone would not.
    EXPECT_EQ(inPlace.data(), dense->data<float>());
    EXPECT_EQ(std::vector<float>(inPlace.begin(), inPlace.end()), values);

    // Rows padded to 16 elements, with junk in the padding: read row by row, never densely.
    auto padded = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float32, {16, 1});
    // Two rows of stride 16 occupy 32 elements. The values land at 0 to 2 and 16 to 18, so a dense
    // read of six elements would pick up -9 from the fourth on.
    std::fill(padded->data<float>(), padded->data<float>() + 32, -9.0f);
    for (std::int64_t k = 0; k < 6; ++k) padded->setValue(k, values[static_cast<std::size_t>(k)]);
    const auto rows = OfflineModelRuns::floats(*padded, scratch);
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.end()), values);

    // A view that starts inside its storage.
    auto backing = MLMultiArray::create({12}, MLMultiArrayDataType::float32);
    // Element k holds k - 5, so the view starting at element 6 covers the values 1 to 6. Reading
    // from the start of the storage would begin with -5 instead.
    for (std::int64_t k = 0; k < 12; ++k) backing->setValue(k, static_cast<double>(k) - 5.0);
    auto view = MLMultiArray::view(backing, 6, {2, 3}, {3, 1});
    const auto viewed = OfflineModelRuns::floats(*view, scratch);
    EXPECT_EQ(std::vector<float>(viewed.begin(), viewed.end()), values);

    // Half precision is widened.
    auto half = MLMultiArray::create({2, 3}, MLMultiArrayDataType::float16);
    // Small whole numbers are exact in half precision, so the comparison needs no tolerance.
    for (std::int64_t k = 0; k < 6; ++k) half->setValue(k, values[static_cast<std::size_t>(k)]);
    const auto widened = OfflineModelRuns::floats(*half, scratch);
    EXPECT_EQ(std::vector<float>(widened.begin(), widened.end()), values);
}

// Covers the batch call's contract: order of results, an empty batch, a bad item and a stop
// request.
TEST(OfflineModelRunsTest, BatchPredictionsAnswerEachInputInOrder) {
    namespace td = testing::diarizer;
    const auto& model = *td::standardOfflineSet().plda;
    std::vector<OfflineModelRuns::Provider> inputs;
    for (int i = 0; i < 3; ++i) {
        auto rows = MLMultiArray::create({1, 256}, MLMultiArrayDataType::float32);
        // The pattern depends on i: ones fall on multiples of 2, 3 and 4 in turn. The inputs
        // differ, so results returned in the wrong order would not match.
        for (std::int64_t k = 0; k < 256; ++k) rows->setValue(k, (k % (i + 2)) == 0 ? 1.0 : -0.5);
        inputs.push_back(
            std::make_shared<ZeroCopyDiarizerFeatureProvider>(ZeroCopyDiarizerFeatureProvider::Features{
                {"embeddings", platform::coreml::MLFeatureValue(rows)}}));
    }
    td::StageEventLog log;
    std::vector<OfflineModelRuns::Provider> results;
    {
        td::PredictionRecorder recorder(log);
        results = OfflineModelRuns::predictions(model, inputs);
    }
    EXPECT_EQ(log.batchSizes("PldaRho.mlmodelc"), (std::vector<std::int64_t>{3}));  // seen as one batch
    ASSERT_EQ(results.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        // Calls the model directly and not through OfflineModelRuns, which gives a reference that
        // does not depend on the code under test.
        const auto alone = model.prediction(*inputs[i]);
        EXPECT_EQ(results[i]->featureValue("rho")->multiArrayValue()->toFloatVector(),
                  alone->featureValue("rho")->multiArrayValue()->toFloatVector());
    }
    // No inputs means no results, and not an error.
    EXPECT_TRUE(OfflineModelRuns::predictions(model, {}).empty());
    // An item the model cannot take fails the batch with the runtime's error naming it.
    auto bad = inputs;
    // The width is 128 where the other rows have 256. The message counts from zero, so the second
    // input is batch item 1.
    bad[1] = std::make_shared<ZeroCopyDiarizerFeatureProvider>(ZeroCopyDiarizerFeatureProvider::Features{
        {"embeddings",
         platform::coreml::MLFeatureValue(MLMultiArray::create({1, 128}, MLMultiArrayDataType::float32))}});
    try {
        OfflineModelRuns::predictions(model, bad);
        ADD_FAILURE() << "no error";
    } catch (const platform::coreml::MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("batch item 1: "), std::string::npos) << error.what();
    }
    // The stop is requested before the call, which makes the outcome independent of timing.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(OfflineModelRuns::predictions(model, inputs, stop.get_token()),
                 platform::dispatch::CancellationError);
}

// The writable case captures the line itself; the other makes the write fail and expects one
// warning in its place.
TEST(OfflineModelRunsTest, ProfilingLinesGoToStandardErrorOrBecomeAWarning) {
    const AppLogger logger("OfflineSegmentation");
    struct Case {
        const char* name;
        bool writable;
        const char* written;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"writable", true, "[Profiling] Segmentation timings: windows=5\n", 0},
        {"read-only", false, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        std::string captured;
        // The test framework captures at descriptor level, which is needed because the helper
        // calls write directly and bypasses the C and C++ streams.
        if (c.writable) {
            ::testing::internal::CaptureStderr();
            OfflineModelRuns::emitProfileLog("Segmentation timings: windows=5", logger);
            captured = ::testing::internal::GetCapturedStderr();
        } else {
            // Standard error open for reading only: the write fails.
            const int saved = ::dup(STDERR_FILENO);
            // Writing to a descriptor opened for reading fails with EBADF, which gives the "Bad
            // file descriptor" text expected below. The saved duplicate allows the real standard
            // error to be restored afterwards.
            const int readOnly = ::open("/dev/null", O_RDONLY);
            ASSERT_GE(saved, 0);
            ASSERT_GE(readOnly, 0);
            ::dup2(readOnly, STDERR_FILENO);
            OfflineModelRuns::emitProfileLog("Segmentation timings: windows=5", logger);
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
            ::close(readOnly);
        }
        // In the failing case nothing was captured, so the string is still empty and matches the
        // empty expectation.
        EXPECT_EQ(captured, c.written);
        EXPECT_EQ(logs.count("WARN OfflineSegmentation: Failed to write profiling log: Bad file descriptor"),
                  c.warnings);
    }
}

}  // namespace
}  // namespace aurelon
