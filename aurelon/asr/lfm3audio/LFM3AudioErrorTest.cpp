/*
 * Checks the kind, text and cache-preserving flag of the errors built by the factories of
 * LFM3AudioError, and the values these errors carry. The first test runs one table of expected
 * results through a single loop. The second reads the carried numbers back, tries the rounding of
 * disk space below one gigabyte, and catches an error through its base class. Texts are mostly
 * compared whole, so a change of wording in an error must be repeated here.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(LFM3AudioErrorTest, EveryCaseHasItsFixedText) {
    struct Case {
        LFM3AudioError error;
        LFM3AudioError::Kind kind;
        const char* text;
    };
    // The free space in the disk row is one byte short of 30 decimal gigabytes: 29'999'999'999
    // divided by 1'000'000'000 is cut to 29, so rounding to nearest would print 30 and fail the
    // row.
    const Case cases[] = {
        {LFM3AudioError::unsupportedPlatform("no Core AI here"), LFM3AudioError::Kind::unsupportedPlatform,
         "no Core AI here"},
        {LFM3AudioError::modelNotFound("config.json"), LFM3AudioError::Kind::modelNotFound,
         "LFM3-Audio model not found: config.json"},
        {LFM3AudioError::invalidModel("embedding shape"), LFM3AudioError::Kind::invalidModel,
         "Invalid LFM3-Audio model: embedding shape"},
        {LFM3AudioError::contextFull(4161, 4160), LFM3AudioError::Kind::contextFull,
         "LFM3-Audio context full: 4161 positions needed, 4160 available"},
        {LFM3AudioError::processingFailed("empty feed"), LFM3AudioError::Kind::processingFailed,
         "LFM3-Audio processing failed: empty feed"},
        {LFM3AudioError::lowDiskSpace(29'999'999'999, "compile failed"), LFM3AudioError::Kind::lowDiskSpace,
         "LFM3-Audio failed to load with 29 GB free disk; the system likely purged Core ML's compile cache "
         "mid-load. Free at least 30 GB and retry: compile failed"},
        {LFM3AudioError::speechNotLoaded(), LFM3AudioError::Kind::speechNotLoaded,
         "LFM3-Audio speech models are not loaded (load with includeSpeech: true)"},
        {LFM3AudioError::liveSessionActive(), LFM3AudioError::Kind::liveSessionActive,
         "A LFM3-Audio live transcription session is active; finish it first"},
        {LFM3AudioError::noLiveSession(), LFM3AudioError::Kind::noLiveSession,
         "No LFM3-Audio live transcription session; call startLiveTranscription() first"},
    };
    for (const auto& c : cases) {
        // The rows share the same expectation lines, so the trace is what tells which row a
        // failure belongs to.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
        // Only a load that failed for lack of disk keeps the downloaded files.
        EXPECT_EQ(c.error.preservesModelCache(), c.kind == LFM3AudioError::Kind::lowDiskSpace);
    }
}

TEST(LFM3AudioErrorTest, CarriesItsValuesAndIsCaughtAsACachePreservingError) {
    const auto full = LFM3AudioError::contextFull(100, 0);
    EXPECT_EQ(full.needed(), 100);
    EXPECT_EQ(full.available(), 0);
    EXPECT_STREQ(full.what(), "LFM3-Audio context full: 100 positions needed, 0 available");

    // Gigabytes round toward zero; below one gigabyte says 0.
    EXPECT_NE(std::string(LFM3AudioError::lowDiskSpace(999'999'999, "x").what()).find(" with 0 GB free"),
              std::string::npos);
    try {
        throw LFM3AudioError::lowDiskSpace(5'000'000'000, "disk full");
    } catch (const ModelCachePreservingError& preserving) {
        EXPECT_TRUE(preserving.preservesModelCache());
        // The cast to a reference throws std::bad_cast if the caught object is of another type,
        // which fails the test instead of reading a wrong object.
        const auto& error = dynamic_cast<const LFM3AudioError&>(preserving);
        EXPECT_EQ(error.freeBytes(), 5'000'000'000);
        EXPECT_EQ(error.detail(), "disk full");
    }
}

}  // namespace
}  // namespace aurelon
