/*
 * Checks the three tiers against a literal table of lengths, repositories and folder names, then
 * checks that numbers outside the table give nullopt. Row i is compared with element i of
 * allCases(), so the table has to keep that order.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronChunkSize.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace aurelon {
namespace {

TEST(NemotronChunkSizeTest, NamesEachTierItsRepositoryAndFolder) {
    struct Case {
        NemotronChunkSize size;
        std::int64_t rawValue;
        Repo repo;
        const char* subdirectory;
    };
    const Case cases[] = {
        {NemotronChunkSize::ms2240, 2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms"},
        {NemotronChunkSize::ms1120, 1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
        {NemotronChunkSize::ms560, 560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"},
    };
    // Fatal on failure, because the loop below indexes allCases() up to 2.
    ASSERT_EQ(NemotronChunkSize::allCases().size(), 3u);
    std::unordered_set<NemotronChunkSize> distinct;
    for (std::size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(NemotronChunkSize::allCases()[i], c.size);
        EXPECT_EQ(c.size.rawValue(), c.rawValue);
        EXPECT_EQ(NemotronChunkSize::fromRawValue(c.rawValue), c.size);
        EXPECT_EQ(c.size.repo(), c.repo);
        EXPECT_EQ(c.size.subdirectory(), c.subdirectory);
        // The folder the tier's files are fetched from is the one the catalogue names.
        ASSERT_TRUE(c.size.repo().subPath().has_value());
        EXPECT_EQ(*c.size.repo().subPath(), c.size.subdirectory());
        distinct.insert(c.size);
    }
    // The set goes through the std::hash specialization and operator==, so three entries mean that
    // no two tiers compare equal.
    EXPECT_EQ(distinct.size(), 3u);
    // 2241 is one past a tier and 280 is half of one.
    for (const std::int64_t other : {1000, 0, -560, 2241, 280})
        EXPECT_EQ(NemotronChunkSize::fromRawValue(other), std::nullopt) << other;
}

}  // namespace
}  // namespace aurelon
