#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/nemotron/NemotronTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;

// The script every test spells: tone 0 "hello", 1 "world", 2 the tag «<de>» then "hallo", 3 a token
// that repeats until the per-frame cap, 4 "." and 5 the tag alone.
constexpr int kHello = 0, kWorld = 1, kGerman = 2, kRun = 3, kStop = 4, kTagOnly = 5;
constexpr std::int32_t kHelloId = 17, kWorldId = 18, kHalloId = 19, kRunId = 20, kStopId = 21;
constexpr std::int32_t kDeId = tn::kFirstTagId + 1;  // «<de>» among the tags en, de, fr
constexpr std::int64_t kChunk = 17920;

tn::ModelSetScript script() {
    tn::ModelSetScript s;
    s.symbols = {tn::Symbol::token(kHelloId),         tn::Symbol::token(kWorldId),
                 tn::Symbol::tokens(kDeId, kHalloId), tn::Symbol::tokens(kRunId, kRunId),
                 tn::Symbol::token(kStopId),          tn::Symbol::token(kDeId)};
    s.pieces = {{kHelloId, "\u2581hello"},
                {kWorldId, "\u2581world"},
                {kHalloId, "\u2581hallo"},
                {kRunId, "\u2581la"},
                {kStopId, "."}};
    return s;
}

// Stream frames: -1 silence, else a tone.
std::vector<int> silence(std::size_t frames) {
    return std::vector<int>(frames, -1);
}

struct Transcript {
    std::string text;
    std::vector<std::int64_t> ids;
    std::vector<TokenTiming> timings;
    std::optional<std::string> language;
};

bool sameTimings(const std::vector<TokenTiming>& a, const std::vector<TokenTiming>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tokenId != b[i].tokenId || a[i].startTime != b[i].startTime ||
            a[i].endTime != b[i].endTime || a[i].token != b[i].token)
            return false;
    return true;
}

class MultilingualDecodeTest : public ::testing::Test {
protected:
    tn::MultilingualDirectory directory(std::set<std::string> models, bool projected = false) {
        tn::MultilingualDirectory d;
        d.script = script();
        d.models = std::move(models);
        d.encoderProj = projected;
        return d;
    }
    fs::path write(const std::string& name, const tn::MultilingualDirectory& d) {
        const fs::path path = folder / name;
        tn::writeMultilingualDirectory(path, d);
        return path;
    }
    // Feeds the audio in one call and finishes.
    Transcript transcribe(Manager& manager, const std::vector<float>& audio) {
        manager.process(audio);
        Transcript run;
        run.ids = manager.inspect().accumulatedTokenIds;
        auto [text, timings] = manager.finishWithTokenTimings();
        run.text = text;
        run.timings = timings;
        run.language = manager.detectedLanguage();
        return run;
    }

    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::ScopedEnvironment tripleStage{"AURELON_DISABLE_TRIPLE_STAGE", nullptr};
    testing::ScopedEnvironment tokenPrealloc{"AURELON_DISABLE_TOKEN_PREALLOC", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-decode"};
    testing::LogCapture logs;
};

TEST_F(MultilingualDecodeTest, TokensCarryTheirFrameTimesAndTheFirstTagNamesTheLanguage) {
    Manager manager;
    manager.loadModels(write("bare", directory({"decoder", "joint"})));
    // Chunk 0: hello at frame 0, «<de>» hallo at frame 3; chunk 1 (base 14): world at frame 3 and two
    // tokens at the same frame 6 (the tag and hallo share a frame too).
    std::vector<int> frames = silence(28);
    frames[0] = kHello;
    frames[3] = kGerman;
    frames[14 + 3] = kWorld;
    frames[14 + 6] = kGerman;
    const Transcript run = transcribe(manager, tn::spell(frames));
    EXPECT_EQ(run.ids, (std::vector<std::int64_t>{kHelloId, kDeId, kHalloId, kWorldId, kDeId, kHalloId}));
    ASSERT_EQ(run.timings.size(), 4u);  // tags are not timed
    EXPECT_EQ(run.timings[0].startTime, 0.0);
    EXPECT_EQ(run.timings[0].endTime, 0.08);
    EXPECT_EQ(run.timings[0].token, "\u2581hello");
    EXPECT_EQ(run.timings[0].confidence, 1.0f);
    EXPECT_EQ(run.timings[1].startTime, 3.0 * 0.08);
    EXPECT_EQ(run.timings[2].tokenId, kWorldId);
    EXPECT_EQ(run.timings[2].startTime, 17.0 * 0.08);
    EXPECT_EQ(run.timings[2].endTime, 17.0 * 0.08 + 0.08);
    EXPECT_EQ(run.timings[3].startTime, 20.0 * 0.08);
    EXPECT_EQ(run.language, "de");
    EXPECT_EQ(run.text, "hello hallo world hallo");
    EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{6, "de", 2}));
}

