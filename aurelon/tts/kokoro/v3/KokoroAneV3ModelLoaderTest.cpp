/*
 * Exercises the model loader against real bundles and packages written to a temporary folder, and
 * tells by prediction which copy was loaded. Each tiny model multiplies its input by a constant,
 * so giving the bundle and the package different constants makes the loader's choice visible in
 * the output. The cases cover choosing the bundle, compiling the package, replacing a damaged or
 * foreign bundle path, failing, and loading concurrently. After each test the fixture also checks
 * that no staging copy or temporary compilation is left behind.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Pipeline.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
using platform::foundation::Directories;
using platform::foundation::ScopedDirectoryOverride;
using Form = ::testing::BundleWriter::PackageForm;

// y = x * scale over four values, so a test can tell which copy of a model was loaded.
::testing::BundleWriter scaler(const fs::path& bundle, float scale, const std::string& op = "mul") {
    ::testing::BundleWriter writer(bundle);
    writer.weight("s", std::vector<float>(4, scale), {1, 4}, ::testing::BundleWriter::WeightType::float32);
    writer.input({"x", "MultiArray", "Float32", {1, 4}});
    writer.output({"y", "MultiArray", "Float32", {1, 4}});
    // The writer is returned before anything is saved: the caller picks the form with write() for
    // a compiled bundle or writePackage() for a package. A different op name yields a program that
    // differs only in that operation.
    writer.program(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n        {{s}}\n"
        "        tensor<fp32, [1, 4]> y = " +
        op + "(x = x, y = s)[name = string(\"y\")];\n    } -> (y);\n}\n");
    return writer;
}

// Feeds four ones, so each output equals the scale itself: a model written with 3 gives 1 * 3 = 3.
// Small whole numbers are exact in float, which lets the tests compare with EXPECT_EQ.
float scaleOf(const cm::MLModel& model) {
    const auto out = model.prediction(cm::MLDictionaryFeatureProvider(
        {{"x", cm::MLFeatureValue(::testing::makeArray({1, 4}, {1, 1, 1, 1}))}}));
    return ::testing::ProgramRunner::values(*out, "y").front();
}

// Directory iteration has no specified order, so the names are sorted to be comparable with a
// literal list.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class KokoroAneV3ModelLoaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Neither a staging copy beside the bundle nor a compilation in the temporary folder outlives
        // a load, whatever its outcome.
        for (const auto& name : entries(folder.path()))
            EXPECT_EQ(name.find(".mlmodelc."), std::string::npos) << name;
        // The folder must be entirely empty: removing just the compiled bundle and leaving the
        // fresh folder around it would fail here.
        EXPECT_TRUE(entries(temporary.path()).empty());
    }

    fs::path bundle() const { return folder.path() / "KokoroPostAlbert.mlmodelc"; }
    fs::path package() const { return folder.path() / "KokoroPostAlbert.mlpackage"; }
    KokoroAneV3Pipeline::LoadedModel load(cm::MLComputeUnits units = cm::MLComputeUnits::cpuOnly,
                                          bool low = false) {
        return KokoroAneV3Pipeline::loadModel(folder.path(), "KokoroPostAlbert", units, low);
    }
    // Leaves coremldata.bin in place, so the loader still takes the folder for a compiled bundle
    // and fails only when loading it. The text is read before the stream opens, because opening
    // with trunc empties the file.
    void truncateProgram() {
        const std::string text = platform::foundation::readFile(bundle() / "model.mil");
        std::ofstream(bundle() / "model.mil", std::ios::trunc) << text.substr(0, text.size() / 2);
    }

    ::testing::TemporaryDirectory folder{"voxtil-kokoro-v3-loader"};
    ::testing::TemporaryDirectory temporary{"voxtil-kokoro-v3-loader-tmp"};
    // Declared after the temporary folder because it needs that folder's path, and so it is also
    // undone before the folder goes.
    ScopedDirectoryOverride temporaryOverride{Directories::Kind::temporary, temporary.path()};
};

TEST_F(KokoroAneV3ModelLoaderTest, TheBundleIsPreferredAndAPackageIsCompiledBesideItOnce) {
    scaler(bundle(), 2).write();
    scaler("unused.mlmodelc", 3).writePackage(package());
    // Both copies exist here, so a scale of 2 can only come from the bundle.
    auto loaded = load(cm::MLComputeUnits::cpuAndNeuralEngine, true);
    EXPECT_EQ(scaleOf(*loaded.model), 2);
    EXPECT_EQ(loaded.compiledURL, bundle());
    EXPECT_EQ(loaded.model->configuration().computeUnits, cm::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(loaded.model->configuration().allowLowPrecisionAccumulationOnGPU);

    for (const Form form : {Form::milText, Form::protobuf}) {
        SCOPED_TRACE(form == Form::milText ? "text package" : "protobuf package");
        // Without this the bundle from the previous step would be loaded and this package form
        // would never be compiled.
        fs::remove_all(bundle());
        fs::remove_all(package());
        scaler("unused.mlmodelc", 3).writePackage(package(), form);
        loaded = load(cm::MLComputeUnits::cpuAndGPU, false);
        EXPECT_EQ(scaleOf(*loaded.model), 3);
        EXPECT_EQ(loaded.compiledURL, bundle());
        EXPECT_EQ(loaded.model->configuration().computeUnits, cm::MLComputeUnits::cpuAndGPU);
        EXPECT_FALSE(loaded.model->configuration().allowLowPrecisionAccumulationOnGPU);
        EXPECT_TRUE(fs::is_regular_file(bundle() / "coremldata.bin"));
        // Later loads take the compiled bundle, not the package.
        fs::remove_all(package());
        // The new package scales by 5 while the bundle still scales by 3, so a result of 3 shows
        // that nothing was recompiled.
        scaler("unused.mlmodelc", 5).writePackage(package(), form);
        EXPECT_EQ(scaleOf(*load().model), 3);
    }
    EXPECT_EQ(entries(folder.path()),
              (std::vector<std::string>{"KokoroPostAlbert.mlmodelc", "KokoroPostAlbert.mlpackage"}));
}

TEST_F(KokoroAneV3ModelLoaderTest, ABrokenBundleIsRebuiltOnlyFromAPackage) {
    // Without a package the broken bundle is kept and its load error thrown.
    scaler(bundle(), 2).write();
    truncateProgram();
    EXPECT_THROW(load(), cm::MLModelError);
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));

    // With one it is rebuilt and the model works.
    scaler("unused.mlmodelc", 3).writePackage(package(), Form::protobuf);
    EXPECT_EQ(scaleOf(*load().model), 3);
    // Loads straight from disk, bypassing the loader, to show that the repaired bundle itself was
    // put in place.
    EXPECT_EQ(scaleOf(*cm::MLModel::load(bundle())), 3);
}

TEST_F(KokoroAneV3ModelLoaderTest, AnythingElseAtTheBundlePathGivesWayToThePackage) {
    scaler("unused.mlmodelc", 3).writePackage(package());
    std::ofstream(bundle()) << "stray";
    EXPECT_EQ(scaleOf(*load().model), 3);
    // An unfinished folder without coremldata.bin.
    fs::remove_all(bundle());
    // A directory alone does not count as a bundle, so the loader removes it, contents included,
    // before compiling.
    fs::create_directories(bundle() / "weights");
    EXPECT_EQ(scaleOf(*load().model), 3);
    EXPECT_TRUE(fs::is_regular_file(bundle() / "coremldata.bin"));
}

TEST_F(KokoroAneV3ModelLoaderTest, FailuresNameWhatIsMissing) {
    try {
        load();
        // Without this a load that unexpectedly succeeds would let the test pass.
        ADD_FAILURE() << "loaded";
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.kind(), KokoroAneV3Error::Kind::missingModel);
        EXPECT_EQ(error.message(), "KokoroPostAlbert");
    }
    // A stray file and no package: the file goes, the model is still missing.
    std::ofstream(bundle()) << "stray";
    // The loader clears the stray file before it looks for the package, so the deletion happens
    // even though the call throws.
    EXPECT_THROW(load(), KokoroAneV3Error);
    EXPECT_FALSE(fs::exists(bundle()));

    // A package with an op the runtime lacks fails with the op's name.
    scaler("unused.mlmodelc", 3, "frobnicate").writePackage(package());
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const cm::MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("frobnicate"), std::string::npos) << error.what();
    }
}

TEST_F(KokoroAneV3ModelLoaderTest, RacingLoadersShareOneBundle) {
    scaler("unused.mlmodelc", 3).writePackage(package(), Form::protobuf);
    std::vector<std::future<KokoroAneV3Pipeline::LoadedModel>> loads;
    // The async policy gives each load its own thread. Loaders that find no bundle each stage
    // under a unique name, and one whose rename fails uses the bundle already there; get()
    // rethrows a failed load in the test.
    for (int k = 0; k < 3; ++k) loads.push_back(std::async(std::launch::async, [&] { return load(); }));
    for (auto& loaded : loads) EXPECT_EQ(scaleOf(*loaded.get().model), 3);
    EXPECT_EQ(entries(folder.path()),
              (std::vector<std::string>{"KokoroPostAlbert.mlmodelc", "KokoroPostAlbert.mlpackage"}));
    EXPECT_EQ(scaleOf(*cm::MLModel::load(bundle())), 3);
}

}  // namespace
}  // namespace aurelon
