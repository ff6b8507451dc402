/*
 * Loads damaged caches through the real model runtime and checks which repair each kind of damage
 * gets. The tests publish good bundles on the local hub, write copies into the cache folder and
 * then spoil some files there. Damage that the completeness check can see has to be fetched before
 * the first load, while damage that only the runtime notices goes through one round of delete,
 * download and load. The captured logs and the hub's requests tell the two paths apart.
 */
#include "aurelon/shared/download/ModelHub.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

// Real bundles loaded by the real runtime: the voice-activity set (two bundles) with a tiny program.
class ModelHubCoreMLTest : public testing::HubTest {
protected:
    const Repo repo = Repo::fsmnVad;
    const std::vector<std::string> names{ModelNames::FsmnVad::preprocessorFile,
                                         ModelNames::FsmnVad::scorerFile};
    fs::path folder() const { return models / repo.folderName(); }

    // The program multiplies a 1x4 input by a 1x4 constant, so a bundle has both a program and a
    // weight file to damage.
    static void writeModel(const fs::path& bundle, float scale = 2.0f) {
        testing::BundleWriter writer(bundle);
        writer.weight("w", std::vector<float>{scale, scale, scale, scale}, {1, 4},
                      testing::BundleWriter::WeightType::float32);
        writer.input({"x", "MultiArray", "Float32", {1, 4}});
        writer.output({"y", "MultiArray", "Float32", {1, 4}});
        writer.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [1, 4]> x) {
        {{w}}
        tensor<fp32, [1, 4]> y = mul(x = x, y = w)[name = string("y")];
    } -> (y);
})");
        writer.write();
    }

    // Bundles are built in scratch directories, not in the cache folder, so each test decides for
    // itself what is cached.
    void publish() {
        for (const auto& name : names) {
            testing::TemporaryDirectory scratch{"voxtil-bundle"};
            writeModel(scratch / name);
            hub.addTree(repo.remotePath(), scratch / name, name);
        }
    }

    std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> load() {
        return ModelHub::loadModels(repo, names, models.path(), platform::coreml::MLComputeUnits::cpuOnly,
                                    std::nullopt, config, {});
    }
};

TEST_F(ModelHubCoreMLTest, IncompleteBundlesAreFetchedBeforeTheRuntimeSeesThem) {
    publish();
    for (const auto& name : names) writeModel(folder() / name);
    // A program cut off mid-text, and a weight file of zero bytes.
    {
        std::ifstream in(folder() / names[0] / "model.mil");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(folder() / names[0] / "model.mil", std::ios::trunc) << text.substr(0, text.size() / 2);
    }
    // Opening with trunc and writing nothing leaves the file in place with no content, so a test
    // for existence alone would pass it.
    std::ofstream(folder() / names[1] / "weights/weight.bin", std::ios::trunc);
    // The result names the scorer first, the reverse of the order in names.
    EXPECT_EQ(ModelCache::incompleteFiles(folder(), {names.begin(), names.end()}),
              (std::vector<std::string>{names[1], names[0]}));

    const auto models = load();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models.at(names[0])->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(models.at(names[0])->configuration().allowLowPrecisionAccumulationOnGPU);
    // A logged first failure would mean the runtime had been handed the damaged files.
    EXPECT_FALSE(logs.contains("First load failed"));
}

TEST_F(ModelHubCoreMLTest, ABundleTheRuntimeRejectsIsDeletedAndDownloadedExactlyOnce) {
    publish();
    for (const auto& name : names) writeModel(folder() / name);
    // Complete by the cache's rules, but not a program the runtime can read.
    std::ofstream(folder() / names[1] / "model.mil", std::ios::trunc)
        << "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n        this is not MIL\n    } "
           "-> (x);\n}\n";
    // Without this precondition the spoiled file would be fetched before the first load and the
    // recovery would not run.
    EXPECT_TRUE(ModelCache::incompleteFiles(folder(), {names.begin(), names.end()}).empty());

    const auto models = load();
    EXPECT_EQ(models.size(), 2u);
    EXPECT_EQ(logs.count("First load failed: "), 1u);
    EXPECT_EQ(logs.count("Deleting " + names[0] + ", " + names[1] + " and re-downloading\u2026"), 1u);
    std::size_t filesPerBundle = 0;
    for (auto it = fs::recursive_directory_iterator(folder() / names[0]);
         it != fs::recursive_directory_iterator(); ++it)
        filesPerBundle += it->is_regular_file() ? 1 : 0;
    // Recovery deletes both named bundles, the good one too. They share one layout, so twice the
    // files of one bundle means each file came down once.
    EXPECT_EQ(hub.requests("/resolve/").size(), 2 * filesPerBundle);
}

}  // namespace
}  // namespace aurelon