// Every decode path, the speculation, the prefetch and the reuse of token arrays change only the cost:
// the same audio gives the same ids, timings and text.
TEST_F(MultilingualDecodeTest, EveryPathAndSwitchGivesTheSameTokens) {
    std::vector<int> frames = silence(14 * 4);
    frames[0] = kHello;
    frames[5] = kRun;         // ten tokens at one frame
    frames[9] = kGerman;      // tag and token at one frame
    frames[14 + 7] = kWorld;  // second chunk, mid-window
    frames[28 + 13] = kStop;  // last frame of a chunk
    frames[42 + 0] = kTagOnly;
    frames[42 + 1] = kHello;
    const auto audio = tn::spell(frames);

    struct Case {
        std::string name;
        std::set<std::string> models;
        bool projected;
        std::vector<std::int64_t> batchedShape;
        std::string logits;
        std::vector<std::pair<const char*, const char*>> environment;
        std::string expectedCall;  // a model role that must have run
        // Models that do work of real cost beside the scripted answer (encoder layers, a wider joint).
        bool costly = false;
    };
    const std::vector<Case> cases = {
        {"bare", {"decoder", "joint"}, false, {1, 8, 640}, "fp32", {}, "joint"},
        {"b1", {"decoder_joint"}, false, {1, 8, 640}, "fp32", {}, "decoder_joint"},
        {"b2", {"decoder_joint_argmax"}, false, {1, 8, 640}, "fp32", {}, "decoder_joint_argmax"},
        {"b3", {"decoder_joint_noencproj"}, true, {1, 8, 640}, "fp32", {}, "decoder_joint_noencproj"},
        {"spec8",
         {"decoder", "joint", "joint_noencproj_batched"},
         true,
         {1, 8, 640},
         "fp32",
         {},
         "joint_noencproj_batched"},
        {"spec4half",
         {"decoder", "joint", "joint_noencproj_batched"},
         true,
         {1, 4, 640},
         "fp16",
         {},
         "joint_noencproj_batched"},
        {"specB3drain",
         {"decoder", "decoder_joint_noencproj", "joint_noencproj_batched"},
         true,
         {1, 8, 640},
         "fp32",
         {},
         "decoder_joint_noencproj"},
        {"specOff",
         {"decoder", "joint", "joint_noencproj_batched"},
         true,
         {1, 8, 640},
         "fp32",
         {{"AURELON_ENABLE_SMART_SPECULATIVE", "FALSE"}},
         "joint"},
        {"noPrefetch",
         {"decoder", "joint"},
         false,
         {1, 8, 640},
         "fp32",
         {{"AURELON_DISABLE_TRIPLE_STAGE", ""}},
         "joint"},
        {"freshTokens",
         {"decoder_joint"},
         false,
         {1, 8, 640},
         "fp32",
         {{"AURELON_DISABLE_TOKEN_PREALLOC", "0"}},
         "decoder_joint"},
        {"costly", {"decoder", "joint"}, false, {1, 8, 640}, "fp32", {}, "joint", true},
        {"costlySpec",
         {"decoder", "joint", "joint_noencproj_batched"},
         true,
         {1, 8, 640},
         "fp16",
         {},
         "joint_noencproj_batched",
         true},
    };
    std::optional<Transcript> reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<testing::ScopedEnvironment>> environment;
        for (const auto& [name, value] : c.environment)
            environment.push_back(std::make_unique<testing::ScopedEnvironment>(name, value));
        auto d = directory(c.models, c.projected);
        d.batchedProjShape = c.batchedShape;
        d.batchedLogitsType = c.logits;
        if (c.costly) {
            d.encoderWorkLayers = 2;
            d.encoderWorkWidth = 32;
            d.realWork = true;
            d.jointWorkLogits = 2048;
        }
        Manager manager;
        manager.loadModels(write(c.name, d));
        const auto tokenBuffer = manager.inspect().tokenInputBuf;
        const double tokenBefore = tokenBuffer->value(0);
        const Transcript run = transcribe(manager, audio);
        // The reusable token input holds the last token fed, unless fresh arrays were asked for.
        if (c.name == "freshTokens") {
            EXPECT_EQ(tokenBuffer->value(0), tokenBefore);
        }
        if (c.name == "b1") {
            EXPECT_EQ(tokenBuffer->value(0), static_cast<double>(kHelloId));
        }
        const auto calls = manager.inspect().modelCalls;
        EXPECT_GT(calls.count(c.expectedCall) ? calls.at(c.expectedCall) : 0, 0);
        if (c.name == "specOff") {
            EXPECT_EQ(calls.count("joint_noencproj_batched"), 0u);
        }
        if (c.name == "noPrefetch") {
            EXPECT_EQ(calls.count("encoder prefetch"), 0u);
        }
        if (c.name == "bare") {
            EXPECT_EQ(calls.at("encoder prefetch"), 3);  // chunks 1 to 3 were ready
        }
        if (!reference) {
            reference = run;
            // The run of ten, the tag with its token, the tag alone.
            EXPECT_EQ(std::count(run.ids.begin(), run.ids.end(), kRunId), 10);
            EXPECT_EQ(run.text, "hello la la la la la la la la la la hallo world. hello");
            continue;
        }
        EXPECT_EQ(run.ids, reference->ids);
        EXPECT_TRUE(sameTimings(run.timings, reference->timings));
        EXPECT_EQ(run.text, reference->text);
        EXPECT_EQ(run.language, reference->language);
    }
}

