#include "platform/avfoundation/AudioEngine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "testing/audio/SoundServer.h"

namespace platform::avfoundation {
namespace {

using testing::audio::SoundServer;

// What the process writes on its standard error while the object lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() : saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        if (saved_ >= 0) end();
        std::fclose(file_);
    }
    std::string end() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        std::string text;
        char chunk[4096];
        while (const auto n = std::fread(chunk, 1, sizeof chunk, file_)) text.append(chunk, n);
        return text;
    }

private:
    std::FILE* file_ = std::tmpfile();
    int saved_;
};

// Counts the buffers the tap receives, for a wait on the first one.
struct Captured {
    std::mutex mutex;
    std::condition_variable arrived;
    int buffers = 0;

    AudioEngine::TapBlock tap() {
        return [this](const AVAudioPCMBuffer& buffer) {
            if (buffer.frameLength() == 0) return;
            std::lock_guard lock(mutex);
            ++buffers;
            arrived.notify_all();
        };
    }
    // The limit is only a safety net for an input that never delivers.
    bool waitForMore(int than) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return buffers > than; });
    }
};

// What the engine sees is what the test set up: a private sound server, or none. Without an input a
// start says why and nothing runs; with one the input starts, delivers, and starts again without
// the device list being read again. The cases share one process, as presses share the application:
// a failed start leaves the list to be read afresh, so the input that appears later is found.
TEST(AudioEngineDesktopTest, WithoutAnInputDeviceNothingStarts) {
    struct Case {
        const char* name;
        SoundServer::Setup setup;
        bool starts;
    };
    const Case cases[] = {
        {"no sound server", SoundServer::Setup::noServer, false},
        {"a server without a source", SoundServer::Setup::noSource, false},
        {"a server whose default source is a null sink's monitor", SoundServer::Setup::nullSinkMonitor, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoundServer server(c.setup);
        ASSERT_EQ(server.running(), c.setup != SoundServer::Setup::noServer);
        PortAudioEngine engine;
        // A server without a source may still list its device; only the start can tell.
        const auto format = engine.inputFormat();
        if (c.starts) {
            EXPECT_TRUE(format);
        }
        auto standard = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48'000, 1, true);
        Captured captured;
        engine.installTap(1024, format ? *format : *standard, captured.tap());
        if (!c.starts) {
            // ALSA's and JACK's complaints about the missing server go to the log, not the terminal.
            StandardErrorCapture capture;
            EXPECT_THROW(engine.start(), AudioEngineError);
            const std::string printed = capture.end();
            EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
            EXPECT_EQ(printed.find("Cannot connect to server"), std::string::npos) << printed;
            EXPECT_FALSE(engine.isRunning());
            engine.stop();
            continue;
        }
        ASSERT_NO_THROW(engine.start());
        EXPECT_TRUE(engine.isRunning());
        EXPECT_TRUE(captured.waitForMore(0));
        engine.stop();
        EXPECT_FALSE(engine.isRunning());

        // A second press opens the input on the device list already read.
        const auto scans = PortAudioEngine::deviceScans();
        ASSERT_TRUE(engine.inputFormat());
        const int before = captured.buffers;
        ASSERT_NO_THROW(engine.start());
        EXPECT_TRUE(captured.waitForMore(before));
        engine.stop();
        EXPECT_EQ(PortAudioEngine::deviceScans(), scans);
    }
}

}  // namespace
}  // namespace platform::avfoundation
