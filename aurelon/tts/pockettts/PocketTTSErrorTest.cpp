/*
 * Checks through a table of cases that each factory sets its kind and puts the text into the
 * message as given, and that the error can be caught as the shared base type.
 */
#include "aurelon/tts/pockettts/PocketTTSError.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(PocketTTSErrorTest, DescriptionsInsertTheTextUnchanged) {
    struct Case {
        PocketTTSError error;
        PocketTTSError::Kind kind;
        const char* description;
    };
    // The empty and the padded name show that nothing is trimmed: "" leaves two spaces in a row,
    // and " mimi " keeps its own beside the template's.
    const Case cases[] = {
        {PocketTTSError::downloadFailed("HTTP 404"), PocketTTSError::Kind::downloadFailed,
         "Download failed: HTTP 404"},
        {PocketTTSError::corruptedModel("flowlm_step"), PocketTTSError::Kind::corruptedModel,
         "Model flowlm_step is corrupted"},
        {PocketTTSError::modelNotFound(""), PocketTTSError::Kind::modelNotFound, "Model  not found"},
        {PocketTTSError::modelNotFound(" mimi "), PocketTTSError::Kind::modelNotFound,
         "Model  mimi  not found"},
        {PocketTTSError::processingFailed("PocketTTS model not initialized"),
         PocketTTSError::Kind::processingFailed, "Processing failed: PocketTTS model not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
    EXPECT_THROW(throw PocketTTSError::processingFailed("x"), Error);
}

}  // namespace
}  // namespace aurelon
