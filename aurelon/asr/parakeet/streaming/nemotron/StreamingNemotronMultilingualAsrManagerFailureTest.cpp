/*
 * Runs the multilingual streaming manager on scripted model directories and checks what it reports
 * and what state it keeps when a model, the audio or the vocabulary fails it, and that a split
 * encoder gives the whole encoder's results. Each test describes a directory, has the fixture
 * write it with a shared two-word script, loads it and feeds it audio. Results are read from the
 * returned text and timings, the error's detail, or the counters and buffers of inspect(). Failure
 * cases check the state after the throw as well as the error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTestSupport.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/nemotron/NemotronTestSupport.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr std::size_t kChunk = 17920;
// kHello and kWorld are positions in the script's symbol list, used to spell audio frame by frame,
// with -1 for a frame without a token. The ids are what the models emit: position 0 becomes token
// 17, whose piece is "▁hello".
constexpr int kHello = 0, kWorld = 1;
constexpr std::int32_t kHelloId = 17, kWorldId = 18;

tn::ModelSetScript script() {
    tn::ModelSetScript s;
    // The order here must follow kHello and kWorld, which index this list.
    s.symbols = {tn::Symbol::token(kHelloId), tn::Symbol::token(kWorldId)};
    s.pieces = {{kHelloId, "\u2581hello"}, {kWorldId, "\u2581world"}};
    return s;
}

// Turns the outcome into a string, so one comparison covers both a wrong message and a call that
// did not throw. Exceptions other than ASRError pass through and fail the test.
std::string detailOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ASRError& error) {
        return error.detail();
    }
    return "(no error)";
}

class MultilingualFailureTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, tn::MultilingualDirectory d) {
        // The shared script replaces any script the caller put in d; everything else in d is
        // written as given.
        d.script = script();
        const fs::path path = folder / name;
        tn::writeMultilingualDirectory(path, d);
        return path;
    }

    // GoogleTest builds a new fixture for each test, so these settings, the folder and the log
    // capture start afresh every time.
    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::ScopedEnvironment tripleStage{"AURELON_DISABLE_TRIPLE_STAGE", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-failure"};
    testing::LogCapture logs;
};

TEST_F(MultilingualFailureTest, AMissingDecodeOutputNamesThePathThatLacksIt) {
    // The set of models decides which decode path the manager takes, and one output is left out of
    // one model on that path. Only the last row needs encoderProj, because decoder_joint_noencproj
    // works on frames the encoder has already projected.
    struct Case {
        std::set<std::string> models;
        std::string model, output, message;
        bool encoderProj = false;
    };
    const std::vector<Case> cases = {
        {{"decoder", "joint"}, "decoder", "h_out", "Decoder failed"},
        {{"decoder", "joint"}, "decoder", "decoder_out", "Decoder failed"},
        {{"decoder", "joint"}, "joint", "logits", "Joint failed"},
        {{"decoder_joint"}, "decoder_joint", "c_out", "Fused decoder_joint failed"},
        {{"decoder_joint_argmax"},
         "decoder_joint_argmax",
         "token_id",
         "Triple-fused decoder_joint_argmax failed"},
        {{"decoder_joint_noencproj"},
         "decoder_joint_noencproj",
         "logits",
         "B3+B1 fused decoder_joint_noencproj failed",
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " without " + c.output);
        tn::MultilingualDirectory d;
        d.models = c.models;
        d.encoderProj = c.encoderProj;
        d.omittedOutputs[c.model] = {c.output};
        Manager manager;
        // The counter gives each case a directory of its own, "missing0" to "missing5".
        manager.loadModels(write("missing" + std::to_string(n++), d));
        const std::vector<float> silence(kChunk, 0.0f);
        // Silence is enough: the decoder models have to run before a frame can be found empty, so
        // the missing output is noticed without any word in the audio.
        EXPECT_EQ(detailOf([&] { manager.process(silence); }), c.message);
        // The chunk stays pending and nothing was taken in.
        EXPECT_EQ(manager.inspect().processedChunks, 0);
        EXPECT_EQ(manager.inspect().audioBufferOffset, 0u);
    }
}

TEST_F(MultilingualFailureTest, AudioTheConverterRefusesIsNeitherKeptNorDecoded) {
    // 44.1 kHz audio with a NaN in it: the resampler refuses it.
    std::vector<float> samples(2 * kChunk, 0.0f);
    // One bad sample is enough to have the whole buffer refused.
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    const auto buffer = tn::pcmBuffer(samples, 44100);

    // Before loading the converter's error comes first.
    Manager unloaded;
    EXPECT_THROW(unloaded.process(*buffer), AudioConverterError);

    Manager manager;
    tn::MultilingualDirectory d;
    manager.loadModels(write("converter", d));
    // Both entry points are tried on one manager before the checks, so samples kept by either
    // would show in the buffer size.
    EXPECT_THROW(manager.appendAudio(*buffer), AudioConverterError);
    EXPECT_THROW(manager.process(*buffer), AudioConverterError);
    EXPECT_EQ(manager.inspect().audioBufferSize, 0u);
    EXPECT_EQ(manager.inspect().processedChunks, 0);
    EXPECT_EQ(manager.statistics().chunkCount, 0);
}

TEST_F(MultilingualFailureTest, ATokenWithoutAPieceIsTimedWithAnEmptyPiece) {
    tn::MultilingualDirectory d;
    // Writes a complete directory first; its tokenizer.json is overwritten below, before
    // loadModels reads it.
    const fs::path path = write("no-piece", d);
    // The vocabulary loses "▁hello".
    auto vocabulary = tn::multilingualVocabulary(d.values.vocabSize, {{kWorldId, "\u2581world"}});
    // Leaving the id out of the pieces above would not rule out a filler entry for it; erasing it
    // guarantees that the id has none.
    vocabulary.erase(kHelloId);
    tn::addLanguageTags(vocabulary, d.languageTags, tn::kFirstTagId);
    testing::streaming::writeTextFile(path / "tokenizer.json", tn::vocabularyJson(vocabulary));
    Manager manager;
    manager.loadModels(path);
    // The words sit in frames 0 and 2. At 0.08 s a frame they are timed 0.00 to 0.08 and 0.16 to
    // 0.24.
    manager.process(tn::spell({kHello, -1, kWorld, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
    const auto [text, timings] = manager.finishWithTokenTimings();
    // A token without a piece adds nothing to the text but keeps its id and its place in the
    // timings.
    EXPECT_EQ(text, "world");
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0], TokenTiming("", kHelloId, 0.0, 0.08, 1.0f));
    EXPECT_EQ(timings[1], TokenTiming("\u2581world", kWorldId, 2 * 0.08, 3 * 0.08, 1.0f));
}

// The split encoder never returns projected frames: the chunk pipeline decodes on the per-frame paths
// without them, and gives what the whole encoder gives on its projected paths.
TEST_F(MultilingualFailureTest, TheSplitEncoderStreamsLikeTheWholeOne) {
    tn::MultilingualDirectory d;
    d.values.chunkMelFrames = 224;
    d.values.totalMelFrames = 233;
    d.encoderProj = true;
    // Both kinds of path are available, so the encoder alone decides: projected frames lead to the
    // noencproj models, and their absence leaves decoder and joint.
    d.models = {"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"};
    const fs::path path = write("split", d);
    tn::MultilingualEncoderOptions options;
    // These shapes repeat the directory's values, since the split encoder is loaded along with
    // that directory's other models and must agree with them.
    options.totalMelFrames = 233;
    options.encoderDim = d.values.encoderDim;
    options.cacheChannelShape = d.values.cacheChannelShape;
    options.cacheTimeShape = d.values.cacheTimeShape;
    const fs::path split = path / "encoder-split" / "2240ms";
    tn::writeSplitEncoder(split, script(), options);

    // Two 2240 ms chunks (28 frames each) and a half.
    std::vector<int> frames(70, -1);
    // The chunks cover frames 0 to 27, 28 to 55 and 56 to 69. Words at 27 and 28 fall on either
    // side of the first boundary, so decoder state lost or a frame repeated there would change the
    // result; the one at 60 lies in the half chunk left for the finish call.
    frames[3] = kHello;
    frames[27] = kWorld;
    frames[28] = kHello;
    frames[60] = kWorld;
    const auto audio = tn::spell(frames);
    const auto run = [&](Manager& manager) {
        manager.process(audio);
        auto result = manager.finishWithTokenTimings();
        return result;
    };
    Manager whole;
    whole.loadModels(path);
    const auto expected = run(whole);
    ASSERT_EQ(expected.first, "hello world hello world");
    // Shows that the reference run really used a projected path; without this the comparison could
    // be between two runs of the same path.
    EXPECT_GT(whole.inspect().modelCalls.at("decoder_joint_noencproj"), 0);

    Manager splitManager;
    splitManager.loadModels(path, split);
    // Compares timings as well as text.
    EXPECT_EQ(run(splitManager), expected);
    const auto calls = splitManager.inspect().modelCalls;
    EXPECT_EQ(calls.count("decoder_joint_noencproj"), 0u);
    EXPECT_EQ(calls.count("joint_noencproj_batched"), 0u);
    // Three chunks, the second encoded ahead while the first decoded.
    EXPECT_EQ(calls.at("encoder"), 2);
    EXPECT_EQ(calls.at("encoder prefetch"), 1);
}

// A chunk of a stateful encoder that fails after the encoder ran leaves the encoder's state as it was.
TEST_F(MultilingualFailureTest, AFailedChunkPutsTheEncoderStateBack) {
    tn::MultilingualDirectory d;
    d.encoder = tn::MultilingualDirectory::Encoder::stateful;
    d.mismatchedDecoder = true;  // every decoder step fails
    Manager manager;
    manager.loadModels(write("stateful", d));
    // The handle is kept so that the last check can tell a state restored in place from one
    // replaced by a new object.
    const auto state = manager.inspect().encoderState;
    ASSERT_TRUE(state);
    // Copies the cache's whole storage inside the callback, giving a snapshot that later changes
    // to the state cannot alter.
    const auto bytes = [&] {
        std::vector<unsigned char> out;
        state->withMultiArray("encoder_cache", [&](platform::coreml::MLMultiArray& array) {
            const auto* data = static_cast<const unsigned char*>(array.dataPointer());
            out.assign(data, data + array.storageByteCount());
        });
        return out;
    };
    const auto before = bytes();
    EXPECT_ANY_THROW(manager.process(std::vector<float>(kChunk, 0.0f)));
    EXPECT_EQ(manager.inspect().modelCalls.at("encoder"), 1);  // the encoder did run and advance it
    // Equal bytes after an encoder run mean the advance was undone, so the chunk can be tried
    // again from the same state.
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(manager.inspect().encoderState, state);
}

}  // namespace
}  // namespace aurelon
