/*
 * Builds errors through their factories and compares kind and text with literals, so a change of
 * wording or of an argument's place in it fails here. The table holds one row per message, and the
 * voice error has three. The checks after the table cover the values an error keeps beside its
 * text.
 */
#include "aurelon/tts/molvane/MolvaneError.h"

#include <gtest/gtest.h>

#include "aurelon/tts/molvane/MolvaneConstants.h"

namespace aurelon {
namespace {

TEST(MolvaneErrorTest, EveryCaseSaysItsFixedMessage) {
    struct Case {
        MolvaneError error;
        MolvaneError::Kind kind;
        std::string message;
    };
    // The three unsupportedVoice rows show that the version string selects the list of voices: 1.2
    // names four, 1.0 names one, and 2.0, which has no list to show, gives "?" and still yields a
    // complete message. The durationOverflow row also ties MolvaneConstants::maxFrames to 4000,
    // because the expected text spells the number out.
    const Case cases[] = {
        {MolvaneError::downloadFailed("timed out"), MolvaneError::Kind::downloadFailed,
         "Molvane model download failed: timed out"},
        {MolvaneError::modelFileNotFound("vocab.json"), MolvaneError::Kind::modelFileNotFound,
         "Molvane model file not found: vocab.json"},
        {MolvaneError::corruptedModel("molvane_g2p.json", "symbol <s2> missing"),
         MolvaneError::Kind::corruptedModel,
         "Molvane model molvane_g2p.json failed to load: symbol <s2> missing"},
        {MolvaneError::unsupportedComputeUnits("all"), MolvaneError::Kind::unsupportedComputeUnits,
         "Molvane does not support compute units all: the LSTMs abort on the GPU. Use .cpuOnly or "
         ".cpuAndNeuralEngine."},
        {MolvaneError::inputProcessingFailed("nothing to speak"), MolvaneError::Kind::inputProcessingFailed,
         "Molvane input processing failed: nothing to speak"},
        {MolvaneError::unsupportedVoice("hf_alpha", "1.2"), MolvaneError::Kind::unsupportedVoice,
         "Molvane 1.2 has no voice hf_alpha; its voices are af_heart, bf_isabella, am_puck, bm_fable."},
        {MolvaneError::unsupportedVoice("bf_isabella", "1.0"), MolvaneError::Kind::unsupportedVoice,
         "Molvane 1.0 has no voice bf_isabella; its voices are af_heart."},
        {MolvaneError::unsupportedVoice("af_heart", "2.0"), MolvaneError::Kind::unsupportedVoice,
         "Molvane 2.0 has no voice af_heart; its voices are ?."},
        {MolvaneError::durationOverflow(4001, MolvaneConstants::maxFrames),
         MolvaneError::Kind::durationOverflow,
         "Predicted duration 4001 frames exceeds the model limit (4000); shorten the input."},
        {MolvaneError::predictionFailed("G2P output 'best' missing"), MolvaneError::Kind::predictionFailed,
         "Molvane CoreML prediction failed: G2P output 'best' missing"},
        {MolvaneError::notInitialized(), MolvaneError::Kind::notInitialized,
         "Molvane backend is not initialized; call initialize() first."},
    };
    for (const Case& c : cases) {
        // The rows share the checks below, so the trace tells which of them failed.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.message);
        EXPECT_EQ(c.error.errorDescription(), c.message);
    }
    // The numbers stay readable as numbers: 4001 predicted frames against a limit of 4000.
    const MolvaneError overflow = MolvaneError::durationOverflow(4001, 4000);
    EXPECT_EQ(overflow.frames(), 4001);
    EXPECT_EQ(overflow.maxFrames(), 4000);
    // text() gives back the first argument, the file, and underlying() the second, the reason.
    const MolvaneError corrupted = MolvaneError::corruptedModel("a.json", "why");
    EXPECT_EQ(corrupted.text(), "a.json");
    EXPECT_EQ(corrupted.underlying(), "why");
}

}  // namespace
}  // namespace aurelon
