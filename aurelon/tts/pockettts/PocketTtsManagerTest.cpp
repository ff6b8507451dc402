#include "aurelon/tts/pockettts/PocketTtsManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"
#include "platform/foundation/FileIO.h"
#include "testing/audio/WavBuilder.h"
#include "testing/pockettts/PocketTtsHub.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using Language = PocketTtsLanguage;

// Managers of scripted packs served by a local hub, on the real runtime.
class PocketTtsManagerTest : public tp::PocketTtsHubTest {
protected:
    std::unique_ptr<PocketTtsManager> manager(Language language = Language::english) {
        return std::make_unique<PocketTtsManager>("alba", language, cache(), PocketTtsPrecision::fp16,
                                                  PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{},
                                                  config);
    }
    static std::string failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "succeeded";
    }
    // A session's temperature; the session is cancelled (it would wait for text otherwise).
    static float temperatureOf(const std::shared_ptr<PocketTtsSession>& session) {
        session->cancel();
        return session->temperature();
    }
    static constexpr const char* notInitialized = "Model PocketTTS model not initialized not found";
};

TEST_F(PocketTtsManagerTest, SynthesisNeedsInitialize) {
    publishPack({.ane = false, .aneState = false});
    const auto tts = manager();
    EXPECT_FALSE(tts->isAvailable());
    EXPECT_EQ(failure([&] { tts->synthesize("Hello."); }), notInitialized);
    EXPECT_EQ(failure([&] { tts->makeSession(); }), notInitialized);
    EXPECT_EQ(failure([&] { tts->synthesizeStreaming("Hello."); }), notInitialized);
    // A failed call leaves a file already there as it was.
    const fs::path out = models / "out.wav";
    platform::foundation::writeFileAtomically(out, "old");
    EXPECT_EQ(failure([&] { tts->synthesizeToFile("Hello.", out); }), notInitialized);
    EXPECT_EQ(platform::foundation::readFile(out), "old");

    tts->initialize();
    EXPECT_TRUE(tts->isAvailable());
    EXPECT_TRUE(logs.contains("NOTICE PocketTtsManager: PocketTtsManager initialized"));
    tts->cleanup();
    EXPECT_FALSE(tts->isAvailable());
    EXPECT_EQ(failure([&] { tts->synthesize("Hello."); }), notInitialized);
    hub.clearRequests();
    tts->initialize();  // loads nothing anew
    EXPECT_TRUE(tts->isAvailable());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(logs.count("Loading PocketTTS CoreML models"), 1u);

    // The file holds exactly the bytes of one synthesis (no noise at temperature 0).
    tts->synthesizeToFile("Hello there.", out, std::nullopt, 0.0f);
    EXPECT_EQ(platform::foundation::readFileBytes(out), tts->synthesize("Hello there.", std::nullopt, 0.0f));
    EXPECT_TRUE(logs.contains("NOTICE PocketTtsManager: Saved synthesized audio to: out.wav"));
}

TEST_F(PocketTtsManagerTest, VoiceTemperatureAndSeedAreFilledIn) {
    publishPack({.ane = false, .aneState = false});
    publishPack({.language = Language::german, .ane = false, .aneState = false});
    const auto english = manager();
    const auto german = manager(Language::german);
    english->initialize();
    german->initialize();
    EXPECT_EQ(german->language(), Language::german);
    EXPECT_EQ(temperatureOf(english->makeSession()), 0.3f);
    EXPECT_EQ(temperatureOf(german->makeSession()), 0.7f);
    EXPECT_EQ(temperatureOf(english->makeSession(std::nullopt, 0.0f)), 0.0f);

    // The default voice is used by every later call without one.
    english->setDefaultVoice("nobody");
    const std::string unknown = failure([&] { english->makeSession(); });
    EXPECT_NE(unknown.find("nobody"), std::string::npos) << unknown;
    EXPECT_EQ(failure([&] { english->synthesize("Hello."); }), unknown);
    english->setDefaultVoice("alba");

    // Only sessions take a seed: two sessions of one seed say the same, two one-shot calls do not.
    const auto say = [&](std::uint64_t seed) {
        const auto session = english->makeSession(std::nullopt, 0.7f, seed);
        auto frames = session->frames();
        session->enqueue("Hello.");
        session->finish();
        return frames.next()->samples;
    };
    EXPECT_EQ(say(4), say(4));
    EXPECT_NE(say(4), say(5));
    EXPECT_NE(english->synthesize("Hello.", std::nullopt, 0.7f),
              english->synthesize("Hello.", std::nullopt, 0.7f));
}

