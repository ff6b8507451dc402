// One preloaded multilingual model set for several recognisers: what the preload accepts and refuses,
// what it logs, and what each adopting recogniser gets of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/SharedNemotronMultilingualModels.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/nemotron/NemotronTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;
using Models = std::set<std::string>;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;

// Prefix a captured line carries when it was logged at info level under this category. Checks that
// use it match the whole line, level and category included, and infoLines() strips it before
// comparing.
const std::string kInfo = "INFO NemotronMultilingualStreaming: ";
// kHello and kWorld are positions in the symbols list of script(), not token ids. twoWords() takes
// the positions; the ids 17 and 18 tie each symbol to its text in the pieces list.
constexpr int kHello = 0, kWorld = 1;
constexpr std::int32_t kHelloId = 17, kWorldId = 18;
// Compared as an exact string, so it has to change together with the message preloadShared logs
// when neither bare decoder nor joint was loaded.
const std::string kLean = "Lean B1 ship: bare decoder/joint omitted; using fused decode path only.";

// The same two-word vocabulary for every directory that goes through write(). The leading U+2581
// is the SentencePiece word-boundary mark, so ids 17 and 18 in a row come out as "hello world",
// with a space between the words and none in front.
tn::ModelSetScript script() {
    tn::ModelSetScript s;
    s.symbols = {tn::Symbol::token(kHelloId), tn::Symbol::token(kWorldId)};
    s.pieces = {{kHelloId, "\u2581hello"}, {kWorldId, "\u2581world"}};
    return s;
}

// Two chunks, the first word at the first chunk's first frame, the second at the second chunk's.
std::vector<float> twoWords(int first, int second) {
    // 28 frames are two chunks of 14, so index 14 opens the second chunk. The frames left at -1
    // carry no word.
    std::vector<int> frames(28, -1);
    frames[0] = first;
    frames[14] = second;
    return tn::spell(frames);
}

// The process-wide stateful-prediction capability, put back when the test ends.
struct StatefulCapability {
    // The destructor writes true instead of a remembered value, so the tests rely on true being
    // the normal state of the process. An instance has to be created before the preload it is
    // meant to influence, because preloadShared reads the capability while it examines the
    // encoder.
    explicit StatefulCapability(bool available) { Manager::setStatefulPredictionAvailable(available); }
    ~StatefulCapability() { Manager::setStatefulPredictionAvailable(true); }
};

