#pragma once

#include <string>

#include "testing/TemporaryDirectory.h"

namespace testing::audio {

// A private PulseAudio server for tests that touch audio devices, so they see what they set up and
// nothing of the machine's own sound system. The process's PULSE_* variables point at it (and turn
// client autospawn off) for the object's lifetime.
//
class SoundServer {
public:
    enum class Setup {
        // No server runs: as a machine with the sound plugins installed and no server looks.
        noServer,
        // A server with neither sinks nor sources.
        noSource,
        // A null sink named "voxtil_null" whose monitor is the server's only source and so the
        // default input; sound played into the sink comes out of the monitor.
        nullSinkMonitor,
        // A source that makes a steady tone on its own clock, as a microphone does, and is the
        // default input. Unlike a null sink's monitor, it delivers at the latency its reader asks
        // for, so start-up delays measured on it are the engine's, not the sink's idle blocks.
        toneSource,
    };

    explicit SoundServer(Setup setup);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The server came up and accepts clients (never for noServer).
    bool running() const { return pid_ > 0; }
    // What a client puts in PULSE_SERVER to reach it.
    std::string address() const;
    static constexpr const char* sinkName = "voxtil_null";

private:
    TemporaryDirectory dir_{"voxtil-sound"};
    ScopedEnvironment runtime_;
    ScopedEnvironment state_;
    ScopedEnvironment server_;
    ScopedEnvironment config_;
    int pid_ = 0;
};

}  // namespace testing::audio
