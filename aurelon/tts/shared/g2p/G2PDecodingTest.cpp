/*
 * Checks how the best logit of a row is chosen, how folders turn into registry keys and how the CI
 * variable is read. The logit tests feed small hand-made arrays through both element-type paths of
 * argmaxOfRow. The folder test works on real directories and links in a temporary folder, and
 * environment changes are scoped so that they end with their block.
 */
#include "aurelon/tts/shared/g2p/G2PDecoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> logits(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::create(std::move(shape), type);
    // Fills by logical index, so the values are listed row by row; an empty list writes nothing,
    // which suits the shapes tested only for their bounds.
    for (std::size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<std::int64_t>(i), values[i]);
    return array;
}

TEST(G2PDecodingTest, ArgmaxOfARowKeepsTheFirstOfEqualMaximaAndSkipsNaN) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::vector<float> row;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"plain", {0.1f, 0.7f, 0.2f}, 1},
        {"tie", {0.5f, 0.9f, 0.9f}, 1},
        {"NaN first", {nan, 0.3f, 0.2f}, 1},
        {"NaN later", {0.3f, nan, 0.2f}, 0},
        {"all minus infinity", {-inf, -inf, -inf}, 0},
        {"all NaN", {nan, nan, nan}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row under test is the second of two; the first would win everything.
        std::vector<float> values{9, 9, 9};
        // The tested row takes logical indices 3 to 5. Reading row 0 by mistake would give index 0
        // for its three equal nines, which the rows expecting 1 would expose.
        values.insert(values.end(), c.row.begin(), c.row.end());
        EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({1, 2, 3}, values), 1), c.expected);
        // float16 takes the element-by-element path instead of the pointer path, and both must
        // agree on ties and NaN.
        EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({1, 2, 3}, values, MLMultiArrayDataType::float16), 1),
                  c.expected);
    }
}

TEST(G2PDecodingTest, ArgmaxOfARowNeedsTheRowAndTwoDimensions) {
    // Row 1 is {5, 0, 0}, so index 0 wins; row 0 is {0, 1, 0}, so index 1 wins in the next check.
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({2, 3}, {0, 1, 0, 5, 0, 0}), 1), 0);
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({2, 3}, {0, 1, 0, 5, 0, 0}), 0), 1);
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({6}, {0, 1, 0, 5, 0, 0}), 0), std::nullopt);
    // Two rows are numbered 0 and 1, so row 2 is refused; in the next check the empty leading
    // dimension is what refuses.
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({1, 2, 3}, {}), 2), std::nullopt);
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({0, 2, 3}, {}), 0), std::nullopt);
    // No vocabulary: index 0.
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({1, 2, 0}, {}), 1), 0);
    // Only batch 0 is read.
    EXPECT_EQ(G2PDecoding::argmaxOfRow(*logits({2, 1, 2}, {1, 0, 0, 1}), 0), 0);
}

TEST(G2PDecodingTest, RegistryKeysNameAFolderHoweverItIsSpelled) {
    testing::TemporaryDirectory dir;
    fs::create_directory(dir / "models");
    const fs::path link = dir / "link";
    fs::create_directory_symlink(dir / "models", link);
    const std::string key = G2PDecoding::registryKey(dir / "models");
    // The expected key is canonical too, because the temporary folder's own path may run through a
    // symbolic link.
    EXPECT_EQ(key, fs::canonical(dir / "models").string());
    // The spellings are a trailing separator, a "." step, a symbolic link and a detour through
    // "..".
    for (const fs::path& spelling :
         {dir / "models" / "", dir / "." / "models", link, dir / "models" / ".." / "models"})
        EXPECT_EQ(G2PDecoding::registryKey(spelling), key) << spelling;
    // A folder that does not exist yet still has its key.
    EXPECT_EQ(G2PDecoding::registryKey(dir / "later" / "." / "models"),
              (fs::canonical(dir.path()) / "later" / "models").string());

    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    EXPECT_EQ(G2PDecoding::registryKey(std::nullopt),
              (fs::canonical(home.path()) / ".cache" / "aurelon" / "Models").string());
    // The call before this one created .cache, so it must go before a plain file can take its name
    // and make the cache root impossible to create.
    fs::remove_all(home / ".cache");
    home.write(".cache", "not a folder");
    EXPECT_EQ(G2PDecoding::registryKey(std::nullopt), "");
}

TEST(G2PDecodingTest, CiCountsWhateverItsValue) {
    {
        // An empty value still counts as set, because runsInCI asks only whether the variable
        // exists.
        testing::ScopedEnvironment ci("CI", "");
        EXPECT_TRUE(G2PDecoding::runsInCI());
    }
    // A null value stands for an absent variable here, so the result does not depend on where the
    // tests run.
    testing::ScopedEnvironment ci("CI", nullptr);
    EXPECT_FALSE(G2PDecoding::runsInCI());
}

}  // namespace
}  // namespace aurelon
