/*
 * Pins down the exact message of every error kind and the facts that the accessors return. The
 * first test runs a table of errors through the same three checks; the second builds single errors
 * and reads their fields back, down to rethrowing a nested exception. Since the messages are
 * compared in full, any change of wording in a factory needs the same change in the table.
 */
#include "aurelon/tts/kokoro/KokoroAneError.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "aurelon/tts/kokoro/KokoroAneConstants.h"

namespace aurelon {
namespace {

using E = KokoroAneError;

// Nothing ties the table to the enum, so a new Kind goes untested until a row is added by hand.
TEST(KokoroAneErrorTest, EveryCaseRendersItsFixedMessage) {
    // Wrapped by the 'albert' row below, whose expected text therefore ends with this error's
    // complete message, including its own full stop.
    const auto nested = std::make_exception_ptr(E::phonemeSequenceTooLong(600));
    struct Case {
        E error;
        E::Kind kind;
        std::string message;
    };
    // Kinds with a branch or a loop behind their message have several rows: voiceNotFound is tried
    // with one, two and no available voices, and predictionFailed with a nested error of this
    // class and with a plain std::runtime_error.
    const Case cases[] = {
        {E::modelNotLoaded("KokoroAlbert"), E::Kind::modelNotLoaded,
         "KokoroAne model 'KokoroAlbert' not loaded. Call initialize() first."},
        {E::downloadFailed("HTTP 404"), E::Kind::downloadFailed, "KokoroAne download failed: HTTP 404"},
        {E::vocabMissing("/models/kokoro/vocab.json"), E::Kind::vocabMissing,
         "KokoroAne vocab.json not found at /models/kokoro/vocab.json."},
        {E::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"), E::Kind::vocabParseFailed,
         "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {E::voicePackMissing("/m/af_heart.bin"), E::Kind::voicePackMissing,
         "KokoroAne voice pack not found at /m/af_heart.bin."},
        {E::voiceNotFound("xx_nobody", KokoroAneVariant::french, KokoroAneConstants::frenchVoices()),
         E::Kind::voiceNotFound,
         "KokoroAne voice 'xx_nobody' is not available for the french variant. Available: ff_siwis"},
        {E::voiceNotFound("v", KokoroAneVariant::japanese, {"a", "b"}), E::Kind::voiceNotFound,
         "KokoroAne voice 'v' is not available for the japanese variant. Available: a, b"},
        {E::voiceNotFound("v", KokoroAneVariant::english, {}), E::Kind::voiceNotFound,
         "KokoroAne voice 'v' is not available for the english variant. Available: "},
        {E::invalidVoicePack("too short"), E::Kind::invalidVoicePack,
         "KokoroAne voice pack is invalid: too short"},
        {E::phonemeSequenceTooLong(600), E::Kind::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {E::inputProcessingFailed("empty text"), E::Kind::inputProcessingFailed,
         "KokoroAne input processing failed: empty text"},
        {E::acousticFramesExceedCap(2001, 2000), E::Kind::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
        {E::predictionFailed("albert", nested), E::Kind::predictionFailed,
         "KokoroAne stage 'albert' failed: KokoroAne phoneme sequence has 600 characters (max 510)."},
        {E::predictionFailed("tail", std::make_exception_ptr(std::runtime_error("op 'conv' failed"))),
         E::Kind::predictionFailed, "KokoroAne stage 'tail' failed: op 'conv' failed"},
        {E::unexpectedOutputShape("prosody", "[1, 2]", "[1, 3]"), E::Kind::unexpectedOutputShape,
         "KokoroAne stage 'prosody' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {E::nonFiniteModelOutput("postAlbert", "duration"), E::Kind::nonFiniteModelOutput,
         "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime "
         "mis-executed the model on this OS (seen on iOS 27 betas)."},
        {E::audioConversionFailed("no samples"), E::Kind::audioConversionFailed,
         "KokoroAne audio conversion failed: no samples"},
    };
    for (const auto& c : cases) {
        // Adds the expected message to a failure's output; without it, all rows would report the
        // same source position.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.message);
        // Compares the characters, not the pointers, as what() returns a C string.
        EXPECT_STREQ(c.error.what(), c.message.c_str());
    }
}

TEST(KokoroAneErrorTest, CasesKeepTheirFacts) {
    const E notFound = E::voiceNotFound("v", KokoroAneVariant::mandarin, {"zf_001"});
    EXPECT_EQ(notFound.text(), "v");
    // The expected value is spelled out as a KokoroAneVariant to compare with the optional's
    // content. An empty optional would be unequal, so this also proves that the variant was set.
    EXPECT_EQ(notFound.variant(), KokoroAneVariant(KokoroAneVariant::mandarin));
    // A second name in these braces would need parentheses around the whole expression, because
    // the preprocessor splits macro arguments at commas inside braces.
    EXPECT_EQ(notFound.available(), std::vector<std::string>{"zf_001"});
    EXPECT_EQ(E::vocabMissing("/a/vocab.json").url(), std::filesystem::path("/a/vocab.json"));
    // 511 is the first length above the limit of 510.
    EXPECT_EQ(E::phonemeSequenceTooLong(511).count(), 511);
    // The two numbers differ so that swapped fields would show; the same goes for the strings of
    // the shape error below.
    const E cap = E::acousticFramesExceedCap(2400, 2000);
    EXPECT_EQ(cap.count(), 2400);
    EXPECT_EQ(cap.cap(), 2000);
    const E shape = E::unexpectedOutputShape("prosody", "a", "b");
    EXPECT_EQ(shape.text(), "prosody");
    EXPECT_EQ(shape.expected(), "a");
    EXPECT_EQ(shape.got(), "b");

    const E failed = E::predictionFailed("noise", std::make_exception_ptr(E::modelNotLoaded("x")));
    // rethrow_exception does not return, so the check in the handler cannot be skipped silently.
    // An exception of another type would pass the handler by and fail the test, which shows that
    // the nested error keeps its type.
    try {
        std::rethrow_exception(failed.underlying());
    } catch (const E& inner) {
        EXPECT_EQ(inner.kind(), E::Kind::modelNotLoaded);
    }
}

}  // namespace
}  // namespace aurelon
