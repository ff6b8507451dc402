#include "aurelon/diarizer/offline/utils/VDSPOperations.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(VDSPOperationsTest, L2NormalizeScalesToUnitLength) {
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{-2, 0, 0, 0}),
              (std::vector<float>{-1, 0, 0, 0}));

    // A norm below the 1e-12 floor is divided by the floor instead: tiny vectors stay tiny.
    const auto tiny = VDSPOperations::l2Normalize(std::vector<float>{1e-20f, 0});
    EXPECT_NEAR(tiny[0], 1e-8f, 1e-14f);

    std::vector<float> long256(256);
    for (std::size_t i = 0; i < long256.size(); ++i) long256[i] = std::sin(static_cast<float>(i)) + 0.25f;
    const auto unit = VDSPOperations::l2Normalize(long256);
    ASSERT_EQ(unit.size(), 256u);
    double sum = 0;
    for (const float v : unit) sum += double(v) * v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_GT(unit[1], 0.0f);
}

}  // namespace
}  // namespace aurelon