// Gives each test a temporary folder for model directories, a log capture and a controlled set of
// environment switches. A test usually writes a directory with write(), preloads it and then
// checks the returned set, the error text or the captured lines.
class MultilingualSharedTest : public ::testing::Test {
protected:
    // The description is taken by value, so setting the script leaves the caller's copy alone. The
    // name becomes a folder under the test's own temporary folder; reusing a name within one test
    // would write into the folder that already exists.
    fs::path write(const std::string& name, tn::MultilingualDirectory d = {}) {
        d.script = script();
        const fs::path path = folder.path() / name;
        tn::writeMultilingualDirectory(path, d);
        return path;
    }
    // The directory's models written once more as packages beside the bundles.
    void addPackageCopies(const fs::path& path, tn::MultilingualDirectory d) {
        // Listing a model in packages makes the writer produce a package instead of a bundle, so
        // one write cannot give both forms. This writes everything as packages into a separate
        // "sources-" folder and copies just the .mlpackage entries across, leaving the bundles in
        // place. The encoder is added by hand because models does not list it. The copy is
        // recursive since a package is a directory.
        d.script = script();
        d.packages = d.models;
        d.packages.insert("encoder");
        const fs::path sources = folder.path() / ("sources-" + path.filename().string());
        tn::writeMultilingualDirectory(sources, d);
        for (const auto& entry : fs::directory_iterator(sources))
            if (entry.path().extension() == ".mlpackage")
                fs::copy(entry.path(), path / entry.path().filename(), fs::copy_options::recursive);
    }
    // This category's info lines, without their prefix.
    std::vector<std::string> infoLines() const {
        std::vector<std::string> out;
        // rfind with position 0 can match only at the start of the line, which makes this a prefix
        // test: a line that merely contains the prefix further on is skipped.
        for (const auto& line : logs.lines())
            if (line.rfind(kInfo, 0) == 0) out.push_back(line.substr(kInfo.size()));
        return out;
    }
    // Turns an expected exception into text that can be compared. An empty result means nothing
    // was thrown, so success and failure go through the same check. Anything assigned inside the
    // callable keeps its earlier value when the call throws.
    static std::string failure(const std::function<void()>& run) {
        // The recogniser's own errors by their message, others by their description.
        try {
            run();
        } catch (const ASRError& error) {
            return error.detail();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // These switches are held without a value for the length of a test, so that settings in the
    // shell running the tests cannot alter compute units or add log lines. A test that needs a
    // value declares a second guard on top.
    testing::ScopedEnvironment batchedCu{"AURELON_JOINT_BATCHED_CU", nullptr};
    testing::ScopedEnvironment encoderCu{"AURELON_ENCODER_CU", nullptr};
    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::ScopedEnvironment tripleStage{"AURELON_DISABLE_TRIPLE_STAGE", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-shared"};
    // Captures from the start of the test, across all its preloads. A test that asserts a line is
    // absent, or compares the full list, clears it first so that earlier preloads do not count.
    testing::LogCapture logs;
};

// Runs preloadShared over a table of directory contents and checks either the exact refusal or the
// exact set of models loaded. The rule covered: one fused model or the full decoder and joint pair
// is enough, while a batched joint needs the full pair even next to a fused model.
TEST_F(MultilingualSharedTest, PreloadsADirectoryWithADecodePathAndRefusesTheRest) {
    // {dir} is a placeholder, since the real path is known only once the case's directory has been
    // written.
    const std::string noPath =
        "No decode path in {dir}: provide a fused decoder_joint (B1/B3) or both bare "
        "decoder.mlmodelc + joint.mlmodelc.";
    const std::string smartSpec =
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs "
        "both. "
        "Either add them or remove the smart-spec asset.";
    struct Case {
        const char* name;
        Models files;
        Models packages;    // of files, written as packages only
        bool tokenizer;     // "tokenizer.json" written
        std::string error;  // "" when the preload succeeds; {dir} is the directory
        Models loaded;      // models of the set
        bool lean;          // the lean message logged
    };
    // Some rows also fix the order of checks. "bare decoder alone" has no tokenizer either, yet
    // expects the decode path message, so that check must come before the tokenizer is read.
    // "batched without the bare pair" has a fused model, so it passes the decode path check and is
    // stopped by the next one. "fused and one bare" expects no lean message, because that needs
    // both decoder and joint to be absent.
    const Case cases[] = {
        {"fused alone", {"decoder_joint"}, {}, true, "", {"decoder_joint"}, true},
        {"fused and one bare",
         {"decoder_joint", "decoder"},
         {},
         true,
         "",
         {"decoder_joint", "decoder"},
         false},
        {"bare pair", {"decoder", "joint"}, {}, true, "", {"decoder", "joint"}, false},
        {"bare decoder alone, no tokenizer either", {"decoder"}, {}, false, noPath, {}, false},
        {"nothing to decode with", {}, {}, true, noPath, {}, false},
        {"batched without the bare pair",
         {"decoder_joint", "joint_noencproj_batched", "joint"},
         {},
         true,
         smartSpec,
         {},
         false},
        {"batched with the bare pair",
         {"decoder_joint_argmax", "joint_noencproj_batched", "decoder", "joint"},
         {},
         true,
         "",
         {"decoder_joint_argmax", "joint_noencproj_batched", "decoder", "joint"},
         false},
        {"packages only",
         {"decoder_joint_noencproj"},
         {"decoder_joint_noencproj"},
         true,
         "",
         {"decoder_joint_noencproj"},
         true},
        {"no tokenizer", {"decoder_joint"}, {}, false, "tokenizer", {}, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tn::MultilingualDirectory d;
        d.models = c.files;
        d.packages = c.packages;
        d.tokenizer = c.tokenizer;
        // The running number gives every case a folder of its own; otherwise models left by one
        // row would satisfy the next.
        const fs::path dir = write("table-" + std::to_string(index++), d);
        logs.clear();
        // Stays empty when the preload throws, so it is dereferenced only after the error has been
        // asserted to be empty.
        std::optional<SharedNemotronMultilingualModels> shared;
        const std::string error = failure([&] { shared = Manager::preloadShared(dir); });
        if (!c.error.empty()) {
            // Five is the length of "{dir}". An expected text without the placeholder, such as the
            // batched joint one, is compared unchanged.
            std::string expected = c.error;
            if (const auto at = expected.find("{dir}"); at != std::string::npos)
                expected.replace(at, 5, dir.string());
            // The word "tokenizer" in the table is a marker, not a message: this error is not
            // worded by preloadShared, so only the file name is looked for.
            if (c.error == "tokenizer")
                EXPECT_NE(error.find("tokenizer.json"), std::string::npos) << error;
            else
                EXPECT_EQ(error, expected);
            // The completion line is the last thing a preload logs, after the tokenizer, so no
            // refusal may produce it.
            EXPECT_FALSE(logs.contains("preload complete"));
            continue;
        }
        ASSERT_EQ(error, "");
        Models loaded;
        // Collecting the non-null roles into a set lets one comparison catch both a model that is
        // missing and one that should not be there.
        const std::pair<const char*, SharedNemotronMultilingualModels::Model> roles[] = {
            {"decoder", shared->decoder},
            {"joint", shared->joint},
            {"decoder_joint", shared->decoderJoint},
            {"decoder_joint_argmax", shared->decoderJointArgmax},
            {"decoder_joint_noencproj", shared->decoderJointNoEncProj},
            {"joint_noencproj_batched", shared->jointNoEncProjBatched}};
        for (const auto& [role, model] : roles)
            if (model) loaded.insert(role);
        EXPECT_EQ(loaded, c.loaded);
        ASSERT_NE(shared->encoder, nullptr);
        ASSERT_NE(shared->tokenizer, nullptr);
        EXPECT_EQ(shared->config.vocabSize, 1024);
        // No configuration was passed, so these are the defaults preloadShared fills in itself.
        EXPECT_EQ(shared->mlConfiguration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(shared->mlConfiguration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_EQ(logs.count(kLean), c.lean ? 1u : 0u);
        for (const auto& name : c.packages) {
            EXPECT_TRUE(logs.contains(kInfo + "Compiled + loaded shared " + name + ".mlpackage"));
            // Nothing is kept beside the package.
            EXPECT_FALSE(fs::exists(dir / (name + ".mlmodelc")));
        }
    }
}

// Covers which encoder file wins, what each missing file is reported as, and that bad metadata
// stops the preload before any model is touched.
TEST_F(MultilingualSharedTest, FindsTheEncoderAndTheMetadataOrSaysWhatIsMissing) {
    using E = tn::MultilingualDirectory::Encoder;
    // A bundle beats its package, for the encoder and every optional model.
    tn::MultilingualDirectory both;
    both.models = {"decoder_joint"};
    const fs::path withBoth = write("both", both);
    addPackageCopies(withBoth, both);
    ASSERT_TRUE(fs::exists(withBoth / "encoder.mlpackage"));
    auto shared = Manager::preloadShared(withBoth);
    // The encoder's url is the evidence here because loading an encoder logs no line naming its
    // file; the log checks below can speak only for the optional models.
    EXPECT_EQ(shared.encoder->url(), withBoth / "encoder.mlmodelc");
    EXPECT_EQ(shared.decoderJoint->url(), withBoth / "decoder_joint.mlmodelc");
    EXPECT_TRUE(logs.contains(kInfo + "Loaded shared decoder_joint.mlmodelc"));
    EXPECT_FALSE(logs.contains("Compiled + loaded"));

    // encoder_v2 before the single encoder.
    tn::MultilingualDirectory v2;
    v2.encoder = E::v2;
    const fs::path withV2 = write("v2", v2);
    // With its model list cleared, this second write contributes the single encoder; the decode
    // path still comes from the first write. Both encoder bundles then sit in one folder and the
    // choice between them is visible in the url.
    tn::MultilingualDirectory single;
    single.models.clear();
    tn::writeMultilingualDirectory(withV2, single);  // adds encoder.mlmodelc beside it
    EXPECT_EQ(Manager::preloadShared(withV2).encoder->url(), withV2 / "encoder_v2.mlmodelc");

    // Only the encoder's package: compiled for this preload, nothing kept in the folder.
    tn::MultilingualDirectory package;
    package.packages = {"encoder"};
    const fs::path packageOnly = write("package", package);
    ASSERT_FALSE(fs::exists(packageOnly / "encoder.mlmodelc"));
    shared = Manager::preloadShared(packageOnly);
    EXPECT_NE(shared.encoder, nullptr);
    // The bundle is compiled into temporary storage and loaded from there, so the model directory
    // must look the same after the preload as before.
    EXPECT_FALSE(fs::exists(packageOnly / "encoder.mlmodelc"));

    // With no encoder of either kind, the compiled name quoted in the message is the single
    // encoder's, not encoder_v2.
    tn::MultilingualDirectory none;
    none.encoder = E::none;
    const fs::path noEncoder = write("none", none);
    EXPECT_EQ(failure([&] { Manager::preloadShared(noEncoder); }),
              "Neither encoder.mlmodelc nor encoder.mlpackage found in " + noEncoder.string());

    tn::MultilingualDirectory noMetadata;
    noMetadata.metadata = false;
    const fs::path withoutMetadata = write("no-metadata", noMetadata);
    // Earlier preloads in this test have logged "Loaded shared" lines, which would break the
    // absence check below.
    logs.clear();
    EXPECT_EQ(failure([&] { Manager::preloadShared(withoutMetadata); }),
              "metadata.json not found at " + (withoutMetadata / "metadata.json").string() + ".");
    EXPECT_FALSE(logs.contains("Loaded shared"));

    // The recogniser's own checks of the numbers guard the preload as well.
    tn::MultilingualDirectory badPrompt;
    // The set has 128 prompts, so valid ids run from 0 to 127 and 128 is the first one refused.
    badPrompt.values.defaultPromptId = 128;
    EXPECT_EQ(failure([&] { Manager::preloadShared(write("bad-prompt", badPrompt)); }),
              "Invalid metadata.json: default_prompt_id must be from 0 to num_prompts - 1");
    tn::MultilingualDirectory badCache;
    // Were the encoder looked for first, the error would begin with "Neither" instead of "Invalid
    // metadata.json", so this case checks the order as well as the shape.
    badCache.values.cacheChannelShape = {1, 2, 3};
    badCache.encoder = E::none;  // the numbers are refused before any model is looked for
    EXPECT_NE(
        failure([&] { Manager::preloadShared(write("bad-cache", badCache)); }).find("Invalid metadata.json"),
        std::string::npos);
}

// Compares complete info logs, so an added, dropped or reordered line in preloadShared fails here.
// The encoder has no line of its own in the lists, because loading it logs nothing.
TEST_F(MultilingualSharedTest, LogsInItsOwnOrderAndReadsOnlyTheBatchedSwitch) {
    tn::MultilingualDirectory d;
    d.models = {"decoder",
                "joint",
                "decoder_joint_argmax",
                "decoder_joint_noencproj",
                "decoder_joint",
                "joint_noencproj_batched"};
    const fs::path dir = write("all", d);
    // Given in lower case but announced as CPU, so the spelling in the variable need not match the
    // log.
    testing::ScopedEnvironment batched{"AURELON_JOINT_BATCHED_CU", "cpu"};
    // Deliberately different from the configuration passed in: if the preload did read this
    // switch, the encoder's compute units below would not be "all".
    testing::ScopedEnvironment encoder{"AURELON_ENCODER_CU", "CPU_AND_GPU"};
    MLModelConfiguration given;
    // Differs from the cpuAndNeuralEngine default, so finding "all" on the models proves that the
    // caller's configuration was used.
    given.computeUnits = MLComputeUnits::all;
    const auto shared = Manager::preloadShared(dir, given);
    const std::vector<std::string> expected{
        "Preloading shared Nemotron multilingual models from " + dir.string() + "...",
        "Loaded multilingual config: 1120ms chunks, vocab=1024, 128 prompts",
        "Loaded shared decoder.mlmodelc",
        "Loaded shared joint.mlmodelc",
        "Loaded shared decoder_joint_argmax.mlmodelc",
        "Loaded shared decoder_joint_noencproj.mlmodelc",
        "Loaded shared decoder_joint.mlmodelc",
        "AURELON_JOINT_BATCHED_CU=CPU \u2192 MLComputeUnits.0",
        "Loaded shared joint_noencproj_batched.mlmodelc",
        "Shared models preload complete \u2014 ready for N consumers",
    };
    EXPECT_EQ(infoLines(), expected);
    // The given configuration for every model but the batched one; the encoder's switch is not read.
    EXPECT_EQ(shared.mlConfiguration.computeUnits, MLComputeUnits::all);
    EXPECT_EQ(shared.encoder->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(shared.decoderJoint->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(shared.jointNoEncProjBatched->configuration().computeUnits, MLComputeUnits::cpuOnly);

    // The switch is announced without a batched model too.
    tn::MultilingualDirectory lean;
    lean.models = {"decoder_joint"};
    const fs::path leanDir = write("lean", lean);
    logs.clear();
    Manager::preloadShared(leanDir);
    // The switch line precedes the lean line because the override is computed before the batched
    // model is looked for, and the decode path is judged only after every optional load.
    const std::vector<std::string> leanExpected{
        "Preloading shared Nemotron multilingual models from " + leanDir.string() + "...",
        "Loaded multilingual config: 1120ms chunks, vocab=1024, 128 prompts",
        "Loaded shared decoder_joint.mlmodelc",
        "AURELON_JOINT_BATCHED_CU=CPU \u2192 MLComputeUnits.0",
        kLean,
        "Shared models preload complete \u2014 ready for N consumers",
    };
    EXPECT_EQ(infoLines(), leanExpected);
}

// Two managers adopt one set. Models must be the same objects in both, while everything that
// changes during a stream must be separate; the end of the test runs both at once to show that the
// separation holds in use.
TEST_F(MultilingualSharedTest, EachAdopterGetsTheSharedModelsAndStreamStateOfItsOwn) {
    tn::MultilingualDirectory d;
    d.models = {"decoder", "joint", "decoder_joint"};
    const auto shared = Manager::preloadShared(write("set", d));

    Manager left, right;
    // Set before adoption on one manager only, to see what loadFromShared keeps and what it
    // overwrites.
    left.setLanguage("de");
    logs.clear();
    left.loadFromShared(shared);
    right.loadFromShared(shared);
    EXPECT_EQ(
        logs.count(kInfo + "Nemotron multilingual manager initialized from shared models (1120ms chunks)."),
        2u);

    const auto a = left.inspect();
    const auto b = right.inspect();
    for (const auto* state : {&a, &b}) {
        EXPECT_EQ(state->models, (Models{"encoder", "decoder", "joint", "decoder_joint"}));
        // Pointer equality: adoption shares the loaded model instead of loading another copy.
        EXPECT_EQ(state->encoderModel, shared.encoder);
        EXPECT_EQ(state->decoder, shared.decoder);
        EXPECT_EQ(state->joint, shared.joint);
        EXPECT_EQ(state->decoderJoint, shared.decoderJoint);
        EXPECT_TRUE(state->warmupRuns.empty());  // no warm-up on adoption
        EXPECT_TRUE(state->modelCalls.empty());  // and no model run at all
        EXPECT_EQ(state->currentPromptId, 101);
        // One past the last vocabulary id, 1023: no token has been emitted yet.
        EXPECT_EQ(state->lastToken, 1024);
        // An adopted set has no folder, so nothing can later be loaded from a directory that the
        // set did not come from.
        EXPECT_EQ(state->modelDirectory, std::nullopt);
        ASSERT_NE(state->melEngine, nullptr);
        EXPECT_NE(state->melEngine, state->prefetchMelEngine);
    }
    // A language chosen before keeps its code but the prompt is the set's default again.
    EXPECT_EQ(a.currentLanguageCode, "de");
    EXPECT_EQ(left.promptId(), 101);
    EXPECT_EQ(left.mlConfiguration().computeUnits, shared.mlConfiguration.computeUnits);

    // Per stream: caches, decoder state, buffers, mel front ends and output backings.
    EXPECT_NE(a.melEngine, b.melEngine);
    EXPECT_NE(a.melEngine, b.prefetchMelEngine);
    // Compared by address, not content, since fresh buffers may well hold equal values. The null
    // check matters: a null on the left would otherwise count as different from a real buffer on
    // the right.
    for (const auto& [arrayA, arrayB] : {std::pair{a.cacheChannel, b.cacheChannel},
                                         {a.cacheTime, b.cacheTime},
                                         {a.cacheLen, b.cacheLen},
                                         {a.hState, b.hState},
                                         {a.cState, b.cState},
                                         {a.encoderStepBuf, b.encoderStepBuf},
                                         {a.encoderProjStepBuf, b.encoderProjStepBuf},
                                         {a.tokenInputBuf, b.tokenInputBuf},
                                         {a.tokenLenBuf, b.tokenLenBuf}}) {
        ASSERT_NE(arrayA, nullptr);
        EXPECT_NE(arrayA, arrayB);
    }
    // An empty map would let the loop below pass without comparing anything.
    ASSERT_FALSE(a.outputBackingArrays.empty());
    EXPECT_EQ(a.outputBackings, b.outputBackings);
    for (const auto& [role, arrays] : a.outputBackingArrays)
        for (const auto& [name, array] : arrays) {
            SCOPED_TRACE(role + " " + name);
            ASSERT_NE(array, nullptr);
            EXPECT_NE(array, b.outputBackingArrays.at(role).at(name));
        }

    // Both at once on two threads, each its own text.
    std::string leftText, rightText;
    // The same two words in opposite order, so state leaking from one stream to the other would
    // show up in the text.
    const auto leftAudio = twoWords(kHello, kWorld);
    const auto rightAudio = twoWords(kWorld, kHello);
    {
        // std::jthread joins in its destructor, so both threads have ended when the enclosing
        // block closes. Reading the two strings after it is therefore free of a data race.
        std::jthread first([&] {
            left.process(leftAudio);
            leftText = left.finish();
        });
        std::jthread second([&] {
            right.process(rightAudio);
            rightText = right.finish();
        });
    }
    EXPECT_EQ(leftText, "hello world");
    EXPECT_EQ(rightText, "world hello");

    // Terms set before adoption are biased over the set's tokenizer.
    Manager biased;
    // Terms given before any model is loaded are only remembered. loadFromShared picks them up and
    // builds the bias once it has a tokenizer to turn them into token ids.
    biased.setCustomVocabulary({CustomVocabularyTerm("hello")});
    ASSERT_FALSE(biased.inspect().hasVocabularyBias);  // nothing to build it over yet
    biased.loadFromShared(shared);
    EXPECT_TRUE(biased.inspect().hasVocabularyBias);
}

// Checks two values that adoption derives: K, from the batched joint's input shape, and the
// encoder state, which needs both a model that declares state and the process-wide capability.
TEST_F(MultilingualSharedTest, TakesKFromTheBatchedModelAndTheEncoderStateFromTheCapability) {
    tn::MultilingualDirectory four;
    four.models = {"decoder", "joint", "joint_noencproj_batched"};
    // The middle dimension is K, so this shape gives 4. The flat {640} below has no such dimension
    // and yields no K.
    four.batchedProjShape = {1, 4, 640};
    const auto withFour = Manager::preloadShared(write("k4", four));
    tn::MultilingualDirectory flat = four;
    flat.batchedProjShape = {640};
    const auto withFlat = Manager::preloadShared(write("k-flat", flat));

    Manager manager;
    manager.loadFromShared(withFour);
    EXPECT_EQ(manager.inspect().jointNoEncProjBatchedK, 4);
    manager.loadFromShared(withFlat);  // no K in it: the last one stays
    EXPECT_EQ(manager.inspect().jointNoEncProjBatchedK, 4);
    Manager fresh;
    fresh.loadFromShared(withFlat);
    // A manager that has never seen a K keeps its initial 8, which shows that the 4 above was
    // carried over and not read from the flat model.
    EXPECT_EQ(fresh.inspect().jointNoEncProjBatchedK, 8);

    tn::MultilingualDirectory stateful;
    stateful.encoder = tn::MultilingualDirectory::Encoder::stateful;
    stateful.models = {"decoder_joint"};
    const fs::path dir = write("stateful", stateful);
    const std::string announced =
        kInfo + "Encoder has MLState \u2014 per-stream state will be allocated on consumer init";
    {
        // Runs with the capability at its normal true, so the state declared by the model is
        // enough to mark the set as stateful.
        const auto shared = Manager::preloadShared(dir);
        EXPECT_TRUE(shared.encoderIsStateful);
        EXPECT_EQ(logs.count(announced), 1u);
        Manager left, right;
        left.loadFromShared(shared);
        right.loadFromShared(shared);
        ASSERT_NE(left.inspect().encoderState, nullptr);
        ASSERT_NE(right.inspect().encoderState, nullptr);
        // A shared encoder state would mix the audio context of two streams, so each adopter must
        // hold its own object.
        EXPECT_NE(left.inspect().encoderState, right.inspect().encoderState);
    }
    // Declared before the second preload and alive until the test ends, so it covers both the
    // preload and the adoption. The directory is the same as before, which leaves the capability
    // as the only difference.
    StatefulCapability off(false);
    logs.clear();
    const auto shared = Manager::preloadShared(dir);
    EXPECT_FALSE(shared.encoderIsStateful);
    EXPECT_FALSE(logs.contains("Encoder has MLState"));
    Manager adopter;
    adopter.loadFromShared(shared);
    EXPECT_EQ(adopter.inspect().encoderState, nullptr);
}

// Redirects temporary storage to an empty folder, so that any compiled bundle left behind by a
// preload can be seen.
TEST_F(MultilingualSharedTest, RepeatedPreloadsOfPackagesLeaveNothingInTemporaryStorage) {
    const testing::TemporaryDirectory temporary{"nemotron-ml-temp"};
    platform::foundation::Directories::setOverride(platform::foundation::Directories::Kind::temporary,
                                                   temporary.path());
    // Clears the override even when an ASSERT leaves the test early. It is declared after the
    // temporary folder and so destroyed before it, which means the override never points to a
    // folder already deleted.
    struct Restore {
        ~Restore() {
            platform::foundation::Directories::setOverride(platform::foundation::Directories::Kind::temporary,
                                                           std::nullopt);
        }
    } restore;
    tn::MultilingualDirectory d;
    d.models = {"decoder", "joint"};
    d.packages = {"encoder", "decoder", "joint"};
    const fs::path dir = write("packages", d);
    // Number of entries in the model directory, taken before the first preload, to show later that
    // no bundle was written beside the packages.
    const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    for (int i = 0; i < 20; ++i) {
        const auto shared = Manager::preloadShared(dir);
        ASSERT_NE(shared.joint, nullptr);
        // Checked while the set is still alive: the compiled bundle has to be gone as soon as its
        // model is loaded, not when the model is released.
        ASSERT_TRUE(fs::is_empty(temporary.path())) << "preload " << i;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
    // One line per preload: each of the 20 compiles the package again, and no result is kept for
    // the next.
    EXPECT_EQ(logs.count(kInfo + "Compiled + loaded shared decoder.mlpackage"), 20u);

    // A set of packages transcribes like one of bundles.
    Manager manager;
    // The set is a temporary that is gone after this statement. The manager can still transcribe
    // because it holds its own shared pointers to the models and the tokenizer.
    manager.loadFromShared(Manager::preloadShared(dir));
    manager.process(twoWords(kHello, kWorld));
    EXPECT_EQ(manager.finish(), "hello world");
}

}  // namespace
}  // namespace aurelon
