/*
 * Takes the speech backend through a whole transcription with a scripted model set served from a
 * test hub, then checks that it refuses custom vocabulary. The first test writes the model folder
 * and serves it before the backend asks for it, then follows a caller's order: download and load
 * the set, give it to a recognizer, make the decoder state, transcribe. The audio is all zeros, so
 * the expected words come from the script and not from any sound.
 */
#include "voxtil/AurelonSpeechBackend.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace voxtil {
namespace {

namespace tp = testing::parakeet;

class AurelonSpeechBackendTest : public testing::HubTest {
protected:
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
};

TEST_F(AurelonSpeechBackendTest, DownloadsLoadsAndTranscribesThroughTheLibrary) {
    // These are the UTF-8 bytes of U+2581, with which SentencePiece marks the start of a word. It
    // comes back as a space in a token's text (" good"), while the whole text has no leading space
    // ("good day").
    const std::string marker = "\xE2\x96\x81";
    tp::ModelSetScript script;
    script.tokens = {{21, 2, 1}, {22, 5, 1}};
    script.pieces = {{21, marker + "good"}, {22, marker + "day"}};
    const auto repo = aurelon::AsrModelVersionInfo::repo(aurelon::AsrModelVersion::wren3Clean);
    testing::TemporaryDirectory scratch{"parakeet-set"};
    tp::writeModelSet(scratch / repo.folderName(), tp::ModelVersion::wren3Clean, script);
    tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());

    AurelonSpeechBackend backend(models.path());
    std::vector<double> fractions;
    auto set = backend.downloadAndLoadAsrModels(SpeechBackend::ModelVersion::wren3Clean,
                                                SpeechBackend::EncoderPrecision::int8,
                                                [&](double fraction) { fractions.push_back(fraction); });
    auto recognizer = backend.makeRecognizer();
    recognizer->loadModels(set);
    EXPECT_EQ(recognizer->decoderLayerCount(), 2);
    // The state is sized from the recognizer's layer count, so it is made after loadModels.
    auto state = backend.makeDecoderState(recognizer->decoderLayerCount());
    auto reuse = backend.makeWindowReuse(16);
    const auto result = recognizer->transcribe(std::vector<float>(16000, 0.0f), *state, reuse.get());
    EXPECT_EQ(result.text, "good day");
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 2u);
    EXPECT_EQ((*result.tokenTimings)[0].tokenId, 21);
    EXPECT_EQ((*result.tokenTimings)[0].token, " good");
    EXPECT_NEAR((*result.tokenTimings)[1].startTime, 0.32, 1e-9);

    // Too little audio is the library's error, passed on.
    EXPECT_THROW(recognizer->transcribe(std::vector<float>(100, 0.0f), *state, nullptr), std::exception);
}

TEST_F(AurelonSpeechBackendTest, CustomVocabularyIsNotAvailable) {
    AurelonSpeechBackend backend(models.path());
    try {
        backend.downloadAndLoadCtcModels(SpeechBackend::CtcVariant::ctc110m);
        // Reached only when nothing was thrown; an exception of a type other than
        // std::runtime_error passes the handler and fails the test as well.
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "custom vocabulary is not available in this build");
    }
    EXPECT_THROW(backend.makeBoostingSession({}, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace voxtil
