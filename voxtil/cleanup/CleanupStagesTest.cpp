// A dictation through the real clean-up stages: the rule tidy, llama.cpp on a tiny model written
// here, and the cloud polish over HTTP to a local OpenAI-compatible service.

#include "voxtil/cleanup/CleanupStages.h"

#include <gtest/gtest.h>

#include "platform/security/SecretStore.h"
#include "testing/app/DictationRig.h"
#include "testing/llama/TinyLlama.h"
#include "testing/openai/OpenAIServer.h"
#include "voxtil/cleanup/HttpPolishClient.h"
#include "voxtil/cleanup/HubCleanupModelStore.h"
#include "voxtil/cleanup/LlamaLocalCleaner.h"
#include "voxtil/cleanup/PolishKey.h"
#include "voxtil/cleanup/RuleTidy.h"

namespace voxtil {
namespace {

using testing::app::DictationRig;
using ms = std::chrono::milliseconds;

TEST(CleanupStagesTest, FillsEveryStageWithTheRealOne) {
    DictationRig rig;
    auto keyring = std::make_shared<platform::security::InMemorySecretStore>();
    PolishKey::setStore(keyring);
    ASSERT_TRUE(PolishKey::save("sk-stored"));
    DictationController::Services services{rig.loop, rig.loop.clock(), rig.settings, rig.work};
    CleanupStages::fill(services);
    EXPECT_NE(dynamic_cast<LlamaLocalCleaner*>(services.cleaner.get()), nullptr);
    EXPECT_NE(dynamic_cast<HubCleanupModelStore*>(services.cleanupStore.get()), nullptr);
    auto* polish = dynamic_cast<HttpPolishClient*>(services.polish.get());
    ASSERT_NE(polish, nullptr);
    EXPECT_FALSE(polish->isFixed());
    EXPECT_TRUE(polish->hasApiKey());  // from the keyring
    PolishKey::setStore(std::make_shared<platform::security::SecretServiceStore>());
    ASSERT_TRUE(services.makePolisher);
    EXPECT_NE(dynamic_cast<const RuleTidy*>(services.makePolisher({}, {}).get()), nullptr);

    // The defaults writer puts "polish.json" into the support folder once.
    services.writeDefaultPolishConfig();
    EXPECT_TRUE(std::filesystem::exists(rig.supportFile("polish.json")));
    EXPECT_EQ(services.cleanupStore->directory(), Settings::supportDirectory() / "Models");
}

class CleanupRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // After "...out:" the tiny model says " Hello there." and stops.
        testing::TinyLlama::Spec spec;
        spec.words = {"text", "Hello", "there"};
        const std::string start = "\u2581";
        spec.successors = {{":", start + "Hello"},
                           {start + "Hello", start + "there"},
                           {start + "there", "."},
                           {".", "</s>"}};
        testing::TinyLlama::write(models.path() / CleanupModelStore::modelFileName, spec);

        HubCleanupModelStore::Options store;
        store.directory = models.path();
        store.expectedSize = std::filesystem::file_size(models.path() / CleanupModelStore::modelFileName);
        PolishConfig config;
        config.baseURL = server.baseURL();

        DictationController::Services services{rig.loop, rig.loop.clock(), rig.settings, rig.work};
        services.inserter = rig.inserter;
        services.audio = rig.audio;
        services.transcriber = rig.transcriber;
        services.overlay = rig.overlay;
        services.makeTap = rig.taps.factory();
        services.contextReader = rig.contextReader;
        services.accessibilityEnabler = rig.enabler;
        services.focusedElements = rig.focused;
        services.workspace = rig.workspace;
        services.permissions = rig.permissions;
        services.makePolisher = RuleTidy::factory();
        services.cleaner = std::make_shared<LlamaLocalCleaner>(rig.loop.clock(), 1);
        services.cleanupStore = std::make_shared<HubCleanupModelStore>(rig.loop, store);
        services.polish = std::make_shared<HttpPolishClient>(config, std::string("sk-test"));
        services.writeDefaultPolishConfig = [] { PolishConfig::writeDefaultIfMissing(); };
        rig.controller = std::make_shared<DictationController>(std::move(services));
    }

    void dictate(const std::string& transcript) {
        rig.backend->textFor = [transcript](const std::vector<float>&) { return transcript; };
        rig.press();
        rig.speak(ms(1000));
        rig.advance(ms(10));
        rig.release();
        rig.speak(ms(400));
        rig.finishUntilIdle();
    }

    ::testing::ScopedEnvironment noProxy{"http_proxy", nullptr};
    testing::OpenAIServer server;
    testing::TemporaryDirectory models{"voxtil-models"};
    DictationRig rig;
};

TEST_F(CleanupRoadTest, EachPieceGetsItsBestResult) {
    rig.settings.setPolishEnabled(true);
    rig.controller->start();
    rig.loop.runPending();
    ASSERT_TRUE(rig.controller->localReady());  // the store found the model and the cleaner loaded it
    ASSERT_TRUE(rig.controller->polishConfigured());
    rig.writeDictionary("Anna\n");
    rig.field->setText("Dear team,");
    rig.advance(ms(1000));

    // Two words: only the device cleans them (the cloud wants four).
    dictate("hello there");
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].text, " Hello there.");
    EXPECT_EQ(rig.controller->history()[0].polish, "tidied on this computer");
    EXPECT_TRUE(server.requests("/chat/completions").empty());

    // Seven words: the device's answer shares none of them and is refused; the cloud's is used, and
    // the tidy restores the dictionary's spelling and fits it after the comma.
    rig.field->setText("Dear team,");
    dictate("please send the report to anna today");
    ASSERT_EQ(rig.inserter->insertions.size(), 2u);
    EXPECT_EQ(rig.inserter->insertions[1].text, " please send the report to Anna today.");
    EXPECT_EQ(server.requests("/chat/completions").size(), 1u);
    EXPECT_EQ(rig.controller->history()[0].polish.rfind("cloud", 0), 0u);

    // The polish line of the timing log names the level.
    const auto lines = rig.timingLines();
    bool polishLine = false;
    for (const auto& line : lines) {
        if (line.find(" polish=") != std::string::npos)
            polishLine = line.find(" level=clean ") != std::string::npos;
    }
    EXPECT_TRUE(polishLine);
}

}  // namespace
}  // namespace voxtil
