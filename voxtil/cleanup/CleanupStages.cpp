/*
 * Puts the real clean-up stages into the controller's services; `clock` and `loop` are read here,
 * so both must be set before the call.
 */
#include "voxtil/cleanup/CleanupStages.h"

#include "voxtil/cleanup/HttpPolishClient.h"
#include "voxtil/cleanup/HubCleanupModelStore.h"
#include "voxtil/cleanup/LlamaLocalCleaner.h"
#include "voxtil/cleanup/PolishConfig.h"
#include "voxtil/cleanup/RuleTidy.h"

namespace voxtil {

void CleanupStages::fill(DictationController::Services& services) {
    services.makePolisher = RuleTidy::factory();
    services.cleaner = std::make_shared<LlamaLocalCleaner>(services.clock);
    services.cleanupStore =
        std::make_shared<HubCleanupModelStore>(services.loop, HubCleanupModelStore::Options{});
    // Without a configuration the client loads its settings and key itself, and again at each
    // reload.
    services.polish = std::make_shared<HttpPolishClient>(std::nullopt, std::nullopt);
    services.writeDefaultPolishConfig = [] { PolishConfig::writeDefaultIfMissing(); };
}

}  // namespace voxtil
