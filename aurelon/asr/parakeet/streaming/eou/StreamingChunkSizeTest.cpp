/*
 * Compares every number, folder and repository of the three chunk sizes with a table written out
 * by hand, so a change to one size has to be made in both places. The table follows the order of
 * allCases(), because rows are matched to sizes by index.
 */
#include "aurelon/asr/parakeet/streaming/eou/StreamingChunkSize.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(StreamingChunkSizeTest, HoldsTheNumbersOfEachSize) {
    struct Case {
        StreamingChunkSize size;
        std::int64_t chunkSamples, melFrames, durationMs;
        const char* folder;
        std::int64_t validOutputLen, preCacheSize, shiftSamples, frameDurationMs;
        Repo repo;
    };
    const Case cases[] = {
        {StreamingChunkSize::ms160, 2560, 17, 160, "160ms", 2, 16, 1280, 40, Repo::parakeetEou160},
        {StreamingChunkSize::ms320, 10080, 64, 630, "320ms", 4, 9, 5120, 80, Repo::parakeetEou320},
        {StreamingChunkSize::ms1280, 20480, 129, 1280, "1280ms", 16, 16, 20480, 80, Repo::parakeetEou1280},
    };
    ASSERT_EQ(StreamingChunkSize::allCases().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(StreamingChunkSize::allCases()[i], c.size);
        EXPECT_EQ(c.size.chunkSamples(), c.chunkSamples);
        // The division drops the remainder: for ms320, (10080 + 512 - 400) / 160 is 63.7, cut to
        // 63, and the added one makes 64.
        EXPECT_EQ(c.size.melFrames(), c.melFrames);
        EXPECT_EQ(c.size.durationMs(), c.durationMs);
        EXPECT_EQ(c.size.modelSubdirectory(), c.folder);
        EXPECT_EQ(c.size.validOutputLen(), c.validOutputLen);
        EXPECT_EQ(c.size.preCacheSize(), c.preCacheSize);
        EXPECT_EQ(c.size.shiftSamples(), c.shiftSamples);
        EXPECT_EQ(c.size.frameDurationMs(), c.frameDurationMs);
        EXPECT_EQ(c.size.repo(), c.repo);
    }
}

}  // namespace
}  // namespace aurelon
