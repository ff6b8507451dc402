/*
 * Checks that argmaxPerFrame gives the same index whichever way it reads a row. Each case row is
 * stored densely, with padding between frames, and with gaps between values; the first two layouts
 * reach the block search and the last the plain scan. The cases place peaks, ties, NaNs and
 * infinities where a search by blocks could differ from a simple left-to-right scan.
 */
#include "aurelon/shared/LogitsArgmax.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Rows of 150 values, long enough for searches that go by blocks and registers and leave a tail; all
// -1 but for the given ones.
std::vector<float> row(std::initializer_list<std::pair<int, float>> values) {
    // With blocks of 64, indices 0 to 127 are searched as two blocks and 128 to 149 as the tail.
    std::vector<float> result(150, -1.0f);
    for (const auto& [index, value] : values) result[static_cast<std::size_t>(index)] = value;
    return result;
}

TEST(LogitsArgmaxTest, WideRowsGiveTheFirstLargestValue) {
    struct Case {
        const char* name;
        std::vector<float> values;
        int best;
    };
    // Peaks at 63 and 127 sit on the last value of a block, and 149 on the last of the tail. In
    // the case with a later peak, block one sets the best to 1, block two raises it to 3 at index
    // 80 despite the NaN at 64, and the NaN at 130 loses in the tail.
    const Case cases[] = {
        {"the first value", row({{0, 5}}), 0},
        {"early in the row", row({{6, 5}}), 6},
        {"the last of the first 64", row({{63, 5}}), 63},
        {"further on", row({{100, 5}}), 100},
        {"the last of the first 128", row({{127, 5}}), 127},
        {"in the tail", row({{149, 5}}), 149},
        {"equal maxima close together: the lowest index", row({{29, 5}, {11, 5}, {36, 5}}), 11},
        {"equal maxima far apart: the lowest index", row({{100, 5}, {10, 5}, {140, 5}}), 10},
        {"a larger value later on", row({{5, 3}, {120, 4}}), 120},
        {"all equal", std::vector<float>(150, 2.0f), 0},
        {"a NaN never wins", row({{3, kNaN}, {20, 1}, {33, kNaN}}), 20},
        {"a NaN beside a later peak", row({{2, 1}, {64, kNaN}, {80, 3}, {130, kNaN}}), 80},
        {"nothing wins over a first NaN", row({{0, kNaN}, {20, 1}}), 0},
        {"minus zero and zero are equal", row({{4, -0.0f}, {5, 0.0f}, {90, 0.0f}}), 4},
        {"an infinity", row({{30, std::numeric_limits<float>::infinity()}, {2, 1e30f}}), 30},
        {"everything below the first", row({{0, -0.5f}, {1, -2}, {70, -3}}), 0},
        {"everything minus infinity", std::vector<float>(150, -std::numeric_limits<float>::infinity()), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto width = static_cast<std::int64_t>(c.values.size());
        // Two frames: the row, then the row again, read as one array and through padded frames.
        auto dense = MLMultiArray::create({1, 2, width}, MLMultiArrayDataType::float32);
        // Each row of 150 is followed by 10 unused elements, so frame 1 starts at 160; stepping by
        // the width would start it inside the padding.
        auto padded = MLMultiArray::create({1, 2, width}, MLMultiArrayDataType::float32, {2 * 160, 160, 1});
        for (std::int64_t t = 0; t < 2; ++t)
            for (std::int64_t j = 0; j < width; ++j) {
                dense->setValue({0, t, j}, c.values[static_cast<std::size_t>(j)]);
                padded->setValue({0, t, j}, c.values[static_cast<std::size_t>(j)]);
            }
        // The second frame repeats the first, so a wrong frame offset would show as a differing
        // second index.
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*dense, 2), (std::vector<int>{c.best, c.best}));
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*padded, 2), (std::vector<int>{c.best, c.best}));
        // Values apart in storage take the plain scan: the same answer.
        auto spread =
            MLMultiArray::create({1, 1, width}, MLMultiArrayDataType::float32, {2 * width, 2 * width, 2});
        // Value j is stored at element 2 * j, yet the expected index counts values, not elements.
        for (std::int64_t j = 0; j < width; ++j)
            spread->setValue({0, 0, j}, c.values[static_cast<std::size_t>(j)]);
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*spread, 1), std::vector<int>{c.best});
    }
}

}  // namespace
}  // namespace aurelon