// The noise is scaled by the square root of the temperature: any other than a finite number of at least
// 0 makes every frame NaN, which came out as a silent WAV reported as spoken.
TEST_F(PocketTtsManagerTest, ATemperatureThatMakesNoNoiseIsRefused) {
    publishPack({.ane = false, .aneState = false});
    const auto tts = manager();
    tts->initialize();
    const struct {
        float temperature;
        const char* written;
    } cases[] = {{-0.5f, "-0.5"}, {std::nanf(""), "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (const auto& c : cases) {
        const std::string refused =
            "Processing failed: PocketTTS temperature must be a finite number of at least 0, got " +
            std::string(c.written);
        EXPECT_EQ(failure([&] { tts->synthesize("Hello.", std::nullopt, c.temperature); }), refused);
        EXPECT_EQ(failure([&] { tts->synthesizeStreaming("Hello.", std::nullopt, c.temperature); }), refused);
        EXPECT_EQ(failure([&] { tts->makeSession(std::nullopt, c.temperature); }), refused);
    }
    // No noise at all is a temperature like any other.
    EXPECT_GT(tts->synthesize("Hello.", std::nullopt, -0.0f).size(), 44u);
}

TEST_F(PocketTtsManagerTest, CloningWorksWithoutInitialize) {
    publishPack({.ane = false, .aneState = false});
    const auto tts = manager();
    hub.clearRequests();
    EXPECT_FALSE(tts->isVoiceCloningAvailable());  // nothing on disk yet, and nothing fetched to find out
    EXPECT_TRUE(hub.requests().empty());

    const fs::path recording = models / "voice.wav";
    testing::writeWav16(recording, std::vector<float>(48000, 0.25f), 24000);
    const fs::path file = models / "me.bin";
    const PocketTtsVoiceData cloned = tts->cloneVoiceToFile(recording, file);
    EXPECT_FALSE(tts->isAvailable());
    EXPECT_EQ(cloned.promptLength, 25);
    const PocketTtsVoiceData loaded = tts->loadClonedVoice(file);
    EXPECT_EQ(loaded.promptLength, cloned.promptLength);
    EXPECT_EQ(loaded.audioPrompt, cloned.audioPrompt);
    EXPECT_EQ(tts->cloneVoice(std::vector<float>(48000, 0.25f)).audioPrompt, cloned.audioPrompt);

    // A cloned voice speaks once the manager is initialised.
    tts->initialize();
    EXPECT_TRUE(tts->isVoiceCloningAvailable());  // the encoder and the pack's projection are on disk now
    EXPECT_FALSE(tts->synthesize("Hello.", loaded, 0.0f).empty());
}

TEST_F(PocketTtsManagerTest, StreamsAndSessionsOutliveTheirManager) {
    publishPack({.ane = false, .aneState = false});
    auto tts = manager();
    tts->initialize();
    auto stream = tts->synthesizeStreaming("Hello.", std::nullopt, 0.0f);
    const auto session = tts->makeSession(std::nullopt, 0.0f, 1);
    tts.reset();
    session->enqueue("Hello.");
    session->finish();
    auto frames = session->frames();
    int count = 0;
    while (frames.next()) ++count;
    EXPECT_GT(count, 0);
    EXPECT_TRUE(stream.next());
}

}  // namespace
}  // namespace aurelon
