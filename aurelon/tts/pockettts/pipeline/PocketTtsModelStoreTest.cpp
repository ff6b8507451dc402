/*
 * Runs the model store against a test hub that serves small made-up packs, and checks which files
 * it picks, what it logs and what it keeps. Most tests publish a pack, build a store on the
 * fixture's cache folder, load it, and then change the files or the hub to see whether they are
 * consulted again. Cloning tests work out the expected rows on their own, from the encoder's known
 * output and, where it applies, the projection. Accessor failures are compared by their exact
 * text, so rewording a message in the store breaks these tests.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "platform/coreml/MLModel.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/PocketTtsHub.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using Kind = PocketTtsLayerKeys::ModelKind;

// The text of the modelNotFound failure of `operation`, or "succeeded".
std::string missing(const std::function<void()>& operation) {
    // Only PocketTTSError is caught, so another exception type escapes and fails the test. An
    // error of the wrong kind is reported too, but its text is still returned for the caller to
    // compare.
    try {
        operation();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
        return error.text();
    }
    return "succeeded";
}

// Pairs each const accessor that can fail with its exact error text. Before a load the whole list
// must fail; after an aneState load part of it must succeed. The lambdas hold the store by
// reference, so the list must not outlive it.
std::vector<std::pair<std::string, std::function<void()>>> failingAccessors(
    const PocketTtsModelStore& store) {
    return {
        {"PocketTTS state models not loaded", [&] { store.stateModels(); }},
        {"PocketTTS cond_step model not loaded", [&] { store.condStep(); }},
        {"PocketTTS cond_prefill model not loaded", [&] { store.condPrefill(); }},
        {"PocketTTS flowlm_step model not loaded", [&] { store.flowlmStep(); }},
        {"PocketTTS flow_decoder model not loaded", [&] { store.flowDecoder(); }},
        {"PocketTTS mimi_decoder model not loaded", [&] { store.mimiDecoder(); }},
        {"PocketTTS constants not loaded", [&] { store.constants(); }},
        {"PocketTTS cond_step layer keys not discovered", [&] { store.condStepLayerKeys(); }},
        {"PocketTTS flowlm_step layer keys not discovered", [&] { store.flowLMStepLayerKeys(); }},
        {"PocketTTS mimi_decoder keys not discovered", [&] { store.mimiDecoderKeys(); }},
        {"PocketTTS repository not loaded", [&] { store.repoDir(); }},
        {"Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.", [&] { store.mimiEncoder(); }},
    };
}

// The names the store should discover in the made-up decoder, built from the same state table the
// test pack is made from, so the two cannot drift apart.
PocketTtsMimiKeys packMimiKeys() {
    PocketTtsMimiKeys keys;
    keys.audioOutput = "var_1941";
    for (const auto& state : tp::mimiStates()) {
        keys.stateMapping.push_back({state.input, state.output});
        keys.stateShapes[state.input] = state.shape;
    }
    return keys;
}

// A staircase that climbs by 0.01 every 1920 samples, so each frame has its own level and a
// shifted or swapped row shows up. Samples 0 to 1919 are -0.2 and sample 1920 is -0.19; with 48000
// samples the last of the 25 steps is 0.04.
std::vector<float> frameRamp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = 0.01f * static_cast<float>(k / 1920) - 0.2f;
    return samples;
}

// Adds to the hub fixture a short way to build stores and an independent computation of
// re-projected clone rows.
class PocketTtsModelStoreTest : public tp::PocketTtsHubTest {
protected:
    // Each call gives a new store with nothing loaded, but on the same cache folder, so files
    // fetched by an earlier store of the test are still there.
    std::unique_ptr<PocketTtsModelStore> store(Language language, Placement placement = Placement::gpu,
                                               Precision precision = Precision::fp16) {
        return std::make_unique<PocketTtsModelStore>(language, cache(), precision, placement,
                                                     PocketTtsComputeUnits{}, config);
    }
    // The rows the English pack's clone must give: the shared encoder's rows, re-projected.
    std::vector<float> projectedRows(const std::vector<float>& samples, int rows) {
        // The encoder's input is always 240000 samples, 10 seconds at 24 kHz: shorter audio is
        // followed by silence, longer audio is cut.
        std::vector<float> input(240000, 0.0f);
        std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), input.size()), input.begin());
        const std::vector<double> raw = tp::encoderRows(input);
        // Only the rows that cover real audio are kept, 1024 values each: 53 rows make 54272
        // values. The rest come from the padding.
        return PocketTtsVoiceCloner::reproject(
            std::vector<float>(raw.begin(), raw.begin() + rows * 1024), rows,
            PocketTtsVoiceCloner::SpeakerProjection(tp::encoderRecoverPinv(), tp::speakerProjWeight()));
    }
};

TEST_F(PocketTtsModelStoreTest, NothingIsThereBeforeALoad) {
    const auto empty = store(Language::english);
    for (const auto& [text, accessor] : failingAccessors(*empty)) EXPECT_EQ(missing(accessor), text);
    EXPECT_FALSE(empty->hasCondPrefill());
    EXPECT_FALSE(empty->condPrefillStepLayerKeys());
    EXPECT_FALSE(empty->isMimiEncoderAvailable());
    // voiceData() and cloneVoice() are not const, so they cannot be in the accessor list and are
    // checked separately.
    EXPECT_EQ(missing([&] { empty->voiceData("alba"); }), "PocketTTS repository not loaded");
    EXPECT_EQ(missing([&] { empty->cloneVoice(frameRamp(48000)); }),
              "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    // Neither building the store nor asking it for missing parts may reach the hub or create the
    // cache folder.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(PocketTtsModelStoreTest, EachPlacementLoadsItsModelsAndNames) {
    publishPack();
    struct Case {
        Placement placement;
        Precision precision;
        const char* step;  // the flow-LM step file, or nullptr
        const char* stepUnits;
    };
    // The two gpu rows differ only in precision and must load different step files. The ane row
    // asks for int8 and still expects the one ane file. The aneState row has no step file, and its
    // nullptr selects the other set of checks below.
    const Case cases[] = {
        {Placement::gpu, Precision::fp16, "flowlm_step.mlmodelc", "all"},
        {Placement::gpu, Precision::int8, "flowlm_stepv2.mlmodelc", "all"},
        {Placement::ane, Precision::int8, "flowlm_step_ane.mlmodelc", "cpuAndNeuralEngine"},
        {Placement::aneState, Precision::fp16, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.placement)) +
                     (c.precision == Precision::int8 ? " int8" : " fp16"));
        // Cleared for each case so that the lines and counts checked below come from this store
        // alone.
        logs.clear();
        const auto loaded = store(Language::english, c.placement, c.precision);
        loaded->loadIfNeeded();
        const fs::path root = repoDir() / "v2.1" / "english_2026-10";
        EXPECT_EQ(loaded->repoDir(), root);
        EXPECT_EQ(loaded->mimiDecoderKeys(), packMimiKeys());
        EXPECT_EQ(loaded->constants()->bosEmbedding.size(), 32u);
        // Expected for all four cases: the decoder's default is the CPU on both load routes.
        EXPECT_EQ(loaded->mimiDecoder()->configuration().computeUnits,
                  platform::coreml::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(logs.contains(
            std::string(
                "INFO PocketTtsModelStore: Loading PocketTTS CoreML models (language=english, precision=") +
            (c.precision == Precision::int8 ? "int8" : "fp16") + ")..."));
        EXPECT_TRUE(logs.contains("INFO PocketTtsModelStore: PocketTTS constants loaded"));
        if (!c.step) {
            const PocketTtsStateModels state = loaded->stateModels();
            EXPECT_EQ(state.prefill->modelDescription().functionName, "prefill");
            EXPECT_EQ(state.generate->modelDescription().functionName, "generate");
            EXPECT_EQ(state.generate->configuration().computeUnits,
                      platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
            // Of the twelve accessors five must now succeed: the state models, the Mimi decoder
            // and its keys, the constants and the folder. The other seven must still fail with
            // their own text; "Mimi encoder" is among them, as it does not contain "mimi_decoder".
            for (const auto& [text, accessor] : failingAccessors(*loaded)) {
                const bool present = text.find("state models") != std::string::npos ||
                                     text.find("mimi_decoder") != std::string::npos ||
                                     text.find("constants") != std::string::npos ||
                                     text.find("repository") != std::string::npos;
                EXPECT_EQ(missing(accessor), present ? "succeeded" : text);
            }
            EXPECT_FALSE(loaded->hasCondPrefill());
            EXPECT_FALSE(loaded->condPrefillStepLayerKeys());
            EXPECT_TRUE(
                logs.contains("INFO PocketTtsModelStore: Loaded pocket_state.mlmodelc (functions: prefill, "
                              "generate; computeUnits=cpuAndNeuralEngine)"));
            EXPECT_TRUE(logs.contains(
                "INFO PocketTtsModelStore: Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
            // The line ends in a measured time, so it is counted by its beginning instead of being
            // compared whole.
            EXPECT_EQ(logs.countTimed("INFO PocketTtsModelStore: PocketTTS state-pipeline models loaded in "),
                      1u);
            // What follows checks the four-model batch, which this placement does not load.
            continue;
        }
        EXPECT_EQ(loaded->flowlmStep()->url().filename(), c.step);
        // One conditioning model serves both roles, with one set of names.
        EXPECT_EQ(loaded->condStep(), loaded->condPrefill());
        EXPECT_TRUE(loaded->hasCondPrefill());
        // Both sides are compared as optionals, so this also shows that the prefill keys are
        // present.
        EXPECT_EQ(loaded->condPrefillStepLayerKeys(), loaded->condStepLayerKeys());
        EXPECT_EQ(missing([&] { loaded->stateModels(); }), "PocketTTS state models not loaded");
        EXPECT_EQ(loaded->flowDecoder()->url().filename(), "flow_decoder_fused.mlmodelc");
        const PocketTtsLayerKeys flow = loaded->flowLMStepLayerKeys();
        if (c.placement == Placement::ane) {
            // The English pack has 6 layers, and the ane names depend on that number alone, so
            // they can be computed here without the model.
            EXPECT_EQ(loaded->condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, Kind::conditioner));
            EXPECT_EQ(flow, PocketTtsLayerKeys::aneKeys(6, Kind::flowLM));
            EXPECT_EQ(loaded->condStep()->url().filename(), "cond_prefill_ane.mlmodelc");
        } else {
            // For gpu the names must come from the model itself, one cache and one position output
            // for each layer, in layer order.
            std::vector<std::string> caches, positions;
            for (int i = 0; i < 6; ++i) {
                caches.push_back(tp::cacheOutputName(i));
                positions.push_back(tp::positionOutputName(i));
            }
            EXPECT_EQ(flow.cacheKeys, caches);
            EXPECT_EQ(flow.positionKeys, positions);
            EXPECT_EQ(flow.transformerOut, "var_417");
            EXPECT_EQ(flow.eosLogit, "var_422");
            EXPECT_EQ(loaded->condStepLayerKeys().cacheKeys, caches);
            // The conditioner only fills the caches; a transformer output is found in the flow-LM
            // model alone.
            EXPECT_FALSE(loaded->condStepLayerKeys().transformerOut);
        }
        // Between gpu and ane only the flow-LM step changes its units, from "all" to
        // "cpuAndNeuralEngine"; the other three lines are the same for both.
        for (const std::string& line :
             {"Loaded " + loaded->condStep()->url().filename().string() + " (computeUnits=all)",
              "Loaded " + std::string(c.step) + " (computeUnits=" + c.stepUnits + ")",
              std::string("Loaded flow_decoder_fused.mlmodelc (computeUnits=all)"),
              std::string("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)")})
            EXPECT_TRUE(logs.contains("INFO PocketTtsModelStore: " + line)) << line;
        EXPECT_EQ(logs.countTimed("INFO PocketTtsModelStore: All PocketTTS models loaded in "), 1u);
    }
}

TEST_F(PocketTtsModelStoreTest, APackIsLoadedOnce) {
    // A 24-layer pack, so the layer count is seen to come from the language and not from a fixed
    // 6. The files of the other two placements are left out, as a gpu store does not need them.
    publishPack({.language = Language::french24L, .ane = false, .aneState = false});
    const auto loaded = store(Language::french24L);
    loaded->loadIfNeeded();
    const PocketTtsLayerKeys keys = loaded->flowLMStepLayerKeys();
    // Stops the test here if the count is wrong, since index 23 is read next.
    ASSERT_EQ(keys.cacheKeys.size(), 24u);
    EXPECT_EQ(keys.cacheKeys[23], tp::cacheOutputName(23));
    EXPECT_EQ(keys.positionKeys[23], tp::positionOutputName(23));
    const auto model = loaded->condStep();

    // Loaded means loaded: neither the cache nor the hub is looked at again.
    fs::remove_all(repoDir());
    // Requests and logs of the first load are dropped, so the empty lists below speak for the
    // second call alone.
    hub.clearRequests();
    logs.clear();
    loaded->loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.lines().empty());
    // The same pointer, so the model was kept and not loaded again. The constants are still
    // complete as well, 8 * 1024 values, though their files are gone.
    EXPECT_EQ(loaded->condStep(), model);
    EXPECT_EQ(loaded->constants()->textEmbedTable.size(), 8u * 1024);
}

TEST_F(PocketTtsModelStoreTest, ADamagedBundleFailsWithTheRuntimesErrorAndNothingOfItsBatchIsKept) {
    // Written and published by hand, because the damage has to be in the pack before the hub
    // serves it.
    tp::writePack(hubRepo(), {.ane = false, .aneState = false});
    // The step model is the second of the batch, so the conditioner has already loaded when this
    // one fails. That makes the test show that a partly loaded batch is dropped.
    testing::truncateProgram(hubRepo() / "v2.1" / "english_2026-10" / "flowlm_step.mlmodelc" / "model.mil");
    tp::writeSharedFiles(hubRepo());
    tp::publish(hub, hubRepo());
    const auto loaded = store(Language::english);
    std::string storeError = "loaded";
    try {
        loaded->loadIfNeeded();
    } catch (const platform::coreml::MLModelError& error) {
        storeError = error.what();
    }
    const fs::path root = repoDir() / "v2.1" / "english_2026-10";
    std::string runtimeError = "loaded";
    try {
        // Loads the same damaged file directly to learn the runtime's own message; the store must
        // let that error through unchanged, neither wrapped nor reworded.
        platform::coreml::MLModel::load(root / "flowlm_step.mlmodelc");
    } catch (const platform::coreml::MLModelError& error) {
        runtimeError = error.what();
    }
    EXPECT_EQ(storeError, runtimeError);
    // Without this the comparison would also pass if both loads had succeeded and both texts were
    // still "loaded".
    EXPECT_NE(storeError, "loaded");
    // The pack's folder is known; the models of the failed batch are not kept.
    EXPECT_EQ(loaded->repoDir(), root);
    // The conditioner did load before the failure, so it would be found here if the store assigned
    // its members one by one.
    EXPECT_EQ(missing([&] { loaded->condStep(); }), "PocketTTS cond_step model not loaded");
    EXPECT_FALSE(loaded->hasCondPrefill());
}

TEST_F(PocketTtsModelStoreTest, VoicesAreKeptByTheNameAsGiven) {
    publishPack({.ane = false, .aneState = false});
    const auto loaded = store(Language::english);
    loaded->loadIfNeeded();
    const auto alba = loaded->voiceData("alba");
    // Checked with ASSERT because the next line dereferences it.
    ASSERT_TRUE(alba->cacheSnapshot);
    EXPECT_EQ(alba->cacheSnapshot->layers.size(), 6u);
    // Two names of one file: two entries, each read from the file.
    const auto hyphenated = loaded->voiceData("al-ba");
    // Pointers are compared first, then contents: two separate objects that hold equal data.
    EXPECT_NE(hyphenated, alba);
    EXPECT_EQ(*hyphenated, *alba);
    // A name already kept needs no file.
    fs::remove(loaded->repoDir() / "constants_bin" / "alba.safetensors");
    hub.clearRequests();
    // With file and request log both emptied, the same pointers can only come from the store's own
    // cache.
    EXPECT_EQ(loaded->voiceData("alba"), alba);
    EXPECT_EQ(loaded->voiceData("al-ba"), hyphenated);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketTtsModelStoreTest, EnglishClonesWithTheSharedEncoderAndItsProjection) {
    publishPack({.ane = false, .aneState = false});
    const auto loaded = store(Language::english);
    loaded->loadIfNeeded();
    // Loading the pack does not bring the encoder along; it is fetched by the call that follows,
    // and only then counts as available.
    EXPECT_FALSE(loaded->isMimiEncoderAvailable());
    loaded->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(loaded->isMimiEncoderAvailable());
    EXPECT_EQ(loaded->mimiEncoder()->url().filename(), "mimi_encoderv2.mlmodelc");
    EXPECT_EQ(loaded->mimiEncoder()->configuration().computeUnits,
              platform::coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(hub.requests("mimi_encoderv3").empty());  // English never asks for a pack encoder
    EXPECT_TRUE(logs.contains("INFO PocketTtsModelStore: Loading Mimi encoder for voice cloning..."));
    EXPECT_EQ(logs.countTimed("INFO PocketTtsModelStore: Mimi encoder loaded in "), 1u);

    const std::vector<float> samples = frameRamp(100000);
    const PocketTtsVoiceData voice = loaded->cloneVoice(samples);
    // A started frame of 1920 samples counts as a whole row: 100000 / 1920 is about 52.1, so 53
    // rows.
    EXPECT_EQ(voice.promptLength, 53);
    const std::vector<float> expected = projectedRows(samples, 53);
    ASSERT_EQ(voice.audioPrompt.size(), expected.size());
    // The tolerance has a fixed and a relative part, because the projected values vary in size and
    // are computed in float.
    for (std::size_t k = 0; k < expected.size(); ++k)
        ASSERT_NEAR(voice.audioPrompt[k], expected[k], 1e-5 + 1e-4 * std::abs(expected[k])) << k;

    // From a recording too.
    const fs::path recording = models / "voice.wav";
    // Two seconds at 24 kHz are 48000 samples, exactly 25 frames, so the recording gives 25 rows.
    testing::writeWav16(recording, std::vector<float>(48000, 0.25f), 24000);
    EXPECT_EQ(loaded->cloneVoice(recording).promptLength, 25);
}

TEST_F(PocketTtsModelStoreTest, AProjectionFileOfTheWrongSizeIsIgnored) {
    publishPack({.ane = false, .aneState = false});
    const auto loaded = store(Language::english);
    loaded->loadIfNeeded();
    loaded->loadMimiEncoderIfNeeded();
    const fs::path weight = loaded->repoDir() / "constants_bin" / "speaker_proj_weight.bin";
    // The right content is kept to derive the two wrong sizes from it and to restore the file at
    // the end.
    const std::string good = testing::readText(weight);
    const std::vector<float> samples = frameRamp(48000);
    // The rows the shared encoder gives before any projection: 48000 samples are 25 frames of 1024
    // values. The clones in the loop must match these.
    std::vector<float> raw(25 * 1024);
    {
        std::vector<float> input(240000, 0.0f);
        std::copy(samples.begin(), samples.end(), input.begin());
        const auto rows = tp::encoderRows(input);
        for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<float>(rows[k]);
    }
    // One float too few and one too many, 131068 and 131076 bytes, so a check for a minimum size
    // alone would not pass.
    for (const std::size_t size : {good.size() - 4, good.size() + 4}) {
        SCOPED_TRACE(size);
        logs.clear();
        // For the longer size substr() stops at the end of the content and four zero bytes are
        // added. The unnamed stream closes at the end of this statement, so the file is complete
        // before the clone reads it.
        std::ofstream(weight, std::ios::binary | std::ios::trunc)
            << good.substr(0, size) << std::string(size > good.size() ? 4 : 0, '\0');
        // English is not among the packs that refuse: the clone goes through with unprojected
        // rows, after a warning about the size and another about the missing projection.
        const PocketTtsVoiceData voice = loaded->cloneVoice(samples);
        EXPECT_TRUE(
            logs.contains("WARN PocketTtsModelStore: PocketTTS projection file speaker_proj_weight.bin has " +
                          std::to_string(size) + " bytes, expected 131072; ignoring."));
        EXPECT_TRUE(logs.contains(
            "WARN PocketTtsModelStore: PocketTTS speaker projection assets missing for english (need "
            "encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). Live voice "
            "cloning "
            "will not place the voice correctly until they are available."));
        ASSERT_EQ(voice.audioPrompt.size(), raw.size());
        for (std::size_t k = 0; k < raw.size(); ++k) ASSERT_NEAR(voice.audioPrompt[k], raw[k], 1e-5) << k;
    }
    // A failure is not remembered: with the right file the next clone re-projects.
    std::ofstream(weight, std::ios::binary | std::ios::trunc) << good;
    logs.clear();
    const PocketTtsVoiceData voice = loaded->cloneVoice(samples);
    // No warning at all means that both files were accepted this time.
    EXPECT_FALSE(logs.contains("WARN"));
    EXPECT_NEAR(voice.audioPrompt[5], projectedRows(samples, 25)[5], 1e-4);
}

TEST_F(PocketTtsModelStoreTest, SixLayerPacksCloneWithTheirOwnEncoderOrRefuse) {
    publishPack({.language = Language::german, .ane = false, .aneState = false, .packEncoder = true});
    // 72000 / 1920 is 37.5, so these samples give 38 rows.
    const std::vector<float> samples = frameRamp(72000);
    {
        // The first store finds the pack's own encoder on the hub and must prefer it to the shared
        // one.
        const auto loaded = store(Language::german);
        loaded->loadIfNeeded();
        loaded->loadMimiEncoderIfNeeded();
        EXPECT_EQ(loaded->mimiEncoder()->url().filename(), "mimi_encoderv3.mlmodelc");
        EXPECT_TRUE(logs.contains("INFO PocketTtsModelStore: Loading pack-local Mimi encoder (german)..."));
        EXPECT_TRUE(loaded->isMimiEncoderAvailable());
        // The pack's own encoder: its rows as they are, and the projection files are not even read.
        std::ofstream(loaded->repoDir() / "constants_bin" / "speaker_proj_weight.bin", std::ios::trunc)
            << "x";
        logs.clear();
        const PocketTtsVoiceData voice = loaded->cloneVoice(samples);
        // The weight file now holds a single byte, which would bring a size warning if it were
        // read; no such line shows that it was not.
        EXPECT_FALSE(logs.contains("projection"));
        std::vector<float> input(240000, 0.0f);
        std::copy(samples.begin(), samples.end(), input.begin());
        // The pack encoder of the test scales its rows differently from the shared one, so
        // matching values prove which encoder ran.
        const auto rows = tp::encoderRows(input, {.scale = tp::packEncoderScale});
        ASSERT_EQ(voice.audioPrompt.size(), 38u * 1024);
        for (std::size_t k = 0; k < voice.audioPrompt.size(); ++k)
            ASSERT_NEAR(voice.audioPrompt[k], rows[k], 1e-5) << k;
    }

    // Without its encoder, the pack falls back to the shared one, which garbles German unless the rows
    // can be re-projected: cloning is refused, and cloning counts as unavailable.
    hub.removeFile(tp::remotePath(), "v2.1/german/mimi_encoderv3.mlmodelc/coremldata.bin");
    // The local copy has to go as well, otherwise the encoder fetched earlier would still be used.
    fs::remove_all(repoDir());
    // A new store is needed, because the first one keeps the encoder it has loaded.
    const auto fallback = store(Language::german);
    fallback->loadIfNeeded();
    fallback->loadMimiEncoderIfNeeded();
    EXPECT_EQ(fallback->mimiEncoder()->url().filename(), "mimi_encoderv2.mlmodelc");
    // The shared encoder is on disk, but german also needs both projection files and
    // encoder_recover_pinv.bin is not there yet.
    EXPECT_FALSE(fallback->isMimiEncoderAvailable());
    const std::string garbled =
        "PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local "
        "mimi_encoderv3.mlmodelc, "
        "which is unavailable \u2014 the shared-encoder fallback produces garbled/truncated output for this "
        "pack. "
        "Retry once the encoder can be downloaded, or use the 24-layer variant (german_24l).";
    try {
        fallback->cloneVoice(samples);
        // Reached only if the clone did not throw.
        ADD_FAILURE() << "cloned with the shared encoder alone";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(error.text(), garbled);
    }
    // The failed read of the projection logs the text before the error with the same words is
    // thrown, so it must appear in both places.
    EXPECT_TRUE(logs.contains("WARN PocketTtsModelStore: " + garbled));

    // With both projection files the shared encoder's rows are re-projected.
    std::ofstream(repoDir() / "encoder_recover_pinv.bin", std::ios::binary)
        << tp::floatFileBytes(tp::encoderRecoverPinv());
    // Same store, nothing reloaded: availability is read from disk at each call, and the earlier
    // failure to load the projection was not remembered.
    EXPECT_TRUE(fallback->isMimiEncoderAvailable());
    const PocketTtsVoiceData voice = fallback->cloneVoice(samples);
    // One value is enough to tell re-projected rows from plain ones; the full comparison is made
    // in the English test.
    EXPECT_NEAR(voice.audioPrompt[100], projectedRows(samples, 38)[100], 1e-4);
}

}  // namespace
}  // namespace aurelon
