#pragma once

// The fixture of the chain tests: a loaded model store whose stage models are the scripted bundles
// of testing/kokoro written with the test's options, and a clock that counts its readings (each one
// millisecond after the last) and can stop the run or act at a chosen reading.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStoreTestSupport.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizer.h"
#include "platform/dispatch/Clock.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {

class CountingClock final : public platform::dispatch::Clock {
public:
    TimePoint now() const override {
        const int reading = ++readings_;
        if (reading == stopAt) stopSource.request_stop();
        if (reading == actAt && action) action();
        return TimePoint(std::chrono::milliseconds(reading));
    }
    std::chrono::system_clock::time_point wallNow() const override { return {}; }
    bool sleepUntil(TimePoint, std::stop_token) override { return true; }

    int readings() const { return readings_; }
    // Back to no readings, a fresh stop source and nothing scheduled.
    void reset() {
        readings_ = 0;
        stopAt = actAt = 0;
        stopSource = std::stop_source();
        action = nullptr;
    }

    // Requests a stop on `stopSource` at this reading (1 is the first).
    int stopAt = 0;
    mutable std::stop_source stopSource;
    // Runs `action` at this reading.
    int actAt = 0;
    std::function<void()> action;

private:
    mutable std::atomic<int> readings_{0};
};

class KokoroAneChainTestBase : public KokoroAneModelStoreTestBase {
protected:
    // Writes the stage bundles with `options` and loads a store that opens them.
    void loadStages(const tk::ModelSetOptions& options = {}) {
        std::filesystem::remove_all(stages.path());
        std::filesystem::create_directories(stages.path());
        tk::writeStageBundles(stages.path(), options);
        KokoroAneModelStore::Options storeOptions;
        const std::filesystem::path folder = stages.path();
        storeOptions.openModel = [folder](const std::string& name, const std::filesystem::path&,
                                          platform::coreml::MLComputeUnits units) {
            return KokoroAneModelStore::openModel(name, folder, units);
        };
        storeOptions.downloadClock = &clock;
        store = std::make_unique<KokoroAneModelStore>(models.path(), KokoroAneComputeUnits::aneTailCpu(),
                                                      KokoroAneVariant::english, KokoroAneVersion::legacy,
                                                      KokoroAneVocoderPrecision::automatic, false, storeOptions);
        store->loadIfNeeded();
    }

    static tk::ModelSetOptions withDurations(std::map<std::int32_t, float> durations) {
        tk::ModelSetOptions options;
        options.stageOptions.durations = std::move(durations);
        return options;
    }

    KokoroAneSynthesisResult run(const std::vector<std::int32_t>& ids,
                                 const std::vector<KokoroAnePauses::Span>& pauses = {}, float speed = 1) {
        return KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, speed, pauses, *store,
                                                chainClock.stopSource.get_token(), &chainClock);
    }

    // Style rows whose first values are 1, so the scripted stages pass ids through unscaled.
    std::vector<float> styleS = std::vector<float>(128, 1.0f);
    std::vector<float> styleTimbre = std::vector<float>(128, 1.0f);
    testing::TemporaryDirectory stages{"voxtil-kokoro-stages"};
    std::unique_ptr<KokoroAneModelStore> store;
    CountingClock chainClock;
};

}  // namespace aurelon