TEST_F(MultilingualDecodeTest, SpeculationOnlyForTheWordsOffAndBlankFalseStaysOn) {
    auto d = directory({"decoder", "joint", "joint_noencproj_batched"}, true);
    const fs::path path = write("spec", d);
    const auto audio = tn::spell(silence(14));
    const std::vector<std::pair<const char*, bool>> values = {
        {"FALSE", false}, {"No", false}, {"0", false}, {"off", true}, {" false", true}, {"1", true}};
    for (const auto& [value, on] : values) {
        SCOPED_TRACE(value);
        testing::ScopedEnvironment env{"AURELON_ENABLE_SMART_SPECULATIVE", value};
        Manager manager;
        manager.loadModels(path);
        manager.process(audio);
        const auto calls = manager.inspect().modelCalls;
        EXPECT_EQ(calls.count("joint_noencproj_batched") != 0, on);
        EXPECT_EQ(manager.statistics().specWindowsTotal, on ? 2 : 0);  // 14 frames: windows at 0 and 8
    }
}

TEST_F(MultilingualDecodeTest, PathChoiceFollowsTheModelsTheEncoderOutputAndTheBias) {
    struct Case {
        std::string name;
        std::set<std::string> models;
        bool projected;
        bool bias;
        bool biasBuilt;
        std::string used, unused;
    };
    const std::vector<Case> cases = {
        // B3+B1 wins while the bias would prefer the bare logits.
        {"b3WinsBesideBareAndBias",
         {"decoder_joint_noencproj", "decoder", "joint"},
         true,
         true,
         true,
         "decoder_joint_noencproj",
         "joint"},
        // Without projected frames the frame takes the next path.
        {"noProjectionNoB3",
         {"decoder_joint_noencproj", "decoder", "joint"},
         false,
         false,
         false,
         "joint",
         "decoder_joint_noencproj"},
        // The bias loads decoder_joint beside B2 and takes it.
        {"biasTakesB1",
         {"decoder_joint_argmax", "decoder_joint"},
         false,
         true,
         true,
         "decoder_joint",
         "decoder_joint_argmax"},
        {"noBiasTakesB2",
         {"decoder_joint_argmax", "decoder_joint"},
         false,
         false,
         false,
         "decoder_joint_argmax",
         "decoder_joint"},
        // B2 alone has no logits to bias: the bias is refused and B2 decodes.
        {"biasWithB2Only",
         {"decoder_joint_argmax"},
         false,
         true,
         false,
         "decoder_joint_argmax",
         "decoder_joint"},
    };
    std::vector<int> frames = silence(14);
    frames[2] = kHello;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manager manager;
        manager.loadModels(write(c.name, directory(c.models, c.projected)));
        if (c.bias) manager.setCustomVocabulary({CustomVocabularyTerm("hello")});
        EXPECT_EQ(manager.inspect().hasVocabularyBias, c.biasBuilt);
        manager.process(tn::spell(frames));
        const auto calls = manager.inspect().modelCalls;
        EXPECT_GT(calls.count(c.used) ? calls.at(c.used) : 0, 0);
        EXPECT_EQ(calls.count(c.unused), 0u);
        EXPECT_EQ(manager.finish(), "hello");
    }
}

