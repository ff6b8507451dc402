#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"
#include "testing/app/FakeAudioCapture.h"
#include "testing/app/FakeCleanup.h"
#include "testing/app/FakeDesktop.h"
#include "testing/app/FakeSpeechBackend.h"
#include "testing/app/ManualWorkQueue.h"
#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/Settings.h"
#include "voxtil/dictation/Transcriber.h"

namespace testing::app {

// A dictation controller wired to fakes on a manual main loop, with its support folder and defaults
// in a temporary directory. The test plays the user: presses, speaks in 20-ms buffers, releases, and
// moves virtual time.
struct DictationRig {
    using ms = std::chrono::milliseconds;

    TemporaryDirectory folder{"voxtil-dictation"};
    platform::foundation::ScopedDirectoryOverride dataHome{platform::foundation::Directories::Kind::dataHome,
                                                           folder / "data"};
    platform::dispatch::ManualMainLoop loop;
    platform::foundation::UserDefaults defaults{folder / "defaults.json"};
    voxtil::Settings settings{defaults};
    ManualWorkQueue work{loop};

    std::shared_ptr<FakeTextField> field = std::make_shared<FakeTextField>();
    std::shared_ptr<FakeTextInserter> inserter = std::make_shared<FakeTextInserter>(loop, field);
    std::shared_ptr<FakeAudioCapture> audio = std::make_shared<FakeAudioCapture>(loop.clock());
    std::shared_ptr<FakeSpeechBackend> backend = std::make_shared<FakeSpeechBackend>();
    std::shared_ptr<voxtil::Transcriber> transcriber =
        std::make_shared<voxtil::Transcriber>(backend, loop.clock());
    std::shared_ptr<FakeOverlayPanel> overlay = std::make_shared<FakeOverlayPanel>();
    FakeTapFactory taps;
    std::shared_ptr<FakePolishClient> polish = std::make_shared<FakePolishClient>();
    int polishDefaultsWritten = 0;
    std::shared_ptr<FakeCleanupModelStore> cleanupStore = std::make_shared<FakeCleanupModelStore>();
    std::shared_ptr<FakeLocalCleaner> cleaner = std::make_shared<FakeLocalCleaner>();
    std::shared_ptr<FakeContextReader> contextReader = std::make_shared<FakeContextReader>();
    std::shared_ptr<FakeAccessibilityEnabler> enabler = std::make_shared<FakeAccessibilityEnabler>();
    std::shared_ptr<FakeFocusedElements> focused = std::make_shared<FakeFocusedElements>(field);
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    FakeTextPolisherFactory polishers;
    std::size_t maximumRecordingSamples = 16'000 * 60 * 10;
    std::shared_ptr<voxtil::DictationController> controller;
    int changes = 0;
    std::vector<std::string> statuses;  // the status text at every change, without repeats

    // Made and destroyed in DictationRig.cpp, so that test files do not each compile the fakes'
    // construction.
    DictationRig();
    ~DictationRig();

    // Creates the controller (once); call after adjusting the fakes that its creation reads.
    voxtil::DictationController& make();

    // start() and everything it sets going, on the spot.
    voxtil::DictationController& startReady() {
        make().start();
        loop.runPending();
        return *controller;
    }

    TapRecord& tap() { return taps.latest(); }
    void press() { tap().emit(voxtil::HotkeyTap::Event::pressed); }
    void release() { tap().emit(voxtil::HotkeyTap::Event::released); }
    void advance(ms duration) { loop.advance(duration); }

    // The microphone delivers one 20-ms buffer of a constant level after each 20 ms of virtual time.
    void speak(ms duration, float amplitude = 0.1f) {
        for (auto t = ms(0); t < duration; t += ms(20)) {
            loop.advance(ms(20));
            audio->deliver(std::vector<float>(320, amplitude));
        }
    }
    // Room noise well below the loudness floor, so recorded audio can be told from padding.
    void pause(ms duration) { speak(duration, quietLevel); }
    static constexpr float quietLevel = 0.001f;

    double now() { return loop.clock().milliseconds(); }
    bool idle() const { return controller->activity() == voxtil::DictationController::Activity::idle; }
    // Moves time in 5-ms steps until the dictation is over (at most `limit`).
    void finishUntilIdle(ms limit = ms(10'000)) {
        for (auto t = ms(0); t < limit && !idle(); t += ms(5)) loop.advance(ms(5));
    }
    // Recorded samples in a transcription call: up to the last non-zero sample (padding is zeros).
    static std::size_t recordedLength(const FakeSpeechBackend::TranscribeCall& call) {
        std::size_t n = call.samples.size();
        while (n > 0 && call.samples[n - 1] == 0.0f) --n;
        return n;
    }
    // The transcriptions of dictations (the warm-ups decode silence only).
    std::vector<FakeSpeechBackend::TranscribeCall> speechTranscriptions() const {
        std::vector<FakeSpeechBackend::TranscribeCall> calls;
        for (auto& call : backend->transcribeCalls()) {
            if (recordedLength(call) > 0) calls.push_back(call);
        }
        return calls;
    }
    void writeDictionary(const std::string& text) {
        platform::foundation::writeFileAtomically(supportFile("dictionary.txt"), text);
    }

    std::filesystem::path supportFile(const char* name) const {
        return voxtil::Settings::supportDirectory() / name;
    }
    std::string timingLog() const {
        return platform::foundation::readFileIfPresent(supportFile("timings.log")).value_or("");
    }
    std::vector<std::string> timingLines() const {
        std::vector<std::string> lines;
        std::string all = timingLog();
        std::size_t start = 0;
        while (start < all.size()) {
            auto end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
};

}  // namespace testing::app
