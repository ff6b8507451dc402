/*
 * Exercises model loading on small model directories written to a temporary folder, with captured
 * log lines and an inspection of the recogniser as evidence. Most tests describe a directory,
 * write it, load it with a new manager and compare the loaded models, the messages or the buffers.
 * The fixture clears the environment switches first, and a test that needs one sets it in an inner
 * scope. The last test loads several bad directories into one working manager and checks after
 * each that nothing in it moved.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;
using Models = std::set<std::string>;
using Shape = std::vector<std::int64_t>;

// Log lines are compared with level and category included, so a message logged at the wrong level
// fails the test.
const std::string kInfo = "INFO NemotronMultilingualStreaming: ";
const std::string kWarn = "WARN NemotronMultilingualStreaming: ";
const std::string kError = "ERROR NemotronMultilingualStreaming: ";

// The switches the loading reads, cleared unless a test sets them.
class MultilingualLoadingTest : public ::testing::Test {
protected:
    // Each name becomes its own directory under the temporary folder, so one test can keep several
    // model sets side by side.
    fs::path write(const std::string& name, const tn::MultilingualDirectory& directory = {}) {
        const fs::path path = folder / name;
        tags = tn::writeMultilingualDirectory(path, directory);
        return path;
    }
    // The split encoder of a 2240 ms directory, in its "encoder-split/2240ms".
    static fs::path writeSplit(const fs::path& path, const tn::MultilingualDirectory& directory) {
        // The shapes are taken from the directory's metadata values because a load validates the
        // split encoder against that metadata; differing sizes would be refused.
        tn::MultilingualEncoderOptions options;
        options.totalMelFrames = directory.values.totalMelFrames;
        options.encoderDim = directory.values.encoderDim;
        options.cacheChannelShape = directory.values.cacheChannelShape;
        options.cacheTimeShape = directory.values.cacheTimeShape;
        const fs::path split = path / "encoder-split" / "2240ms";
        tn::writeSplitEncoder(split, directory.script, options);
        return split;
    }
    // Asks for a whole line, prefix included, whereas the capture's count and contains are also
    // used here with mere fragments.
    bool logged(const std::string& line) const {
        const auto lines = logs.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // A null value unsets the variable, so switches set in the shell that runs the tests cannot
    // change the compute units or the messages. These members are built before a test body runs,
    // so a test's own setting comes later and wins within its scope.
    testing::ScopedEnvironment encoderCu{"AURELON_ENCODER_CU", nullptr};
    testing::ScopedEnvironment decoderCu{"AURELON_DECODER_CU", nullptr};
    testing::ScopedEnvironment jointCu{"AURELON_JOINT_CU", nullptr};
    testing::ScopedEnvironment decoderJointCu{"AURELON_DECODERJOINT_CU", nullptr};
    testing::ScopedEnvironment batchedCu{"AURELON_JOINT_BATCHED_CU", nullptr};
    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    testing::TemporaryDirectory folder{"nemotron-ml-loading"};
    testing::LogCapture logs;
    std::map<std::string, std::int64_t> tags;
};

TEST_F(MultilingualLoadingTest, StartsWithTheDefaultsAndNoModels) {
    // Nothing is loaded, so the values below are those of the built-in configuration: 112 mel
    // frames a chunk, prompt 101, and the blank, 13087, as last token.
    const Manager fresh;
    const auto state = fresh.inspect();
    EXPECT_EQ(state.lastToken, 13087);
    EXPECT_EQ(state.currentPromptId, 101);
    EXPECT_EQ(fresh.promptId(), 101);
    EXPECT_EQ(state.jointNoEncProjBatchedK, 8);
    EXPECT_TRUE(state.models.empty());
    EXPECT_EQ(state.cacheChannel, nullptr);
    EXPECT_EQ(fresh.detectedLanguage(), std::nullopt);
    EXPECT_FALSE(fresh.appendTerminalPunctuation());
    EXPECT_EQ(fresh.statistics(), Manager::Statistics{});
    EXPECT_EQ(fresh.config().chunkMelFrames, 112);
    EXPECT_EQ(fresh.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fresh.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    // A configuration from the caller is taken whole. The low-precision flag is true in the
    // default one and false here, which shows that the defaults are not mixed into it.
    MLModelConfiguration given;
    given.computeUnits = MLComputeUnits::cpuOnly;
    given.modelDisplayName = "mine";
    const Manager configured(given);
    EXPECT_EQ(configured.mlConfiguration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_FALSE(configured.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(configured.mlConfiguration().modelDisplayName, "mine");
}

TEST_F(MultilingualLoadingTest, LoadsOneFusedPathAndTheBareModelsTheDirectoryHolds) {
    using E = tn::MultilingualDirectory::Encoder;
    // One directory and what a load should make of it: the files written, the models kept, and the
    // messages that tell which path was chosen.
    struct Case {
        const char* name;
        E encoder;
        Models files;
        bool split;
        Models loaded;
        std::vector<std::string> messages;  // each logged exactly once
        std::vector<std::string> absent;    // fragments never logged
    };
    // The rows follow the order of preference among the fused models. In the first, argmax hides
    // the other two while the bare decoder and joint are still loaded; the last has no decoder at
    // all, and the load succeeds with the encoder alone.
    const Case cases[] = {
        {"B2 hides B3+B1 and B1",
         E::whole,
         {"decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint", "decoder", "joint"},
         false,
         {"encoder", "decoder_joint_argmax", "decoder", "joint"},
         {kInfo + "Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path"},
         {"decoder_joint_noencproj \u2014", "merged inner-loop"}},
        {"B3+B1 hides B1",
         E::whole,
         {"decoder_joint_noencproj", "decoder_joint"},
         false,
         {"encoder", "decoder_joint_noencproj"},
         {kInfo + "Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path"},
         {"merged inner-loop"}},
        {"B1 alone",
         E::whole,
         {"decoder_joint"},
         false,
         {"encoder", "decoder_joint"},
         {kInfo + "Loaded decoder_joint \u2014 using merged inner-loop path",
          kInfo + "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy "
                  "inner loop"},
         {}},
        {"the split encoder takes no projected frames",
         E::whole,
         {"decoder_joint_noencproj", "decoder_joint", "joint_noencproj_batched"},
         true,
         {"split encoder", "decoder_joint"},
         {kInfo +
          "Smart-spec: assets missing (encoder_proj (the split encoder does not emit it)); falling back to "
          "legacy inner loop"},
         {"decoder_joint_noencproj \u2014", "joint_noencproj_batched \u2014"}},
        {"the newer encoder first",
         E::v2,
         {"joint_noencproj_batched"},
         false,
         {"encoder", "joint_noencproj_batched"},
         {kInfo + "Loaded joint_noencproj_batched \u2014 smart speculative-blank path available",
          kInfo + "Smart-spec K = 8 (from joint_noencproj_batched encoder_proj input shape)",
          kInfo + "Smart-spec: enabled (default-on; assets present; K=8)"},
         {}},
        {"no decode path still loads", E::whole, {}, false, {"encoder"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is shared by all rows, so it is emptied to let the counts below mean this
        // load only.
        logs.clear();
        tn::MultilingualDirectory directory;
        directory.encoder = c.encoder;
        directory.models = c.files;
        // Doubles the chunk from 112 to 224 mel frames, that is from 1120 to 2240 ms, the only
        // tier the split encoder accepts. The total of 233 is the chunk plus 9 frames carried in
        // front.
        if (c.split) directory.values.chunkMelFrames = 224, directory.values.totalMelFrames = 233;
        const fs::path path = write(c.name, directory);
        std::optional<fs::path> split;
        if (c.split) split = writeSplit(path, directory);
        Manager manager;
        manager.loadModels(path, split);
        const auto state = manager.inspect();
        EXPECT_EQ(state.models, c.loaded);
        // The bundle's file name is the only sign of which encoder was taken, since the inspection
        // lists either one as "encoder".
        if (c.encoder == E::v2) {
            EXPECT_EQ(state.encoderModel->url().filename(), "encoder_v2.mlmodelc");
        }
        // The count must be exactly one, so a message repeated by a second pass over the models
        // would fail too.
        for (const auto& message : c.messages) EXPECT_EQ(logs.count(message), 1u) << message;
        for (const auto& fragment : c.absent) EXPECT_FALSE(logs.contains(fragment)) << fragment;
        // The completion message is expected in every row, the one without a decode path included,
        // as the warm-up then just runs the encoder.
        EXPECT_TRUE(logged(kInfo + "Model warm-up complete"));
        EXPECT_TRUE(logged(kInfo + "Nemotron multilingual models loaded successfully (" +
                           std::to_string(c.split ? 2240 : 1120) + "ms chunks)."));
    }
    // With the switch set to a value that does not turn it off, the split encoder's missing projections
    // are a warning; its warm-up runs the split encoder, then the fused-argmax model.
    testing::ScopedEnvironment on("AURELON_ENABLE_SMART_SPECULATIVE", "1");
    tn::MultilingualDirectory directory;
    // The batched joint is written on purpose: the load must leave it alone with a split encoder,
    // so it is missing from the models and the warm-up runs below.
    directory.models = {"decoder_joint_argmax", "joint_noencproj_batched"};
    directory.values.chunkMelFrames = 224;
    directory.values.totalMelFrames = 233;
    const fs::path path = write("split-switch", directory);
    // Cleared because the table above logged the same text as information; here it has to arrive
    // as a warning.
    logs.clear();
    Manager manager;
    manager.loadModels(path, writeSplit(path, directory));
    EXPECT_EQ(
        logs.count(kWarn + "Smart-spec: assets missing (encoder_proj (the split encoder does not emit it)); "
                           "falling back to legacy inner loop"),
        1u);
    EXPECT_EQ(manager.inspect().warmupRuns,
              (std::vector<std::string>{"split encoder", "decoder_joint_argmax"}));
    EXPECT_EQ(manager.inspect().models, (Models{"split encoder", "decoder_joint_argmax"}));
}

TEST_F(MultilingualLoadingTest, CompilesEachPackageOnceAndKeepsItsBundle) {
    tn::MultilingualDirectory directory;
    directory.models = {"decoder", "joint"};
    // The decoder is written as a package only, while the joint is already compiled, so just one
    // compile message is due.
    directory.packages = {"decoder"};
    const fs::path path = write("packages", directory);
    // Makes sure the fixture did not write the compiled bundle itself; otherwise finding it after
    // the load would prove nothing.
    ASSERT_FALSE(fs::exists(path / "decoder.mlmodelc"));
    Manager first;
    first.loadModels(path);
    EXPECT_EQ(logs.count(kInfo + "Compiling decoder.mlpackage to .mlmodelc (first run only)..."), 1u);
    EXPECT_TRUE(fs::is_directory(path / "decoder.mlmodelc"));
    EXPECT_EQ(first.inspect().models, (Models{"encoder", "decoder", "joint"}));
    logs.clear();
    // A new manager on the same directory shows that the compiled bundle is found on disk, and not
    // remembered by the first manager.
    Manager second;
    second.loadModels(path);
    EXPECT_FALSE(logs.contains("Compiling"));
    EXPECT_EQ(second.inspect().models, (Models{"encoder", "decoder", "joint"}));
}

TEST_F(MultilingualLoadingTest, ReadsTheSwitchesOfEachModel) {
    tn::MultilingualDirectory directory;
    directory.models = {"decoder", "joint", "decoder_joint_argmax"};
    // The same description is changed and written again, giving two directories that differ only
    // in their fused model.
    const fs::path withArgmax = write("argmax", directory);
    directory.models = {"decoder", "joint", "decoder_joint"};
    const fs::path withMerged = write("merged", directory);
    {
        // Lower and upper case are mixed on purpose, since the switch values are read without
        // regard to case; the message below shows the value in capitals.
        testing::ScopedEnvironment decoder("AURELON_DECODER_CU", "cpu_and_gpu");
        testing::ScopedEnvironment fused("AURELON_DECODERJOINT_CU", "ALL");
        Manager manager;
        manager.loadModels(withArgmax);
        const auto state = manager.inspect();
        EXPECT_EQ(logs.count(kInfo + "AURELON_DECODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"), 1u);
        EXPECT_EQ(state.decoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
        // The switched decoder loses the low-precision flag of the base configuration, while the
        // joint, which has no switch set here, keeps both the flag and its compute units.
        EXPECT_FALSE(state.decoder->configuration().allowLowPrecisionAccumulationOnGPU);
        EXPECT_EQ(state.decoderJointArgmax->configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(state.joint->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(state.joint->configuration().allowLowPrecisionAccumulationOnGPU);
        // The fused-argmax switch does not reach the merged model.
        logs.clear();
        // AURELON_DECODERJOINT_CU is still "ALL" in this scope, so an unchanged compute unit shows
        // that the merged model does not listen to it.
        Manager merged;
        merged.loadModels(withMerged);
        EXPECT_EQ(merged.inspect().decoderJoint->configuration().computeUnits,
                  MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(logs.contains("AURELON_DECODERJOINT_CU"));
    }
    {
        // "GPU" alone is not among the accepted values, so the load warns, goes on and leaves the
        // decoder on the base compute units.
        testing::ScopedEnvironment decoder("AURELON_DECODER_CU", "GPU");
        Manager manager;
        manager.loadModels(withArgmax);
        EXPECT_EQ(logs.count(kWarn + "Unknown value for AURELON_DECODER_CU: GPU; ignoring"), 1u);
        EXPECT_EQ(manager.inspect().decoder->configuration().computeUnits,
                  MLComputeUnits::cpuAndNeuralEngine);
    }
}

TEST_F(MultilingualLoadingTest, AnnouncesTheSmartSpeculativeDecision) {
    tn::MultilingualDirectory directory;
    directory.models = {"decoder", "joint", "joint_noencproj_batched"};
    const fs::path batched = write("batched", directory);
    // One description is altered step by step and written after each change. A window of 4 comes
    // first, then a one-dimensional input from which no K can be read; the fp16 logits type set
    // for the first stays in force for the second.
    directory.batchedProjShape = {1, 4, 640};
    directory.batchedLogitsType = "fp16";
    const fs::path four = write("four", directory);
    directory.batchedProjShape = {640};
    const fs::path flat = write("flat", directory);
    directory.models = {"decoder", "joint"};
    const fs::path without = write("without", directory);
    struct Case {
        const char* value;  // of AURELON_ENABLE_SMART_SPECULATIVE
        fs::path path;
        std::int64_t k;
        std::string message;
    };
    // The off values are tried in three spellings and must be echoed as typed. The rest pair a set
    // or unset variable with present or missing assets; the only warning is the last row, where
    // the variable is set and the batched joint is absent.
    const Case cases[] = {
        {"0", batched, 8, kInfo + "Smart-spec: explicitly disabled via AURELON_ENABLE_SMART_SPECULATIVE=0"},
        {"FALSE", batched, 8,
         kInfo + "Smart-spec: explicitly disabled via AURELON_ENABLE_SMART_SPECULATIVE=FALSE"},
        {"No", batched, 8, kInfo + "Smart-spec: explicitly disabled via AURELON_ENABLE_SMART_SPECULATIVE=No"},
        {"1", batched, 8, kInfo + "Smart-spec: enabled (default-on; assets present; K=8)"},
        {nullptr, four, 4, kInfo + "Smart-spec: enabled (default-on; assets present; K=4)"},
        {nullptr, flat, 8, kInfo + "Smart-spec: enabled (default-on; assets present; K=8)"},
        {nullptr, without, 8,
         kInfo + "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy "
                 "inner loop"},
        {"yes", without, 8,
         kWarn + "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy "
                 "inner loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " " + c.path.filename().string());
        // Hides the fixture's cleared variable for one row; a null value leaves it unset.
        testing::ScopedEnvironment variable("AURELON_ENABLE_SMART_SPECULATIVE", c.value);
        logs.clear();
        // A new manager per row, because K is carried from one load to the next: after the
        // directory with K = 4, the flat one would keep 4 instead of 8.
        Manager manager;
        manager.loadModels(c.path);
        EXPECT_EQ(manager.inspect().jointNoEncProjBatchedK, c.k);
        // Counts the lines with the colon, so exactly one decision is logged. The line "Smart-spec
        // K = 4" has no colon after the name and is not counted.
        EXPECT_EQ(logs.count("Smart-spec:"), 1u);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(MultilingualLoadingTest, MakesBackingsAndStepBuffersAndWarmsUpInOrder) {
    tn::MultilingualDirectory directory;
    directory.models = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"};
    Manager manager;
    manager.loadModels(write("argmax", directory));
    auto state = manager.inspect();
    // The bare decoder and joint are loaded but not in the list, as the warm-up runs only the
    // preferred decode path before the batched joint.
    EXPECT_EQ(state.warmupRuns,
              (std::vector<std::string>{"encoder", "decoder_joint_argmax", "joint_noencproj_batched"}));
    // Fixed outputs are backed; the state outputs loop back and are not.
    EXPECT_EQ(state.outputBackings.at("decoder"), (std::set<std::string>{"decoder_out"}));
    EXPECT_EQ(state.outputBackings.at("joint"), (std::set<std::string>{"logits"}));
    EXPECT_EQ(state.outputBackings.at("decoder_joint_argmax"), (std::set<std::string>{"token_id"}));
    EXPECT_EQ(state.outputBackings.at("joint_noencproj_batched"), (std::set<std::string>{"logits"}));
    // This model is not in the directory, so it must have no entry at all rather than an empty
    // one.
    EXPECT_EQ(state.outputBackings.count("decoder_joint"), 0u);
    // The step buffers hold one frame each: 16 is the encoder width of the test models and 640 the
    // width of a projected frame.
    EXPECT_EQ(state.encoderStepBuf->shape(), (Shape{1, 16, 1}));
    EXPECT_EQ(state.encoderProjStepBuf->shape(), (Shape{1, 1, 640}));
    // One token goes in per step, so the buffer has room for one and its length is already set to
    // 1.
    EXPECT_EQ(state.tokenInputBuf->shape(), (Shape{1, 1}));
    EXPECT_EQ(state.tokenLenBuf->value(0), 1.0);
    // The warm-up left the stream state as made.
    EXPECT_EQ(state.cacheLen->value(0), 1.0);
    for (const auto& array : {state.cacheChannel, state.cacheTime, state.hState, state.cState})
        for (const float value : array->toFloatVector()) ASSERT_EQ(value, 0.0f);

    // A bare decoder that fails on the dummy input still lets the joint run.
    directory.models = {"decoder", "joint"};
    // Makes the decoder refuse the dummy step input, so its prediction throws during the warm-up
    // while the load itself must still succeed.
    directory.mismatchedDecoder = true;
    logs.clear();
    Manager bare;
    bare.loadModels(write("bare", directory));
    // The joint still runs after the failed decoder because it is fed zeros and not the decoder's
    // output.
    EXPECT_EQ(bare.inspect().warmupRuns, (std::vector<std::string>{"encoder", "decoder failed", "joint"}));
    EXPECT_TRUE(logged(kInfo + "Model warm-up complete"));
}

TEST_F(MultilingualLoadingTest, RefusesADirectoryItCannotUseAndChangesNothing) {
    tn::MultilingualDirectory good;
    good.models = {"decoder", "joint", "decoder_joint_argmax"};
    const fs::path loaded = write("good", good);
    Manager manager;
    // Set before the load, so the terms have to be kept until a tokenizer is there, and the bias
    // becomes part of what a failed load must leave alone.
    manager.setCustomVocabulary({CustomVocabularyTerm("Tamarind")});
    manager.loadModels(loaded);
    // Differs from the default of 101, so a refused load that reset the prompt would be noticed.
    manager.setPromptId(7);
    const auto before = manager.inspect();

    tn::MultilingualDirectory noMetadata;
    noMetadata.metadata = false;
    tn::MultilingualDirectory noTokenizer;
    noTokenizer.tokenizer = false;
    tn::MultilingualDirectory noEncoder;
    noEncoder.encoder = tn::MultilingualDirectory::Encoder::none;
    tn::MultilingualDirectory badPrompt;
    badPrompt.values.defaultPromptId = 128;
    tn::MultilingualDirectory hugePrompt;
    // The id 2^35 lies inside a table of 2^40 prompts, so a check against the table size alone
    // would let it pass. Cut to 32 bits it would become 0, a valid prompt, so it must be refused
    // before the cast.
    hugePrompt.values.numPrompts = std::int64_t{1} << 40;
    hugePrompt.values.defaultPromptId = std::int64_t{1} << 35;
    // Leaving the encoder out proves the order: if the metadata were not refused first, the error
    // would be about the missing encoder.
    hugePrompt.encoder = tn::MultilingualDirectory::Encoder::none;
    tn::MultilingualDirectory badCache;
    badCache.values.cacheTimeShape = {1, 2, 4};
    badCache.encoder = tn::MultilingualDirectory::Encoder::none;  // refused before the encoder is looked for
    // A bundle cut short in the middle of its program.
    const fs::path truncated = write("truncated", good);
    {
        const fs::path program = truncated / "joint.mlmodelc" / "model.mil";
        const auto size = fs::file_size(program);
        fs::resize_file(program, size / 2);
    }
    // A package whose model is a neural network, which the runtime does not run.
    tn::MultilingualDirectory network = good;
    // The decoder has to be a package, since its model file is replaced below and is read only
    // when the package is compiled.
    network.packages = {"decoder"};
    const fs::path binary = write("binary-model", network);
    // Replaces the written model entirely. The length is given with the bytes because the last one
    // is zero and would otherwise be taken as the end of the string.
    std::ofstream(binary / "decoder.mlpackage" / "Data" / "com.apple.CoreML" / "model.mlmodel",
                  std::ios::binary | std::ios::trunc)
        << std::string("\x08\x09\xa2\x1f\x00", 5);
    // These two paths are kept in variables because the expected messages contain them.
    const fs::path noMetadataPath = write("no-metadata", noMetadata);
    const fs::path noEncoderPath = write("no-encoder", noEncoder);
    struct Case {
        const char* name;
        fs::path path;
        std::optional<fs::path> split;
        std::string message;  // ASRError's detail; empty: another error type
    };
    // The split row uses the good directory and a split folder that does not exist, so getting the
    // tier message shows that the folder was not opened first. The rows with an empty message
    // expect some exception other than ASRError.
    const Case cases[] = {
        {"no metadata", noMetadataPath, std::nullopt,
         "metadata.json not found at " + (noMetadataPath / "metadata.json").string() +
             ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids."},
        {"no tokenizer", write("no-tokenizer", noTokenizer), std::nullopt, ""},
        {"truncated bundle", truncated, std::nullopt, ""},
        {"neural-network package", binary, std::nullopt, ""},
        {"no encoder", noEncoderPath, std::nullopt,
         "Could not find encoder.mlmodelc or encoder.mlpackage in " + noEncoderPath.string()},
        {"split with 1120 ms", loaded, folder / "nowhere",
         "The split encoder is built for the 2240 ms tier, not 1120 ms"},
        {"prompt outside the table", write("bad-prompt", badPrompt), std::nullopt,
         "Invalid metadata.json: default_prompt_id must be from 0 to num_prompts - 1"},
        {"prompt past 32 bits", write("huge-prompt", hugePrompt), std::nullopt,
         "Invalid metadata.json: default_prompt_id must be from 0 to num_prompts - 1"},
        {"cache of three dimensions", write("bad-cache", badCache), std::nullopt,
         "Invalid metadata.json: cache_time_shape must have four dimensions"},
    };
    // All rows run against the same manager, so damage done by one refused load would also show in
    // the rows after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            manager.loadModels(c.path, c.split);
            FAIL() << "loaded";
        } catch (const ASRError& error) {
            // A row that expects another error type has an empty message, so an ASRError with any
            // detail fails there as well.
            EXPECT_EQ(error.detail(), c.message);
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.message.empty()) << error.what();
        }
        const auto after = manager.inspect();
        EXPECT_EQ(after.modelDirectory, loaded);
        EXPECT_EQ(after.models, before.models);
        // Compares the model and cache objects themselves and not their contents, so even an equal
        // reload of the same files would be caught.
        EXPECT_EQ(after.decoderJointArgmax, before.decoderJointArgmax);
        EXPECT_EQ(after.cacheChannel, before.cacheChannel);
        EXPECT_EQ(after.currentPromptId, 7);
        EXPECT_EQ(after.hasVocabularyBias, before.hasVocabularyBias);
    }
    // A reload clears the optional models the new directory lacks: B3+B1 is no longer hidden.
    tn::MultilingualDirectory next;
    // Only the projected-frame decoder is there, so the earlier argmax model, decoder and joint
    // must all be gone. Any of them left over would appear in the list below.
    next.models = {"decoder_joint_noencproj"};
    manager.loadModels(write("next", next));
    EXPECT_EQ(manager.inspect().models, (Models{"encoder", "decoder_joint_noencproj"}));
    // A successful load puts the prompt back to the directory's default, so the 7 that outlived
    // every refused load is replaced now.
    EXPECT_EQ(manager.promptId(), 101);
}

}  // namespace
}  // namespace aurelon
