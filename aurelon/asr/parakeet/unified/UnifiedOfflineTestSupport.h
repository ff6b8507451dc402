#pragma once

// Shared by the tests of UnifiedAsrManager: offline unified sets (15 s encoders) written once per
// test over the standard script of the streaming tests, and audio spelled frame by frame.

#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"

namespace aurelon::unifiedtest {

inline tu::ModelSetOptions offlineOptions(
    const UnifiedConfig& config = UnifiedConfig::parakeetUnifiedOffline15s(),
    UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
    auto options = optionsFor(config, precision);
    options.offline = true;
    return options;
}

inline void append(UnifiedAsrManager& manager, const std::vector<float>& samples) {
    manager.appendAudio(*testing::streaming::pcmBuffer(samples));
}

class UnifiedOfflineTest : public UnifiedManagerTest {
protected:
    fs::path offlineSet(const UnifiedConfig& config = UnifiedConfig::parakeetUnifiedOffline15s(),
                        UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8,
                        std::optional<tu::ModelSetOptions> options = std::nullopt,
                        const std::string& name = {}) {
        return set(config, options.value_or(offlineOptions(config, precision)), standardScript(), name);
    }

    std::unique_ptr<UnifiedAsrManager> offline(
        const UnifiedConfig& config = UnifiedConfig::parakeetUnifiedOffline15s(),
        UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8) {
        auto manager = std::make_unique<UnifiedAsrManager>(std::nullopt, config, precision);
        manager->loadModels(offlineSet(config, precision));
        return manager;
    }
};

}  // namespace aurelon::unifiedtest
