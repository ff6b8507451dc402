/*
 * Exercises the loader with tiny generated models whose output reveals which bundle was loaded.
 * The fixture redirects the temporary directory to a folder of its own, so counting that folder's
 * entries after a load shows whether a compiled copy was left. The tests cover the choice between
 * compiled and package form, error texts and pass-through, the protobuf package form and the
 * folder layout.
 */
#include "aurelon/shared/FamilyModelLoader.h"

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Directories;
using platform::foundation::ScopedDirectoryOverride;

// y = x * scale over four values, so a test can tell which form of a model was loaded.
::testing::BundleWriter scaler(const fs::path& bundle, float scale, const std::string& op = "mul") {
    ::testing::BundleWriter writer(bundle);
    // One scale per input element, stored under the name that the {{s}} placeholder in the program
    // text refers to.
    writer.weight("s", std::vector<float>(4, scale), {1, 4}, ::testing::BundleWriter::WeightType::float32);
    writer.input({"x", "MultiArray", "Float32", {1, 4}});
    writer.output({"y", "MultiArray", "Float32", {1, 4}});
    // `op` is spliced in as the operation's name, which lets a test build a program the runtime
    // can't run.
    writer.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n        {{s}}\n"
        "        tensor<fp32, [1, 4]> y = " +
        op + "(x = x, y = s)[name = string(\"y\")];\n    } -> (y);\n}\n");
    // The writer is returned before anything is written by write() or writePackage(), so each test
    // picks the form and the destination.
    return writer;
}

// The input is all ones, so the first output equals the model's scale: a scale of 3 reads back as
// 3.0.
float firstOutput(const platform::coreml::MLModel& model) {
    const auto out = model.prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"x", platform::coreml::MLFeatureValue(::testing::makeArray({1, 4}, {1, 1, 1, 1}))}}));
    return ::testing::ProgramRunner::values(*out, "y").front();
}

// Counts direct entries only, so a leftover folder counts as one whatever it contains.
std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class FamilyModelLoaderTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory folder{"voxtil-family"};
    ::testing::TemporaryDirectory temporary{"voxtil-family-tmp"};
    // Must be declared after `temporary`, whose path it takes; being destroyed first, it ends the
    // redirection before that folder goes.
    ScopedDirectoryOverride temporaryOverride{Directories::Kind::temporary, temporary.path()};
    const FamilyModelLoader loader{"Canary model not found: "};
};

