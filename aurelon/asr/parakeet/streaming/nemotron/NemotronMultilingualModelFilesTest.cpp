/*
 * Checks the model file helpers against real bundles and packages written to temporary folders.
 * Two plain tests cover the compute unit switch and the output backings; the fixture tests follow
 * a package through locateModelBundle() and load(), when the bundle can be kept, when staging is
 * blocked and when there is nothing usable. Many expectations are on exact log lines and folder
 * listings, so a change to a message or to the staging name in the code has to be made here too.
 * Within a fixture test the steps build on the entries that earlier steps left in the folder.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualModelFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Files = NemotronMultilingualModelFiles;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The name given here appears in every expected log line, after the level.
const AppLogger kLogger("NemotronMultilingualStreaming");

// A model with fixed outputs ("logits" float32 [1, 1, 8], "token_id" int32 [1]), loop-back outputs
// ("h_out", "cache_len_out") and one whose length follows its input ("flexible" [1, ?]). "logits" is
// twice "x" at every position.
testing::BundleWriter mixedOutputs(const fs::path& bundle) {
    testing::BundleWriter writer(bundle);
    writer.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 1, 8]> x, tensor<fp32, [1, ?]> flex) {
        tensor<fp32, [1, 1, 8]> logits = mul(x = x, y = fp32(2))[name = string("logits")];
        tensor<int32, [1]> token_id = const()[name = string("token_id"), val = tensor<int32, [1]>([7])];
        tensor<fp32, [1, 1, 8]> h_out = mul(x = x, y = fp32(3))[name = string("h_out")];
        tensor<int32, [1]> cache_len_out = const()[name = string("cache_len_out"), val = tensor<int32, [1]>([1])];
        tensor<fp32, [1, ?]> flexible = mul(x = flex, y = fp32(2))[name = string("flexible")];
    } -> (logits, token_id, h_out, cache_len_out, flexible);
})");
    // Nothing has been asked of the disk yet: the caller picks write() for a compiled bundle or
    // writePackage() for a package.
    return writer;
}

// A model of loop-back and flexible outputs only.
void onlyLoopBack(const fs::path& bundle) {
    testing::BundleWriter writer(bundle);
    // Neither kind of output here may get a backing: two names are in the loop-back set and the
    // third output has an open length.
    writer.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 1, 4]> h_in, tensor<fp32, [1, ?]> flex) {
        tensor<fp32, [2, 1, 4]> h_out = mul(x = h_in, y = fp32(1))[name = string("h_out")];
        tensor<fp32, [2, 1, 4]> c_out = mul(x = h_in, y = fp32(1))[name = string("c_out")];
        tensor<fp32, [1, ?]> flexible = mul(x = flex, y = fp32(2))[name = string("flexible")];
    } -> (h_out, c_out, flexible);
})");
    writer.write();
}

TEST(NemotronMultilingualModelFilesTest, ReadsTheComputeUnitSwitchAtEveryCall) {
    MLModelConfiguration base;
    base.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    // This flag is off in a default configuration, so it tells the base from a fresh one. The
    // units alone could not do so for "cpu_and_ne", which selects the same units as the base.
    base.allowLowPrecisionAccumulationOnGPU = true;
    struct Case {
        const char* value;
        std::optional<MLComputeUnits> units;  // nothing: the base comes back
        std::string message;
    };
    // The null case leaves the variable unset and expects silence, while the empty string is a set
    // but unknown value and expects a warning with nothing between the colon and the semicolon.
    // "GPU" is close to a valid value but is not one.
    const Case cases[] = {
        {nullptr, std::nullopt, ""},
        {"cpu_and_gpu", MLComputeUnits::cpuAndGPU,
         "INFO NemotronMultilingualStreaming: AURELON_DECODER_CU=CPU_AND_GPU \u2192 MLComputeUnits.1"},
        {"CPU", MLComputeUnits::cpuOnly,
         "INFO NemotronMultilingualStreaming: AURELON_DECODER_CU=CPU \u2192 MLComputeUnits.0"},
        {"Cpu_Only", MLComputeUnits::cpuOnly,
         "INFO NemotronMultilingualStreaming: AURELON_DECODER_CU=CPU_ONLY \u2192 MLComputeUnits.0"},
        {"all", MLComputeUnits::all,
         "INFO NemotronMultilingualStreaming: AURELON_DECODER_CU=ALL \u2192 MLComputeUnits.2"},
        {"cpu_and_ne", MLComputeUnits::cpuAndNeuralEngine,
         "INFO NemotronMultilingualStreaming: AURELON_DECODER_CU=CPU_AND_NE \u2192 MLComputeUnits.3"},
        {"GPU", std::nullopt,
         "WARN NemotronMultilingualStreaming: Unknown value for AURELON_DECODER_CU: GPU; ignoring"},
        {"", std::nullopt,
         "WARN NemotronMultilingualStreaming: Unknown value for AURELON_DECODER_CU: ; ignoring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The variable changes on every pass within one process, so a value remembered from an
        // earlier call would fail the next case. The log capture is also new each time, which lets
        // the whole list of lines be compared.
        testing::ScopedEnvironment variable("AURELON_DECODER_CU", c.value);
        testing::LogCapture logs;
        const MLModelConfiguration chosen = Files::computeUnitOverride("AURELON_DECODER_CU", base, kLogger);
        if (c.units) {
            EXPECT_EQ(chosen.computeUnits, *c.units);
            // A fresh configuration: the base's other settings are not carried over.
            EXPECT_FALSE(chosen.allowLowPrecisionAccumulationOnGPU);
        } else {
            EXPECT_EQ(chosen.computeUnits, base.computeUnits);
            EXPECT_TRUE(chosen.allowLowPrecisionAccumulationOnGPU);
        }
        // The whole list is compared, so an extra line fails as well as a missing one.
        EXPECT_EQ(logs.lines(),
                  c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    }
}

TEST(NemotronMultilingualModelFilesTest, BacksEveryFixedOutputButTheLoopBackOnes) {
    testing::TemporaryDirectory folder("nemotron-ml-files");
    mixedOutputs(folder / "mixed.mlmodelc").write();
    onlyLoopBack(folder / "loopback.mlmodelc");
    const auto mixed = MLModel::load(folder / "mixed.mlmodelc");
    const auto options = Files::makePredictionOptions(mixed.get());
    ASSERT_TRUE(options);
    // The model has five outputs: h_out and cache_len_out are loop-back, flexible has an open
    // length, and that leaves two.
    ASSERT_EQ(options->outputBackings.size(), 2u);
    const auto& logits = options->outputBackings.at("logits");
    const auto& tokenId = options->outputBackings.at("token_id");
    EXPECT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 1, 8}));
    EXPECT_EQ(logits->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(tokenId->dataType(), MLMultiArrayDataType::int32);
    for (const auto& name : Files::loopbackOutputNames())
        EXPECT_EQ(options->outputBackings.count(name), 0u) << name;
    // The set is spelled out because the loop above would also pass if a name were dropped from it
    // and that name were not an output of this model.
    EXPECT_EQ(Files::loopbackOutputNames(),
              (std::set<std::string>{"h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out",
                                     "mel_cache_out"}));
    // The predictions write into the backings.
    auto x = MLMultiArray::create({1, 1, 8}, MLMultiArrayDataType::float32);
    // The model doubles "x", so 1.5 at position 3 must come back as 3.0.
    x->setValue(3, 1.5);
    auto flex = MLMultiArray::create({1, 3}, MLMultiArrayDataType::float32);
    const auto outputs = mixed->prediction(
        MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}, {"flex", MLFeatureValue(flex)}}), *options);
    // The pointers are compared: the prediction must hand back the very array that was supplied,
    // not an equal copy.
    EXPECT_EQ(outputs->featureValue("logits")->multiArrayValue(), logits);
    EXPECT_EQ(logits->value(3), 3.0);
    // An output without a backing is still delivered, in an array the prediction provides.
    EXPECT_NE(outputs->featureValue("h_out")->multiArrayValue(), nullptr);

    // With no output left to back, the result is no options at all, not options with an empty map.
    // The temporary model lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_FALSE(Files::makePredictionOptions(MLModel::load(folder / "loopback.mlmodelc").get()));
    EXPECT_FALSE(Files::makePredictionOptions(nullptr));
}

// GoogleTest builds a new fixture object for each test, so each starts with its own folder and log
// capture.
class NemotronMultilingualBundleTest : public ::testing::Test {
protected:
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            names.push_back(entry.path().filename());
        // A directory iterator gives entries in no set order, so they are sorted to be comparable.
        // Names with a leading dot are listed too, which is how a forgotten staging folder would
        // show up.
        std::sort(names.begin(), names.end());
        return names;
    }
    testing::TemporaryDirectory folder{"nemotron-ml-bundles"};
    testing::LogCapture logs;
};

TEST_F(NemotronMultilingualBundleTest, CompilesAPackageOnceAndKeepsTheBundleBesideIt) {
    // Only the package is written; the listing further down confirms that no "unused.mlmodelc"
    // appears beside it.
    mixedOutputs(folder / "unused.mlmodelc").writePackage(folder / "decoder.mlpackage");
    const auto first =
        Files::locateModelBundle(folder.path(), "decoder.mlmodelc", "decoder.mlpackage", kLogger);
    EXPECT_EQ(first.url, folder / "decoder.mlmodelc");
    EXPECT_FALSE(first.temporary);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{
                  "INFO NemotronMultilingualStreaming: Compiling decoder.mlpackage to .mlmodelc (first "
                  "run only)..."});
    // Nothing of the staging is left, and the bundle loads.
    EXPECT_EQ(entries(), (std::vector<std::string>{"decoder.mlmodelc", "decoder.mlpackage"}));
    // Five is the number of outputs the program declares, so the bundle that was copied and
    // renamed is complete enough to describe the model.
    EXPECT_EQ(Files::load(first, {})->modelDescription().outputDescriptionsByName.size(), 5u);

    // Clearing the log makes the silence below meaningful: a second compilation would log its line
    // again.
    logs.clear();
    const auto second =
        Files::locateModelBundle(folder.path(), "decoder.mlmodelc", "decoder.mlpackage", kLogger);
    EXPECT_EQ(second.url, folder / "decoder.mlmodelc");
    EXPECT_TRUE(logs.lines().empty());
    // A package whose compiled name differs from the one asked for finds its own bundle.
    const auto encoder =
        Files::locateModelBundle(folder.path(), "encoder_v2.mlmodelc", "decoder.mlpackage", kLogger);
    // The name asked for is absent, so the answer comes from the package's stem, "decoder".
    EXPECT_EQ(encoder.url, folder / "decoder.mlmodelc");
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(NemotronMultilingualBundleTest, LoadsFromTheTemporaryBundleWhenItCannotBeKept) {
    mixedOutputs(folder / "unused.mlmodelc").writePackage(folder / "joint.mlpackage");
    fs::remove_all(folder / "unused.mlmodelc");
    // Something that is not a stage of ours stands where the bundle would be staged.
    const fs::path stage = folder / (".joint.mlmodelc.staging-" + std::to_string(::getpid()));
    // The path has to match the name cacheBeside() builds: a dot, the target's name, ".staging-"
    // and the process id. If that pattern changes, this file no longer blocks anything and the
    // bundle is kept. A plain file is used because a folder would be cleared as a leftover.
    std::ofstream(stage) << "taken";
    const auto located =
        Files::locateModelBundle(folder.path(), "joint.mlmodelc", "joint.mlpackage", kLogger);
    EXPECT_TRUE(located.temporary);
    // load() deletes the parent folder of a temporary bundle, so that parent must not be the model
    // directory.
    EXPECT_NE(located.url.parent_path(), folder.path());
    // The reason in the brackets is the library's own text, so the fixed start and end of the
    // warning are checked separately.
    ASSERT_EQ(
        logs.count("WARN NemotronMultilingualStreaming: Could not cache compiled model next to .mlpackage ("),
        1u);
    EXPECT_EQ(logs.count("); using temp path."), 1u);
    const auto model = Files::load(located, {});
    EXPECT_EQ(model->modelDescription().outputDescriptionsByName.count("logits"), 1u);
    // The temporary bundle is gone once loaded, and nothing was left beside the package.
    EXPECT_FALSE(fs::exists(located.url.parent_path()));
    // The file in the way survives: staging refuses the path before its cleanup block is entered.
    // The dot sorts ahead of the letters, hence the order.
    EXPECT_EQ(entries(), (std::vector<std::string>{".joint.mlmodelc.staging-" + std::to_string(::getpid()),
                                                   "joint.mlpackage"}));
    // A stale stage folder of this process is cleared and the bundle kept.
    fs::remove(stage);
    // The inner folder makes the stale stage non-empty, so clearing it takes a recursive removal.
    fs::create_directories(stage / "old");
    logs.clear();
    EXPECT_FALSE(
        Files::locateModelBundle(folder.path(), "joint.mlmodelc", "joint.mlpackage", kLogger).temporary);
    // The stage is gone from the listing because the rename turned it into the bundle.
    EXPECT_EQ(entries(), (std::vector<std::string>{"joint.mlmodelc", "joint.mlpackage"}));
}

TEST_F(NemotronMultilingualBundleTest, NamesBothFilesWhenNeitherIsThere) {
    // The exception is caught by hand because its text is checked; FAIL() covers the case where
    // nothing is thrown.
    try {
        Files::locateModelBundle(folder.path(), "encoder.mlmodelc", "encoder.mlpackage", kLogger);
        FAIL() << "found a bundle";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.detail(),
                  "Could not find encoder.mlmodelc or encoder.mlpackage in " + folder.path().string());
    }
    // A package the compiler cannot read passes its error on.
    fs::create_directories(folder / "broken.mlpackage");
    // An empty folder passes the existence check, so the compiler is reached and rejects it. Its
    // error is not replaced by the fallback to a temporary path, which handles only failures to
    // keep a finished bundle.
    EXPECT_THROW(Files::locateModelBundle(folder.path(), "broken.mlmodelc", "broken.mlpackage", kLogger),
                 platform::coreml::MLModelError);
    EXPECT_FALSE(fs::exists(folder / "broken.mlmodelc"));

    // The directory holds neither encoder at this point; the plain name is a default, not a sign
    // that the bundle exists.
    EXPECT_EQ(Files::compiledEncoderName(folder.path()), "encoder.mlmodelc");
    std::ofstream(folder / "encoder_v2.mlmodelc") << "";  // any entry of the name counts
    EXPECT_EQ(Files::compiledEncoderName(folder.path()), "encoder_v2.mlmodelc");
    // The "broken" package is still in the folder, but the name has to match in full.
    EXPECT_FALSE(Files::hasModel(folder.path(), "decoder"));
    fs::create_directories(folder / "decoder.mlpackage");
    EXPECT_TRUE(Files::hasModel(folder.path(), "decoder"));
    // The empty file made above is enough here, so both spellings are covered: "decoder" is found
    // as a package and "encoder_v2" as a compiled bundle.
    EXPECT_TRUE(Files::hasModel(folder.path(), "encoder_v2"));
}

}  // namespace
}  // namespace aurelon
