/*
 * Checks the wording and stored values of VeskTtsError. A table pairs errors made by its factories
 * with the kind and the full message each must carry, and a second test reads the stored values
 * back and catches an error through the base type Error. Messages are compared whole, so a change
 * of wording fails here.
 */
#include "aurelon/tts/vesktts/VeskTtsError.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(VeskTtsErrorTest, EveryCaseHasItsFixedDescription) {
    struct Case {
        VeskTtsError error;
        VeskTtsError::Kind kind;
        const char* description;
    };
    const Case cases[] = {
        {VeskTtsError::downloadFailed("HTTP 404"), VeskTtsError::Kind::downloadFailed,
         "VeskTTS model download failed: HTTP 404"},
        {VeskTtsError::modelFileNotFound("tokens.txt"), VeskTtsError::Kind::modelFileNotFound,
         "VeskTTS model file not found: tokens.txt"},
        {VeskTtsError::corruptedModel("FmDecoder.mlmodelc", "bad weights"),
         VeskTtsError::Kind::corruptedModel, "VeskTTS model FmDecoder.mlmodelc failed to load: bad weights"},
        {VeskTtsError::tokenizerFailed("bundled G2P resources missing"), VeskTtsError::Kind::tokenizerFailed,
         "VeskTTS tokenizer failure: bundled G2P resources missing"},
        {VeskTtsError::invalidPromptAudio("empty"), VeskTtsError::Kind::invalidPromptAudio,
         "VeskTTS prompt audio invalid: empty"},
        {VeskTtsError::inputTooLong("300 tokens"), VeskTtsError::Kind::inputTooLong,
         "VeskTTS input exceeds the fixed CoreML shape bucket: 300 tokens"},
        {VeskTtsError::degenerateDuration(10, 12), VeskTtsError::Kind::degenerateDuration,
         "VeskTTS duration estimate is degenerate: features length 10 < token count 12 yields < 1 frame per "
         "token, which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
        {VeskTtsError::inferenceFailed("TextEncoder", "no token_embeds"), VeskTtsError::Kind::inferenceFailed,
         "VeskTTS inference failed at TextEncoder: no token_embeds"},
        {VeskTtsError::notInitialized(), VeskTtsError::Kind::notInitialized,
         "VeskTTS is not initialized. Call initialize() first."},
    };
    for (const Case& c : cases) {
        // Adds the expected message to a failure's output, which tells which row of the table
        // failed.
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.kind(), c.kind);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
    }
}

TEST(VeskTtsErrorTest, KeepsItsValuesAndIsALibraryError) {
    // With two strings, text() gives the first, the model's name, and underlying() the second, the
    // reason.
    const VeskTtsError corrupted = VeskTtsError::corruptedModel("Vocoder282.mlmodelc", "missing op gelu");
    EXPECT_EQ(corrupted.text(), "Vocoder282.mlmodelc");
    EXPECT_EQ(corrupted.underlying(), "missing op gelu");
    // A negative length and a count beyond 32 bits must both come back unchanged, so neither value
    // may be clamped or narrowed on its way through the error.
    const VeskTtsError degenerate = VeskTtsError::degenerateDuration(-3, 1234567890123);
    EXPECT_EQ(degenerate.featuresLength(), -3);
    EXPECT_EQ(degenerate.tokensCount(), 1234567890123);
    EXPECT_NE(std::string(degenerate.what()).find("features length -3 < token count 1234567890123 yields"),
              std::string::npos);
    // EXPECT_THROW also accepts a derived type, so this passes because VeskTtsError is an Error.
    EXPECT_THROW(throw VeskTtsError::notInitialized(), Error);
}

}  // namespace
}  // namespace aurelon