TEST_F(FamilyModelLoaderTest, TheCompiledBundleComesFirstAndAPackageIsCompiledWithoutATrace) {
    // Both forms carry the name "Encoder" but different scales, so an output of 2 proves the
    // compiled bundle won and 3 would mean the package.
    scaler(folder / "Encoder.mlmodelc", 2).write();
    scaler(folder / "unused.mlmodelc", 3).writePackage(folder / "Encoder.mlpackage");
    EXPECT_EQ(firstOutput(*loader.loadModel(folder.path(), "Encoder", {})), 2.0f);

    // With the compiled form gone, the same name has to resolve to the package.
    fs::remove_all(folder / "Encoder.mlmodelc");
    platform::coreml::MLModelConfiguration configuration;
    // A setting made here and read back from the model shows that the configuration survives the
    // route through compilation.
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
    for (int load = 0; load < 2; ++load) {  // compiled again at every load
        SCOPED_TRACE(load);
        const auto model = loader.loadModel(folder.path(), "Encoder", configuration);
        EXPECT_EQ(model->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
        // The compiled copy is gone, from the temporary folder and from the model folder alike, and the
        // model still runs.
        EXPECT_EQ(entriesIn(temporary.path()), 0u);
        // Had the compiled copy been put here, the second round would load it and no longer test
        // the package route.
        EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
        EXPECT_EQ(firstOutput(*model), 3.0f);
    }
}

TEST_F(FamilyModelLoaderTest, AModelInNeitherFormIsNamedInTheFamilysText) {
    scaler(folder / "coreml" / "unused.mlmodelc", 5)
        .writePackage(folder / "coreml" / "lite_encoder_w48.mlpackage");
    // Only the package exists, so the path ending in "mlmodelc" must be mapped to it inside the
    // subfolder.
    EXPECT_EQ(firstOutput(*loader.loadBundle(folder.path(), "coreml/lite_encoder_w48.mlmodelc", {})), 5.0f);
    EXPECT_EQ(entriesIn(temporary.path()), 0u);

    struct Case {
        std::function<void()> load;
        std::string description;
    };
    // loadModel reports the bare name and loadBundle the relative path with its extension; the
    // leading "ASR processing failed: " comes from ASRError, not from the loader's text.
    const Case cases[] = {
        {[&] { loader.loadModel(folder.path(), "EncoderInt4", {}); },
         "ASR processing failed: Canary model not found: EncoderInt4"},
        {[&] { loader.loadBundle(folder.path(), "coreml/lite_ctc_head_w48.mlmodelc", {}); },
         "ASR processing failed: Canary model not found: coreml/lite_ctc_head_w48.mlmodelc"},
    };
    for (const auto& c : cases) {
        try {
            c.load();
            // Reached only when the load returns normally, which would otherwise let the case pass
            // without checking anything.
            ADD_FAILURE() << "no error for " << c.description;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
}

TEST_F(FamilyModelLoaderTest, CompilerAndRuntimeErrorsPassThroughAndLeaveNothingBehind) {
    // A program with an op the runtime lacks: the load fails naming it, after compiling.
    scaler(folder / "unused.mlmodelc", 2, "mystery_op").writePackage(folder / "Decoder.mlpackage");
    // Filled in by errorMessage below, so one failing load yields both the text and the code to
    // compare.
    platform::coreml::MLModelError::Code code{};
    const std::string message =
        ::testing::errorMessage([&] { loader.loadModel(folder.path(), "Decoder", {}); }, &code);
    EXPECT_EQ(code, platform::coreml::MLModelError::Code::unsupported);
    EXPECT_NE(message.find("mystery_op"), std::string::npos) << message;
    // The failure comes after a bundle was compiled, so this checks the cleanup on the error path.
    EXPECT_EQ(entriesIn(temporary.path()), 0u);

    // A package without a manifest never reaches the compiler's output.
    fs::create_directories(folder / "Joint.mlpackage");
    // An empty directory is enough for the loader to choose the package route, since it tests only
    // that the path exists; the error then comes from the platform layer, not as ASRError.
    EXPECT_THROW(loader.loadModel(folder.path(), "Joint", {}), platform::coreml::MLModelError);
    EXPECT_EQ(entriesIn(temporary.path()), 0u);
}

TEST_F(FamilyModelLoaderTest, APackageInProtobufFormLoadsRunsAndLeavesNothingBehind) {
    // Published packages carry their program as binary protobuf, not text: the loader takes them the same
    // way, and the compiled copy is gone once the model is in memory.
    scaler(folder / "unused.mlmodelc", 7)
        .writePackage(folder / "Encoder.mlpackage", ::testing::BundleWriter::PackageForm::protobuf);
    // The loader is called exactly as for a text package; nothing in the call tells it which form
    // the program has.
    const auto model = loader.loadModel(folder.path(), "Encoder", {});
    EXPECT_EQ(firstOutput(*model), 7.0f);
    EXPECT_EQ(entriesIn(temporary.path()), 0u);
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
}

TEST_F(FamilyModelLoaderTest, FoldersLieUnderTheModelsRoot) {
    ::testing::TemporaryDirectory data{"voxtil-data"};
    // Redirecting the data home makes the expected root predictable and independent of the
    // machine's own folders.
    ScopedDirectoryOverride dataOverride{Directories::Kind::dataHome, data.path()};
    EXPECT_EQ(FamilyModelLoader::modelsRoot(), data / "Aurelon" / "Models");
    EXPECT_EQ(FamilyModelLoader::defaultFolder(Repo::fsmnVad),
              data / "Aurelon" / "Models" / Repo(Repo::fsmnVad).folderName());
}

}  // namespace
}  // namespace aurelon
