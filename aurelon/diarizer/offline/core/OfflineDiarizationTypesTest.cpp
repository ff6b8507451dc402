/*
 * Checks the two cluster counts on hand-built results, with the boundary, tie, NaN and empty
 * inputs that decide them, and then the text, kind and message of the error cases. The count tests
 * fill only the fields that the counts read. One output object is reused through the gamma steps,
 * so its weights stay in force and supply the fallback value at the end.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"

namespace aurelon {
namespace {

VBxOutput withWeights(std::vector<double> pi, std::int64_t numClusters = 0) {
    VBxOutput output;
    output.pi = std::move(pi);
    output.numClusters = numClusters;
    return output;
}

TEST(VBxOutputTest, ActiveClustersAreWeightsStrictlyAboveTheEpsilon) {
    EXPECT_EQ(withWeights({0.6, 0.4, 0.0}).activeClusterCount(), 2);
    EXPECT_EQ(withWeights({0.5, 0.5, 1e-7}).activeClusterCount(), 2);
    // The next double above 1e-7 counts while 1e-7 itself does not, which pins the comparison as
    // strict.
    EXPECT_EQ(withWeights({0.5, 0.5, std::nextafter(1e-7, 1.0)}).activeClusterCount(), 3);
    EXPECT_EQ(withWeights({}, 4).activeClusterCount(), 4);
    // NaN compares false with the threshold, so only 1.0 counts, and the 7 is ignored because pi
    // is not empty.
    EXPECT_EQ(withWeights({std::nan(""), 1.0}, 7).activeClusterCount(), 1);
}

TEST(VBxOutputTest, AssignedClustersCountDistinctRowMaxima) {
    // Five active weights: no gamma below has five distinct maxima, so a result of 5 can only come
    // from the fallback.
    VBxOutput output = withWeights({0.2, 0.2, 0.2, 0.2, 0.2});
    output.gamma = {{0.9, 0.1}, {0.2, 0.8}, {0.7, 0.3}};
    EXPECT_EQ(output.assignedClusterCount(), 2);
    // The first of equal maxima wins.
    output.gamma = {{0.5, 0.5}};
    EXPECT_EQ(output.assignedClusterCount(), 1);
    // Rows of 2, 3 and 4 values pick indices 0, 1 and 3.
    output.gamma = {{0.5, 0.5}, {0.2, 0.4, 0.4}, {0.1, 0.1, 0.1, 0.7}};
    EXPECT_EQ(output.assignedClusterCount(), 3);
    // A NaN never replaces the best, nor is replaced: a row starting with NaN gives index 0.
    output.gamma = {{std::nan(""), 0.9}, {0.1, std::nan(""), 0.05}};
    // The second row also stays at index 0, as 0.05 does not beat 0.1, so both rows share one
    // cluster.
    EXPECT_EQ(output.assignedClusterCount(), 1);
    // Empty rows are skipped; only empty rows (or none) fall back to the active count.
    output.gamma = {{}, {0.1, 0.9}, {}};
    EXPECT_EQ(output.assignedClusterCount(), 1);
    output.gamma = {{}, {}};
    EXPECT_EQ(output.assignedClusterCount(), 5);
    output.gamma.clear();
    EXPECT_EQ(output.assignedClusterCount(), 5);
}

TEST(OfflineDiarizationErrorTest, EveryCaseDescribesItselfWithItsFixedText) {
    using Kind = OfflineDiarizationError::Kind;
    struct Case {
        OfflineDiarizationError error;
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {OfflineDiarizationError::modelNotLoaded("FBank"), Kind::modelNotLoaded, "Model not loaded: FBank"},
        {OfflineDiarizationError::invalidConfiguration("x must be > 0"), Kind::invalidConfiguration,
         "Invalid configuration: x must be > 0"},
        {OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= 32, got 33"),
         Kind::invalidBatchSize, "Invalid batch size: PldaRho batch size must be <= 32, got 33"},
        {OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output"),
         Kind::processingFailed, "Processing failed: PldaRho model did not produce rho output"},
        {OfflineDiarizationError::exportFailed("disk full"), Kind::exportFailed,
         "Failed to export data: disk full"},
        {OfflineDiarizationError::invalidSpan("empty span"), Kind::invalidSpan, "Invalid span: empty span"},
        {OfflineDiarizationError::noSpeechDetected(), Kind::noSpeechDetected, "No speech detected in audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        // Caught through the library's base error as well.
        try {
            // The throw copies the const case, so this also shows that the text survives a copy.
            throw c.error;
        } catch (const Error& base) {
            EXPECT_EQ(std::string(base.what()), c.text);
        }
    }
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("FBank").message(), "FBank");
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().message(), "");
}

}  // namespace
}  // namespace aurelon
