/*
 * Pins the exact wording of the StyleTTS2 errors and the values they carry. One table pairs an
 * error from each factory with its kind and full message, so a change of wording in `describe`
 * must be repeated here. The other tests read values back through the accessors and the base
 * class, and check the chunk limit derived from the bucket sizes.
 */
#include "aurelon/tts/styletts2/StyleTTS2Error.h"

#include <gtest/gtest.h>

#include <set>

#include "aurelon/tts/styletts2/StyleTTS2Constants.h"

namespace aurelon {
namespace {

using K = StyleTTS2Error::Kind;

TEST(StyleTTS2ErrorTest, EveryCaseHasItsFixedDescriptionWithTheValuesInPlace) {
    struct Case {
        StyleTTS2Error error;
        K kind;
        std::string description;
    };
    // The limit 256 in the `noBucketAvailable` rows comes from the bucket table, while
    // `textTooLong` prints the limit it was given. The row with 1234567 shows that digits are not
    // grouped.
    const std::vector<Case> cases{
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), K::modelFileNotFound,
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad weights"), K::corruptedModel,
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad weights)"},
        {StyleTTS2Error::downloadFailed("HTTP 404"), K::downloadFailed,
         "StyleTTS2 download failed: HTTP 404"},
        {StyleTTS2Error::unsupportedReferenceAudio("no frames"), K::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: no frames"},
        {StyleTTS2Error::textTooLong(300, 256), K::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), K::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::noBucketAvailable(1234567), K::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 1234567 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("x"), K::phonemizationFailed,
         "StyleTTS2 phonemization failed: x"},
        {StyleTTS2Error::inferenceFailed("duration_logits", "NaN"), K::inferenceFailed,
         "StyleTTS2 duration_logits inference failed: NaN"},
        {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 12]"), K::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]"},
        {StyleTTS2Error::notInitialized(), K::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    std::set<K> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.description);
        // `errorDescription()` has to return the same text as `what()`.
        EXPECT_EQ(c.error.errorDescription(), c.description);
        kinds.insert(c.kind);
    }
    // The eleven rows hold ten kinds, because `noBucketAvailable` appears twice. A new kind needs
    // a row of its own and a higher count here.
    EXPECT_EQ(kinds.size(), 10u);  // every case described
}

TEST(StyleTTS2ErrorTest, KeepsTheAssociatedValuesForCallers) {
    // Three different strings are used so that a mix-up of stage, expected and actual shape would
    // show.
    const auto shape = StyleTTS2Error::invalidTensorShape("glue", "256 values", "255");
    EXPECT_EQ(shape.text(), "glue");
    EXPECT_EQ(shape.expected(), "256 values");
    EXPECT_EQ(shape.got(), "255");
    const auto tooLong = StyleTTS2Error::textTooLong(300, 256);
    EXPECT_EQ(tooLong.tokenCount(), 300);
    EXPECT_EQ(tooLong.maxLength(), 256);
    const auto failed = StyleTTS2Error::inferenceFailed("bert", "oops");
    EXPECT_EQ(failed.text(), "bert");
    EXPECT_EQ(failed.underlying(), "oops");
    // Reading through an `Error` reference shows that a handler that knows only the base class
    // still gets the full message. `EXPECT_STREQ` compares characters, where `EXPECT_EQ` on two C
    // strings would compare pointers.
    const Error& base = failed;
    EXPECT_STREQ(base.what(), "StyleTTS2 bert inference failed: oops");
}

TEST(StyleTTS2ErrorTest, ConstantsDeriveTheLongestChunkFromTheLargestBucket) {
    // 256 - 1 = 255, leaving one place in the largest bucket for the pad id. The number is written
    // out, so changing the largest bucket fails here until this line is updated too.
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
}

}  // namespace
}  // namespace aurelon
