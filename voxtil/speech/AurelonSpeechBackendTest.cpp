/*
 * Runs AurelonSpeechBackend against the real library, with small scripted models served by a test
 * hub in place of the real downloads. One test follows recognition from download to token timings,
 * one follows boosting from download to a rewritten name, and one checks that a missing CTC pair
 * is reported. The models root is the fixture's folder, so the tests also cover where files are
 * stored.
 */
#include "voxtil/speech/AurelonSpeechBackend.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestAudio.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace voxtil {
namespace {

namespace tp = testing::parakeet;

class AurelonSpeechBackendTest : public testing::HubTest {
protected:
    // As a fixture member this spans the whole of each test, so the result does not hang on what
    // the surrounding environment sets for the variable.
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
};

TEST_F(AurelonSpeechBackendTest, DownloadsLoadsAndTranscribesThroughTheLibrary) {
    // Marks a piece as the start of a word. It comes back as a space, which is why the first token
    // is " good" while the joined text is "good day" with no leading space.
    const std::string marker = "\xE2\x96\x81";
    tp::ModelSetScript script;
    // Tokens 21 and 22 are what the model will emit; the pieces below give them their text.
    script.tokens = {{21, 2, 1}, {22, 5, 1}};
    script.pieces = {{21, marker + "good"}, {22, marker + "day"}};
    const auto repo = aurelon::AsrModelVersionInfo::repo(aurelon::AsrModelVersion::wren3Clean);
    testing::TemporaryDirectory scratch{"parakeet-set"};
    // The set is written to a scratch folder and served from there, so the backend has to download
    // it into its own models folder.
    tp::writeModelSet(scratch / repo.folderName(), tp::ModelVersion::wren3Clean, script);
    tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());

    AurelonSpeechBackend backend(models.path());
    std::vector<double> fractions;
    auto set = backend.downloadAndLoadAsrModels(SpeechBackend::ModelVersion::wren3Clean,
                                                SpeechBackend::EncoderPrecision::int8,
                                                [&](double fraction) { fractions.push_back(fraction); }, {});
    // Models go in before the layer count is asked for, and that count then shapes the decoder
    // state.
    auto recognizer = backend.makeRecognizer();
    recognizer->loadModels(set);
    EXPECT_EQ(recognizer->decoderLayerCount(), 2);
    auto state = backend.makeDecoderState(recognizer->decoderLayerCount());
    auto reuse = backend.makeWindowReuse(16);
    // The samples are pure silence: the words come from the script, so this checks the plumbing
    // and not the recognition of speech.
    const auto result = recognizer->transcribe(std::vector<float>(16000, 0.0f), *state, reuse.get());
    EXPECT_EQ(result.text, "good day");
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 2u);
    EXPECT_EQ((*result.tokenTimings)[0].tokenId, 21);
    EXPECT_EQ((*result.tokenTimings)[0].token, " good");
    // Times are compared with a tolerance because they are floating-point results.
    EXPECT_NEAR((*result.tokenTimings)[1].startTime, 0.32, 1e-9);

    // Too little audio is the library's error, passed on.
    EXPECT_THROW(recognizer->transcribe(std::vector<float>(100, 0.0f), *state, nullptr), std::exception);
}

