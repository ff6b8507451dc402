/*
 * Runs one table of errors, one per kind, through the factories and checks the kind and message
 * each object carries.
 */
#include "aurelon/tts/shared/TTSError.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(TTSErrorTest, MessagesInsertTheTextAsItIs) {
    struct Case {
        TTSError error;
        TTSError::Kind kind;
        std::string message;
    };
    // The processingFailed row carries no text, so its message keeps the colon and the trailing
    // space.
    const Case cases[] = {
        {TTSError::downloadFailed("timed out"), TTSError::Kind::downloadFailed, "Download failed: timed out"},
        {TTSError::corruptedModel("G2PEncoder"), TTSError::Kind::corruptedModel,
         "Model G2PEncoder is corrupted"},
        {TTSError::modelNotFound("kokoro"), TTSError::Kind::modelNotFound, "Model kokoro not found"},
        {TTSError::processingFailed(""), TTSError::Kind::processingFailed, "Processing failed: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.message);
        EXPECT_STREQ(c.error.what(), c.message.c_str());
    }
    // text() gives back the bare "kokoro", without the words that the message puts around it.
    EXPECT_EQ(TTSError::modelNotFound("kokoro").text(), "kokoro");
}

}  // namespace
}  // namespace aurelon
