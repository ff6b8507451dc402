/*
 * Checks the emitter's sessions and the text and JSON forms of the performance metrics. The
 * session tests run on one thread: they report first and read afterwards, relying on the stream to
 * buffer. The metrics tests cover rounding, the optional GPU field and rejected input.
 */
#include "aurelon/shared/ProgressEmitter.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/shared/ASRPerformanceMetrics.h"
#include "testing/locale/CommaDecimalLocale.h"

namespace aurelon {
namespace {

// Stops at the nullopt that follows a normal finish; a stream ended by failSession throws out of
// the loop instead.
std::vector<double> drain(ProgressEmitter::Stream stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmitterTest, SessionYieldsZeroClampedReportsAndOne) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    auto same = emitter.ensureSession();
    emitter.report(0.25);
    // 1.7 is cut to 1.0 and -0.2 is raised to 0.0. Reports need not rise, so the 0.0 after a 1.0
    // is expected below.
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();
    emitter.finishSession();  // idle now: nothing more
    EXPECT_EQ(drain(stream), (std::vector<double>{0.0, 0.25, 1.0, 0.0, 1.0}));
    EXPECT_EQ(same.next(), std::nullopt);  // one stream: already drained through the first handle
    EXPECT_FALSE(emitter.isActive());
}

TEST(ProgressEmitterTest, ReportWhileIdleStartsNothingAndNextSessionIsANewStream) {
    ProgressEmitter emitter;
    emitter.report(0.5);
    EXPECT_FALSE(emitter.isActive());
    auto first = emitter.ensureSession();
    emitter.finishSession();
    auto second = emitter.ensureSession();
    emitter.report(0.5);
    EXPECT_EQ(drain(first), (std::vector<double>{0.0, 1.0}));
    // The second session is still open, so it has no end for drain to reach; tryNext reads just
    // the two buffered values.
    EXPECT_EQ(second.tryNext(), 0.0);
    EXPECT_EQ(second.tryNext(), 0.5);
}

TEST(ProgressEmitterTest, FailEndsTheStreamWithTheErrorAndIsHarmlessWhenIdle) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    emitter.report(0.3);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("window failed")));
    EXPECT_EQ(stream.next(), 0.0);
    EXPECT_EQ(stream.next(), 0.3);
    // The error waits behind the buffered 0.0 and 0.3 and is thrown once; the last next() below
    // returns nullopt.
    EXPECT_THROW(stream.next(), std::runtime_error);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("again")));
    EXPECT_FALSE(emitter.isActive());
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(ASRPerformanceMetricsTest, SummaryHasEightLinesWithFixedDecimalsInAnyLocale) {
    // A desktop locale with a decimal comma must not reach the text.
    ::testing::CommaDecimalLocale locale;
    // Without a decimal comma in force, the text check below would pass without proving anything,
    // so the test stops here.
    ASSERT_TRUE(locale.cLocaleActive()) << "no comma-decimal locale could be made (the locales package)";
    // The values make rounding visible: 0.0126 becomes 0.013, 30.04 becomes 30.0 and 512.26
    // becomes 512.3.
    ASRPerformanceMetrics metrics{0.0126, 0.2, 0.05, 0.5, 30.04f, 512.26f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.013s\n- Encoder: 0.200s\n- Decoder: 0.050s\n- Total: 0.500s\n"
              "- RTFx: 30.0x real-time\n- Peak Memory: 512.3 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 42;
    EXPECT_NE(metrics.summary().find("- GPU Utilization: 42.0%"), std::string::npos);
}

TEST(ASRPerformanceMetricsTest, CodingWritesOptionalKeyOnlyWhenPresent) {
    const ASRPerformanceMetrics metrics{1, 2, 3, 6, 10, 100, std::nullopt};
    const nlohmann::json json = metrics;
    // Of the seven fields the empty optional is left out altogether, not written as null, which
    // leaves six keys.
    EXPECT_EQ(json.size(), 6u);
    EXPECT_FALSE(json.contains("gpuUtilization"));
    EXPECT_EQ(json.get<ASRPerformanceMetrics>(), metrics);

    ASRPerformanceMetrics withGpu = metrics;
    withGpu.gpuUtilization = 12.5f;
    EXPECT_EQ(nlohmann::json(withGpu).get<ASRPerformanceMetrics>(), withGpu);

    nlohmann::json missing = json;
    missing.erase("rtfx");
    // The common base class is expected because a missing key and a wrong type raise different
    // exceptions in this library.
    EXPECT_THROW(missing.get<ASRPerformanceMetrics>(), nlohmann::json::exception);
    nlohmann::json mistyped = json;
    mistyped["encoderTime"] = "fast";
    EXPECT_THROW(mistyped.get<ASRPerformanceMetrics>(), nlohmann::json::exception);

    // A float field given a number past the float range fails the read naming the field; converted,
    // it would be undefined (an infinity here). The largest float still reads.
    nlohmann::json largest = withGpu;
    largest["rtfx"] = std::numeric_limits<float>::max();
    EXPECT_EQ(largest.get<ASRPerformanceMetrics>().rtfx, std::numeric_limits<float>::max());
    for (const char* field : {"rtfx", "peakMemoryMB", "gpuUtilization"}) {
        // 3.5e38 lies just above the largest float, about 3.4e38; -1e300 tests the negative side.
        for (const double value : {3.5e38, -1e300}) {
            SCOPED_TRACE(std::string(field) + " " + std::to_string(value));
            nlohmann::json tooLarge = withGpu;
            tooLarge[field] = value;
            // A plain try block is used because the message must be inspected for the quoted field
            // name, not just the exception type.
            try {
                (void)tooLarge.get<ASRPerformanceMetrics>();
                ADD_FAILURE() << "read without an error";
            } catch (const nlohmann::json::out_of_range& error) {
                EXPECT_NE(std::string(error.what()).find(std::string("'") + field + "'"), std::string::npos)
                    << error.what();
            }
        }
    }
}

}  // namespace
}  // namespace aurelon
