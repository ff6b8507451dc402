// One whole dictation as a user makes it: the built application in its menu-bar mode, as a process
// of its own with a fresh home, its speech model downloaded from a local hub, sound from a private
// sound server, the hold key pressed through XTest and the text typed into another program's entry.

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <signal.h>

#include <cmath>
#include <fstream>

#include "platform/events/SyntheticKeyboard.h"
#include "testing/app/ModeProcessTestSupport.h"
#include "testing/audio/SoundServer.h"
#include "testing/audio/WavBuilder.h"
#include "testing/desktop/Subprocess.h"
#include "testing/desktop/TestWindow.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetHub.h"

namespace voxtil {
namespace {

using testing::audio::SoundServer;
using testing::desktop::pumpUntil;
using testing::desktop::runPumping;

// The application's capture stream is open on the sound server.
bool microphoneOpen() {
    const auto outputs = runPumping({"pactl", "list", "short", "source-outputs"});
    return outputs && !outputs->empty();
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(DictationProcessDesktopTest, HoldSpeakAndReleaseTypesTheHeardSentenceIntoTheFocusedEntry) {
    ASSERT_TRUE(testing::desktop::initGtk());
    SoundServer sound(SoundServer::Setup::nullSinkMonitor);
    ASSERT_TRUE(sound.running());

    // A scripted speech model that hears "good day" in whatever it is given.
    testing::LocalHub hub;
    testing::TemporaryDirectory staging("parakeet-staging");
    namespace tp = testing::parakeet;
    const std::string marker = "\xE2\x96\x81";
    tp::ModelSetScript script;
    script.tokens = {{21, 2, 1}, {22, 5, 1}};
    script.pieces = {{21, marker + "good"}, {22, marker + "day"}};
    tp::serveModelSet(hub, staging.path(), tp::ModelVersion::wren3Clean, script);

    // The sound server's variables are set by now, so the application inherits them.
    modetest::ModeProcess app;
    app.set("REGISTRY_URL", hub.baseURL());
    const auto speech = app.home() / "speech.wav";
    std::vector<float> samples(48'000 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * double(i) / 48'000.0));
    testing::writeWav16(speech, samples, 48'000);

    testing::desktop::TestWindow window("Notes");
    ASSERT_TRUE(window.waitForFocus());
    const pid_t pid = app.start({});
    platform::events::SyntheticKeyboard keyboard;

    // A press before the model is ready does nothing; the first press that opens the microphone
    // is the dictation.
    bool listening = false;
    for (int attempt = 0; attempt < 60 && !listening; ++attempt) {
        ASSERT_TRUE(keyboard.postKey(XK_Alt_R, true));
        keyboard.sync();
        listening = pumpUntil(microphoneOpen, std::chrono::seconds(2));
        if (!listening) {
            keyboard.postKey(XK_Alt_R, false);
            keyboard.sync();
            // The released key ends whatever a late start began before the next try.
            pumpUntil([] { return !microphoneOpen(); }, std::chrono::seconds(5));
        }
    }
    ASSERT_TRUE(listening) << app.wait(pid).err;
    ASSERT_TRUE(runPumping({"paplay", std::string("--device=") + SoundServer::sinkName, speech.string()}));
    keyboard.postKey(XK_Alt_R, false);
    keyboard.sync();

    EXPECT_TRUE(pumpUntil([&] { return !window.text().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(window.text(), "Good day");

    const auto log = app.supportDirectory() / "timings.log";
    EXPECT_TRUE(pumpUntil([&] { return !linesOf(log).empty(); }));
    const auto lines = linesOf(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("mic_start_ms="), std::string::npos) << lines.front();

    kill(pid, SIGTERM);
    app.wait(pid);
}

}  // namespace
}  // namespace voxtil
