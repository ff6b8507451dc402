/*
 * Pins down the exact error texts, the defaults of the download settings and the arithmetic of
 * progress reporting. The progress tests collect reports in a vector through the handler and then
 * look at the count or the last entry. Sizes near the 64-bit limit get a test of their own, since
 * byte sums must saturate there.
 */
#include "aurelon/shared/download/DownloadError.h"

#include <limits>

#include <gtest/gtest.h>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/ProgressReporter.h"

namespace aurelon {
namespace {

TEST(DownloadErrorTest, MessagesAreFixed) {
    struct Case {
        DownloadError error;
        const char* message;
    };
    // The cases include the edges of the formatting: a nested HTTP error whose text is embedded, a
    // window of 0.9 cut to 0s, and an empty list of missing models that leaves nothing after the
    // colon.
    const Case cases[] = {
        {DownloadError::rateLimited(429, "slow down"), "Hugging Face rate limit encountered: slow down"},
        {DownloadError::downloadFailed("a.bin", std::make_exception_ptr(HTTPStatusError(503))),
         "Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 503.)"},
        {DownloadError::modelNotFound("Encoder.mlmodelc"), "Model file not found: Encoder.mlmodelc"},
        {DownloadError::htmlErrorResponse("sub", "<html>"),
         "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("a.bin", "empty file"),
         "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("a.bin", 120),
         "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("a.bin", 0.9),
         "Download of a.bin stalled (no meaningful progress for 0s); cancelled for retry."},
        {DownloadError::networkDisabled("download(x)"), "Aurelon offline mode: download(x) blocked"},
        {DownloadError::modelMissing("repo", {}), "Aurelon offline mode: required models missing for repo: "},
        {DownloadError::modelMissing("repo", {"a", "b"}),
         "Aurelon offline mode: required models missing for repo: a, b"},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.message);
    EXPECT_EQ(DownloadError::rateLimited(429, "x").statusCode(), 429);
}

TEST(DownloadErrorTest, ConfigKeepsWhatItIsGiven) {
    const DownloadConfig defaults;
    EXPECT_EQ(defaults.timeout, 1800);
    EXPECT_EQ(defaults.minStallBytes, 1'048'576);
    EXPECT_EQ(defaults.stallWindow, 120);
    EXPECT_EQ(defaults.maxConcurrentFiles, 4);
    // Zero and negative settings are stored unchanged, so code that reads them cannot assume the
    // constructor has clamped them.
    const DownloadConfig odd(0, -5, -1, 0);
    EXPECT_EQ(odd.minStallBytes, -5);
    EXPECT_EQ(odd.maxConcurrentFiles, 0);
}

TEST(ProgressReporterTest, FractionsAreWeightedCappedAndNeverGoDown) {
    std::vector<DownloadProgress> reports;
    ProgressReporter reporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 0.5};
    // With no bytes and no files to count, the result is the full weight of 0.5, not a division by
    // zero.
    EXPECT_DOUBLE_EQ(reporter.weightedFraction(0, 0, 0, 0), 0.5);
    // Half the bytes at weight 0.5 give 0.25; the next case, 500 of 100 bytes, is capped at the
    // weight.
    EXPECT_DOUBLE_EQ(reporter.weightedFraction(50, 100, 0, 2), 0.25);
    EXPECT_DOUBLE_EQ(reporter.weightedFraction(500, 100, 0, 2), 0.5);
    // Without a byte total the file count decides: 1 of 4 files times 0.5 is 0.125.
    EXPECT_DOUBLE_EQ(reporter.weightedFraction(0, 0, 1, 4), 0.125);
    auto live = reporter.liveBytesCallback(100, 400, 1, 3);
    // The 100 bytes add to the 100 already done: 200 of 400, times 0.5, is 0.25. The -1 for the
    // expected size does not disturb this.
    live(100, -1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (DownloadProgress{0.25, DownloadPhase::downloading(1, 3)}));
    reports.clear();
    // A byte total of zero gives no fraction to report, so the callback stays silent.
    reporter.liveBytesCallback(0, 0, 0, 3)(10, 10);
    EXPECT_TRUE(reports.empty());
    // Without a handler the returned callback is itself empty, so it must be tested before being
    // called.
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));

    ConcurrentProgress concurrent(
        ProgressReporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 1.0}, 10'000'000, 3);
    auto file2 = concurrent.liveBytesCallback(2);
    file2(5'000'000, 6'000'000);
    // The fraction stays at the 0.5 reached with 5,000,000 of 10,000,000 bytes, although the count
    // for this file falls back to zero.
    file2(0, 6'000'000);  // the file restarted
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.5);
    EXPECT_EQ(concurrent.fileFinished(0, 1'000'000), 1);
    EXPECT_EQ(reports.back().phase, DownloadPhase::downloading(1, 3));
}

// Sizes come from the hub's listing: sums of them saturate instead of overflowing, and progress
// made of them stays within 0 and 1.
TEST(ProgressReporterTest, ByteSumsOfListedSizesSaturate) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t total, bytes, sum;
    };
    // A negative addend counts as nothing, so 5 and -7 give 5. most / 2 + 1 is 2^62, and two of
    // them make 2^63, one more than the type can hold.
    for (const Case& c : {Case{5, 7, 12}, Case{5, -7, 5}, Case{most - 1, 1, most}, Case{most - 1, 2, most},
                          Case{most / 2 + 1, most / 2 + 1, most}, Case{most, most, most}}) {
        EXPECT_EQ(addBytes(c.total, c.bytes), c.sum) << c.total << " + " << c.bytes;
    }

    std::vector<DownloadProgress> reports;
    const ProgressReporter reporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 1.0};
    // Only 5 bytes remain below the limit when 100 arrive, so a plain sum would overflow, and the
    // fraction must still come out as 1.
    reporter.liveBytesCallback(most - 5, most, 0, 1)(100, -1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_DOUBLE_EQ(reports[0].fractionCompleted, 1.0);

    ConcurrentProgress concurrent(reporter, most, 3);
    // Three files of 2^62 bytes each push the total past the limit, across both live and finished
    // bytes.
    concurrent.liveBytesCallback(2)(most / 2 + 1, -1);
    concurrent.fileFinished(0, most / 2 + 1);
    EXPECT_EQ(concurrent.fileFinished(1, most / 2 + 1), 2);
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
}

}  // namespace
}  // namespace aurelon