TEST_F(AurelonSpeechBackendTest, DownloadsTheCtcPairAndRewritesANameTheAudioSays) {
    namespace pair = testing::ctc;
    const auto repo = aurelon::CtcModelVariant(aurelon::CtcModelVariant::ctc110m).repo();
    testing::TemporaryDirectory scratch{"ctc-pair"};
    pair::writeModelPair(scratch / "pair");
    hub.addTree(repo.remotePath(), scratch / "pair" / "MelSpectrogram.mlmodelc", "MelSpectrogram.mlmodelc");
    hub.addTree(repo.remotePath(), scratch / "pair" / "AudioEncoder.mlmodelc", "AudioEncoder.mlmodelc");
    hub.addFile(repo.remotePath(), "vocab.json", pair::vocabJson());
    hub.addFile(repo.remotePath(), "tokenizer.json", pair::tokenizerJson());

    AurelonSpeechBackend backend(models.path());
    // An empty stop token can never request a stop, so the download runs to its end.
    auto ctc = backend.downloadAndLoadCtcModels(SpeechBackend::CtcVariant::ctc110m, {});
    ASSERT_TRUE(ctc);
    // The files land in the models root under the repository's folder name.
    EXPECT_TRUE(std::filesystem::exists(models.path() / repo.folderName() / "vocab.json"));

    SpeechBackend::VocabularyContext vocabulary;
    // The term has no aliases, so the match has to come from the name itself. Its five letters are
    // above the minimum length of three.
    vocabulary.terms = {{"Carla", std::nullopt}};
    vocabulary.alpha = 0.5;
    vocabulary.minCtcScore = -12;
    vocabulary.minSimilarity = 0.52;
    vocabulary.minCombinedConfidence = 0.54;
    vocabulary.minTermLength = 3;
    auto session = backend.makeBoostingSession(vocabulary, ctc);

    const auto tokenizer = aurelon::CtcTokenizer::load(scratch / "pair");
    const auto carla = aurelon::testaudio::say(*tokenizer, {"hello", "carla"});
    std::vector<SpeechBackend::TokenTiming> timings;
    // The timings belong to the misheard transcript, "hello carl", while the audio says "hello
    // carla". That mismatch is what rescoring has to find.
    for (const auto& t : aurelon::testaudio::timingsFor({"hello", "carl"}, carla))
        timings.push_back({t.tokenId, t.token, t.startTime, t.endTime, t.confidence});

    const auto rewritten = session->rescore("hello carl", timings, carla.audio);
    ASSERT_TRUE(rewritten);
    // The audio was made from lower-case "carla"; the capital comes from the vocabulary term.
    EXPECT_EQ(rewritten->text, "hello Carla");
    EXPECT_TRUE(rewritten->wasModified);
    ASSERT_EQ(rewritten->replacements.size(), 1u);
    EXPECT_EQ(rewritten->replacements[0].replacementWord, "Carla");
    EXPECT_TRUE(rewritten->replacements[0].shouldReplace);

    // Audio that says the transcript's own word leaves it alone; no timings or no audio give nothing.
    const auto carl = aurelon::testaudio::say(*tokenizer, {"hello", "carl"});
    std::vector<SpeechBackend::TokenTiming> carlTimings;
    for (const auto& t : aurelon::testaudio::timingsFor({"hello", "carl"}, carl))
        carlTimings.push_back({t.tokenId, t.token, t.startTime, t.endTime, t.confidence});
    const auto kept = session->rescore("hello carl", carlTimings, carl.audio);
    // Both outcomes leave the transcript as it was: no output at all, or output that is marked
    // unmodified and repeats the text.
    EXPECT_TRUE(!kept || (!kept->wasModified && kept->text == "hello carl"));
    EXPECT_FALSE(session->rescore("hello carl", {}, carla.audio));
    EXPECT_FALSE(session->rescore("hello carl", timings, {}));

    // Handles of another backend are refused.
    class Foreign final : public SpeechBackend::CtcModelSet {};
    // Foreign derives from the same interface and therefore compiles as an argument; only the cast
    // at run time can turn it away.
    EXPECT_THROW(backend.makeBoostingSession(vocabulary, std::make_shared<Foreign>()), std::invalid_argument);
}

// This test serves no files for the pair, so the load fails. The backend logs at most once but
// rethrows, and the exception must arrive here.
TEST_F(AurelonSpeechBackendTest, AMissingCtcPairIsAnError) {
    AurelonSpeechBackend backend(models.path());
    EXPECT_THROW(backend.downloadAndLoadCtcModels(SpeechBackend::CtcVariant::ctc06b, {}), std::exception);
}

}  // namespace
}  // namespace voxtil