TEST_F(MultilingualDecodeTest, BlankStepsCostOneCallAndKeepTheDecoderState) {
    const std::vector<std::pair<std::set<std::string>, std::map<std::string, std::int64_t>>> cases = {
        {{"decoder", "joint"}, {{"decoder", 14}, {"joint", 14}}},
        {{"decoder_joint"}, {{"decoder_joint", 14}}},
        {{"decoder_joint_argmax"}, {{"decoder_joint_argmax", 14}}},
    };
    for (const auto& [models, expected] : cases) {
        SCOPED_TRACE(*models.begin());
        Manager manager;
        manager.loadModels(write(*models.begin(), directory(models)));
        const auto before = manager.inspect();
        const auto warmup = before.modelCalls;
        manager.process(tn::spell(silence(14)));
        const auto after = manager.inspect();
        for (const auto& [role, count] : expected) EXPECT_EQ(after.modelCalls.at(role), count) << role;
        // A blank keeps the state: the very arrays and the token from before the chunk.
        EXPECT_EQ(after.hState, before.hState);
        EXPECT_EQ(after.cState, before.cState);
        EXPECT_EQ(after.lastToken, before.lastToken);
        EXPECT_EQ(after.processedChunks, 1);
        EXPECT_EQ(after.absoluteFrameBase, 14);
        EXPECT_TRUE(warmup.empty());
    }
}

TEST_F(MultilingualDecodeTest, SpeculativeWindowsSkipSilenceAndRestartAfterAHit) {
    // Chunks of 20 frames (160 mel frames).
    auto d = directory({"decoder", "joint", "joint_noencproj_batched"}, true);
    d.values.chunkMelFrames = 160;
    d.values.totalMelFrames = 169;
    const fs::path path = write("spec20", d);

    Manager silent;
    silent.loadModels(path);
    silent.process(tn::spell(silence(20)));
    auto calls = silent.inspect().modelCalls;
    EXPECT_EQ(calls.at("decoder"), 3);  // windows at 0, 8 and 16
    EXPECT_EQ(calls.at("joint_noencproj_batched"), 3);
    EXPECT_EQ(calls.count("joint"), 0u);
    auto stats = silent.statistics();
    EXPECT_EQ(stats.specWindowsTotal, 3);
    EXPECT_EQ(stats.specWindowsAllBlank, 3);
    EXPECT_EQ(silent.inspect().encProjBatchReusable->shape(), (std::vector<std::int64_t>{1, 8, 640}));

    // A token at frame 13 (row 5 of the window at 8): timed at 13, drained by one bare step, the next
    // window starts at 14.
    Manager hit;
    hit.loadModels(path);
    std::vector<int> frames = silence(20);
    frames[13] = kHello;
    hit.process(tn::spell(frames));
    calls = hit.inspect().modelCalls;
    EXPECT_EQ(calls.at("joint_noencproj_batched"), 3);  // windows at 0, 8, 14
    EXPECT_EQ(calls.at("decoder"), 4);                  // three windows and the drain step
    EXPECT_EQ(calls.at("joint"), 1);
    stats = hit.statistics();
    EXPECT_EQ(stats.specWindowsHitNonBlank, 1);
    EXPECT_EQ(stats.specWindowsAllBlank, 2);
    ASSERT_EQ(hit.getTokenTimings().size(), 1u);
    EXPECT_EQ(hit.getTokenTimings()[0].startTime, 13 * 0.08);

    // A frame that keeps producing: one token from the window and nine from the drain.
    Manager run;
    run.loadModels(path);
    frames = silence(20);
    frames[2] = kRun;
    run.process(tn::spell(frames));
    EXPECT_EQ(run.inspect().accumulatedTokenIds, std::vector<std::int64_t>(10, kRunId));
    EXPECT_EQ(run.inspect().modelCalls.at("joint"), 9);
}

}  // namespace
}  // namespace aurelon
