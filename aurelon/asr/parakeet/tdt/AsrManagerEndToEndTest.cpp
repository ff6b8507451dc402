// The recogniser end to end: a scripted Parakeet model set is published on a local hub, downloaded,
// loaded and run on the CPU runtime.

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/mil/PackedWeights.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::parakeet;

// A piece that begins with this marker opens a new word. The token text shows it as a leading
// space, so kMarker + "hel" is expected back as " hel", and a piece without it joins the word
// before.
const std::string kMarker = "\xE2\x96\x81";

// Each test writes a scripted model set, serves it on the hub and reads it back through AsrModels
// into an AsrManager. The script decides the tokens, so the samples a test passes matter for their
// count and loudness, not for what they say.
class AsrManagerEndToEndTest : public testing::HubTest {
protected:
    static tp::ModelSetScript script() {
        tp::ModelSetScript s;
        // Token id, encoder frame and duration in frames. Each token starts where the one before
        // it ends: 3 + 1 = 4, then 4 + 2 = 6. The times in expectScriptedResult are worked out
        // from these numbers, so change both together.
        s.tokens = {{17, 3, 1}, {18, 4, 2}, {19, 6, 1}};
        s.pieces = {{17, kMarker + "hel"}, {18, "lo"}, {19, kMarker + "world"}};
        return s;
    }

    // Writes the version's set and publishes it where the registry looks for that version.
    void publish(AsrModelVersion version, const tp::ModelSetScript& s = script()) {
        const Repo repo = AsrModelVersionInfo::repo(version);
        testing::TemporaryDirectory scratch{"parakeet-set"};
        // The cast carries over the bare numeric value, so the two version enums must give each
        // version the same value. A version inserted into one of them alone would write the set of
        // another version.
        tp::writeModelSet(scratch / repo.folderName(), static_cast<tp::ModelVersion>(version), s);
        tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
    }

    // Uses the same folder name as publish, so tests can damage or remove the downloaded copy
    // while the published one stays whole.
    fs::path folderOf(AsrModelVersion version) const {
        return models / AsrModelVersionInfo::repo(version).folderName();
    }

    // Fits only the default script() decoded from 20000 samples. A failing ASSERT leaves this
    // helper but not the test that called it, so callers must still check what they use
    // afterwards.
    static void expectScriptedResult(const ASRResult& result) {
        EXPECT_EQ(result.text, "hello world");
        EXPECT_DOUBLE_EQ(result.duration, 20000.0 / 16000.0);
        ASSERT_TRUE(result.tokenTimings);
        const auto& t = *result.tokenTimings;
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].token, " hel");
        EXPECT_EQ(t[1].tokenId, 18);
        // Frames 3, 4 and 6, one frame of emission delay, durations 1, 2 and 1 frames.
        EXPECT_NEAR(t[0].startTime, 0.16, 1e-9);
        EXPECT_NEAR(t[0].endTime, 0.24, 1e-9);
        // An encoder frame lasts 0.08 s here. Token 18 starts at (4 - 1) x 0.08 = 0.24 and runs
        // for two frames, to 0.24 + 0.16 = 0.40.
        EXPECT_NEAR(t[1].startTime, 0.24, 1e-9);
        EXPECT_NEAR(t[1].endTime, 0.40, 1e-9);
        EXPECT_NEAR(t[2].startTime, 0.40, 1e-9);
        EXPECT_NEAR(t[2].endTime, 0.48, 1e-9);
        // The first two pieces merge into one word, which takes its start from " hel" (0.16) and
        // its end from "lo" (0.40). The marker on the third piece opens the second word.
        const auto words = buildWordTimings(t);
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[0].word, "hello");
        EXPECT_NEAR(words[0].startTime, 0.16, 1e-9);
        EXPECT_NEAR(words[0].endTime, 0.40, 1e-9);
        EXPECT_EQ(words[1].word, "world");
    }

    // The expected times rest on an emission delay of one frame, so a setting of this variable in
    // the environment of the test run must not reach the decoder.
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
};

