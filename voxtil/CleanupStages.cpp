/*
 * Fills the clean-up part of the dictation controller's services with concrete implementations.
 * The clock and the loop are read from the same struct and handed on, so the caller sets both
 * before calling fill.
 */
#include "voxtil/CleanupStages.h"

#include "voxtil/HttpPolishClient.h"
#include "voxtil/HubCleanupModelStore.h"
#include "voxtil/LlamaLocalCleaner.h"
#include "voxtil/PolishConfig.h"
#include "voxtil/RuleTidy.h"

namespace voxtil {

void CleanupStages::fill(DictationController::Services& services) {
    services.makePolisher = RuleTidy::factory();
    services.cleaner = std::make_shared<LlamaLocalCleaner>(services.clock);
    services.cleanupStore =
        std::make_shared<HubCleanupModelStore>(services.loop, HubCleanupModelStore::Options{});
    services.polish = std::make_shared<HttpPolishClient>(std::nullopt, std::nullopt);
    services.writeDefaultPolishConfig = [] { PolishConfig::writeDefaultIfMissing(); };
}

}  // namespace voxtil