TEST_F(AsrManagerEndToEndTest, DownloadsLoadsAndTranscribesEveryVersion) {
    for (auto version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m,
                         AsrModelVersion::tdtJa, AsrModelVersion::summit, AsrModelVersion::wren3Clean}) {
        SCOPED_TRACE(AsrModelVersionInfo::caseName(version));
        publish(version);
        auto set = AsrModels::downloadAndLoad(folderOf(version), std::nullopt, version);
        EXPECT_EQ(set.version, version);
        // This version has no encoder model of its own. runInference then reads the encoder output
        // and its length straight from the preprocessor's result.
        EXPECT_EQ(set.encoder == nullptr, version == AsrModelVersion::tdtCtc110m);

        AsrManager manager;
        EXPECT_FALSE(manager.isAvailable());
        manager.loadModels(std::move(set));
        ASSERT_TRUE(manager.isAvailable());
        EXPECT_EQ(manager.decoderLayerCount(), version == AsrModelVersion::tdtCtc110m ? 1 : 2);
        // The state must have as many layers as the loaded decoder, one for tdtCtc110m and two for
        // the others, so it is made after loadModels.
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        // Silence is enough, as the tokens come from the script. At 20000 samples the clip is also
        // below the 32000 that the empty-decode recovery needs, so one inference pass has to give
        // the result.
        const std::vector<float> samples(20000, 0.0f);
        BatchWindowReuseContext reuse(16);
        expectScriptedResult(manager.transcribe(samples, state, std::nullopt, &reuse));
        EXPECT_EQ(state.lastToken, 19);
        EXPECT_FALSE(state.timeJump);  // a whole utterance is a last window
    }
}

TEST_F(AsrManagerEndToEndTest, RecoversFromACorruptCachedBundle) {
    publish(AsrModelVersion::v3);
    // Called only to fill the cache folder; the loaded models are dropped at once.
    AsrModels::downloadAndLoad(folderOf(AsrModelVersion::v3));
    // A decoder program with an operation no runtime knows: the cache still looks complete, loading fails.
    const fs::path program = folderOf(AsrModelVersion::v3) / "Decoder.mlmodelc" / "model.mil";
    // The inserted text makes the file longer, so finding this size again later shows that the
    // bundle was fetched anew and not merely loaded.
    const auto size = fs::file_size(program);
    std::string text;
    {
        std::ifstream in(program, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto body = text.find("} -> (");
    // Without the match, insert would be given npos and throw std::out_of_range, which would hide
    // the real reason: the program text has changed its form.
    ASSERT_NE(body, std::string::npos);
    // Placed just before the closing brace, so the unknown operation becomes the last statement of
    // the block and the rest of the program stays as it was.
    text.insert(body, "tensor<fp32, [1]> junk = no_such_operation(x = junk)[name = string(\"junk\")];\n    ");
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // load below sees the whole changed file.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << text;

    auto set = AsrModels::downloadAndLoad(folderOf(AsrModelVersion::v3));
    EXPECT_TRUE(logs.contains("First load failed"));
    EXPECT_EQ(fs::file_size(program), size);
    // Takes the other way in: the models are handed to the constructor as a shared set instead of
    // through loadModels.
    AsrManager manager(ASRConfig::defaultConfig(), std::make_shared<const AsrModels>(std::move(set)));
    TdtDecoderState state = TdtDecoderState::make(2);
    expectScriptedResult(manager.transcribe(std::vector<float>(20000, 0.0f), state));
}

TEST_F(AsrManagerEndToEndTest, ForcedDownloadRefillsTheFolderItDownloadsInto) {
    publish(AsrModelVersion::v3);
    const fs::path folder = AsrModels::download(folderOf(AsrModelVersion::v3), false, AsrModelVersion::v3,
                                                ParakeetEncoderPrecision::int8);
    std::ofstream(folder / "stale.txt") << "left over";
    // The forced download gets the very folder the first one returned, so it must empty its own
    // target. The stale file shows the emptying and modelsExist shows the refilling; either check
    // alone would pass with half the work done.
    AsrModels::download(folder, true, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
}

TEST_F(AsrManagerEndToEndTest, RejectsShortAudioAndWorksOnlyWithModels) {
    AsrManager manager;
    TdtDecoderState state = TdtDecoderState::make(2);
    // The answers before a load: two decoder layers, mel chunk context on and no encoder identity.
    // Loading v3 turns the context off and sets the identity, as checked further down.
    EXPECT_EQ(manager.decoderLayerCount(), 2);
    EXPECT_TRUE(manager.melChunkContext());
    EXPECT_FALSE(manager.loadedEncoderIdentity());
    try {
        manager.transcribe(std::vector<float>(20000, 0.0f), state);
        // Reached only when transcribe returns normally. An exception of another type is not
        // caught here and fails the test as well.
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    publish(AsrModelVersion::v3);
    manager.loadModels(AsrModels::downloadAndLoad(folderOf(AsrModelVersion::v3)));
    EXPECT_FALSE(manager.melChunkContext());
    const auto generation = manager.loadedEncoderIdentity();
    ASSERT_TRUE(generation);
    // 4799 samples is just under 0.3 s at 16 kHz, and 0 is the empty clip. Both must be refused as
    // invalid audio although models are now loaded.
    for (std::size_t count : {4799u, 0u}) {
        try {
            manager.transcribe(std::vector<float>(count, 0.0f), state);
            ADD_FAILURE() << count;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
        }
    }
    // Longer than one window: the long-audio road.
    EXPECT_DOUBLE_EQ(manager.transcribe(std::vector<float>(240001, 0.0f), state).duration,
                     240001.0 / 16000.0);
    // A reload is a new model set: windows cached for the old one never answer for it.
    manager.loadModels(AsrModels::downloadAndLoad(folderOf(AsrModelVersion::v3)));
    EXPECT_NE(manager.loadedEncoderIdentity(), generation);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // cleanup takes the models away but leaves the vocabulary readable.
    EXPECT_FALSE(manager.vocabulary()->empty());
}

// With every packed product in bfloat16, or in 8-bit integers (the models' compute units allow reduced
// precision), the greedy transcripts are those of single precision. The encoders run a feed-forward layer of real size
// (its result reaches the output times zero) so that they have products to reduce beside the joint's.
TEST_F(AsrManagerEndToEndTest, ReducedPrecisionProductsGiveTheSameTranscripts) {
    using platform::coreml::mil::ReducedProducts;
    using Precision = platform::accelerate::PackedMatrix::Precision;
    for (auto version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m,
                         AsrModelVersion::tdtJa}) {
        SCOPED_TRACE(AsrModelVersionInfo::caseName(version));
        const Repo repo = AsrModelVersionInfo::repo(version);
        testing::TemporaryDirectory scratch{"parakeet-set"};
        tp::writeModelSet(scratch / repo.folderName(), static_cast<tp::ModelVersion>(version), script(),
                          {.encoderWorkLayers = 1, .encoderWorkWidth = 256});
        tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
        // One list per mode, with unreduced products first, so timings[0] is the reference for the
        // other two.
        std::vector<std::vector<TokenTiming>> timings;
        // The mode is set through a free function and not on the manager, so it would carry over
        // into later tests unless it were put back.
        const ReducedProducts previous = platform::coreml::mil::reducedProducts();
        for (const auto mode : {ReducedProducts::none, ReducedProducts::bfloat16, ReducedProducts::int8}) {
            SCOPED_TRACE(static_cast<int>(mode));
            // Set before the models are loaded, so that loading, transcribing and the compute
            // plans below all see the same mode.
            platform::coreml::mil::setReducedProducts(mode);
            AsrManager manager;
            manager.loadModels(AsrModels::downloadAndLoad(folderOf(version), std::nullopt, version));
            TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
            const auto result = manager.transcribe(std::vector<float>(20000, 0.0f), state);
            expectScriptedResult(result);
            // The helper may have returned early on missing timings, so they are checked again
            // before use. A mode without them leaves the list short, which the size check after
            // the loop reports.
            if (result.tokenTimings) timings.push_back(*result.tokenTimings);
            // Which formats the products took, as the compute plan of every bundle of the set reports.
            std::size_t reduced = 0;
            for (const auto& entry : fs::directory_iterator(folderOf(version))) {
                if (entry.path().extension() != ".mlmodelc") continue;
                const auto plan = platform::coreml::MLComputePlan::load(entry.path(),
                                                                        AsrModels::defaultConfiguration());
                for (const auto& [name, function] : plan->program()->functions) {
                    for (const auto& op : function.block.operations) {
                        const auto format = plan->productPrecision(op);
                        // The conditional binds looser than the comparisons and the ||, so each
                        // operation adds 1 when its product has one of the two reduced formats and
                        // 0 otherwise.
                        reduced += format == Precision::bfloat16 || format == Precision::int8 ? 1 : 0;
                    }
                }
            }
            // On a processor without the format asked for, no product may be reported as reduced,
            // just as in mode none. This keeps the test valid on machines that lack either format.
            const bool expectReduced =
                (mode == ReducedProducts::bfloat16 && platform::accelerate::PackedMatrix::bfloat16Available()) ||
                (mode == ReducedProducts::int8 && platform::accelerate::PackedMatrix::int8Available());
            EXPECT_EQ(reduced > 0, expectReduced);
        }
        // Restored ahead of the ASSERT lines, because a failing ASSERT returns from the test at
        // once.
        platform::coreml::mil::setReducedProducts(previous);
        ASSERT_EQ(timings.size(), 3u);
        for (std::size_t f = 1; f < timings.size(); ++f) {
            ASSERT_EQ(timings[0].size(), timings[f].size());
            for (std::size_t t = 0; t < timings[0].size(); ++t) {
                EXPECT_EQ(timings[0][t].tokenId, timings[f][t].tokenId);
                // Compared exactly, not with a tolerance: equal tokens on equal frames must give
                // the very same times in each mode.
                EXPECT_EQ(timings[0][t].startTime, timings[f][t].startTime);
                EXPECT_EQ(timings[0][t].endTime, timings[f][t].endTime);
            }
        }
    }
}

// A speech window that decodes to nothing is decoded again with other length policies. The set's
// encoder stays silent unless it is told a length of at least `silentBelow` encoder frames: 2.4 s
// of audio give 31, and the 5-second encoder function that runs them gives 63 when told its full
// length, as the first recovery policy does.
TEST_F(AsrManagerEndToEndTest, AnEmptyDecodeIsRecoveredWithAnotherLengthPolicy) {
    tp::ModelSetScript spoken;
    spoken.tokens = {{17, 2, 1}, {18, 3, 1}};
    spoken.pieces = {{17, kMarker + "re"}, {18, "covered"}};
    struct Case {
        std::int64_t silentBelow;
        const char* text;
        std::size_t recoveries;
    };
    // With 40, the first pass tells 31 and stays silent, then encoderFull tells 63 and the text
    // appears. With 1000, no policy reaches the limit and the transcript stays empty. With 20, the
    // 31 of the first pass is enough, so no recovery is logged.
    for (const auto& c : {Case{40, "recovered", 1}, Case{1000, "", 0}, Case{20, "recovered", 0}}) {
        SCOPED_TRACE(c.silentBelow);
        const Repo repo = AsrModelVersionInfo::repo(AsrModelVersion::v3);
        testing::TemporaryDirectory scratch{"parakeet-set"};
        tp::writeModelSet(scratch / repo.folderName(), tp::ModelVersion::v3, spoken,
                          {.silentBelowEncoderLength = c.silentBelow});
        // Otherwise the set downloaded in the round before, with its own limit, would still be in
        // the folder and could be loaded again.
        fs::remove_all(folderOf(AsrModelVersion::v3));
        tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
        AsrManager manager;
        manager.loadModels(AsrModels::downloadAndLoad(folderOf(AsrModelVersion::v3)));
        logs.clear();

        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        // 2.4 s at a level of 0.1 meets both conditions of shouldRecoverEmptyDecode, at least
        // 32000 samples and a mean level of at least 0.003. Silence, as used in the other tests,
        // would never be retried.
        const auto result = manager.transcribe(std::vector<float>(38400, 0.1f), state);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(
            logs.count("Empty decode of 2.4 s of speech recovered with the encoderFull length policy: 2 "
                       "tokens"),
            c.recoveries);
    }
}

// An encoder whose length output is NaN (a broken export) fails the window; it used to come back as an
// empty transcript, as if nothing had been said.
TEST_F(AsrManagerEndToEndTest, AnEncoderLengthThatIsNoNumberFailsTheWindow) {
    // The round with a proper length is the control: it shows that the same audio and script do
    // transcribe, so the exception in the other round comes from the length alone.
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken);
        const Repo repo = AsrModelVersionInfo::repo(AsrModelVersion::v3);
        testing::TemporaryDirectory scratch{"parakeet-set"};
        tp::writeModelSet(scratch / repo.folderName(), tp::ModelVersion::v3, script(),
                          {.notANumberEncoderLength = broken});
        fs::remove_all(folderOf(AsrModelVersion::v3));
        tp::serveOnHub(hub, scratch / repo.folderName(), repo.remotePath(), repo.subPath(), repo.revision());
        AsrManager manager;
        manager.loadModels(AsrModels::downloadAndLoad(folderOf(AsrModelVersion::v3)));
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        const std::vector<float> audio(20000, 0.1f);
        if (broken) {
            EXPECT_THROW(manager.transcribe(audio, state), ASRError);
        } else {
            EXPECT_EQ(manager.transcribe(audio, state).text, "hello world");
        }
    }
}

}  // namespace
}  // namespace aurelon
