// Speech output is not part of this build yet: a pack asked for with speech is refused after its files
// are in the cache, and kept there.
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioSpeechHooks.h"

namespace aurelon {

std::shared_ptr<const LFM3AudioSpeechModels> loadLFM3AudioSpeechModels(const std::filesystem::path&,
                                                                       const LFM3AudioComputeUnits&) {
    throw LFM3AudioSpeechUnavailable();
}

std::shared_ptr<LFM3AudioSpeechRuntime> makeLFM3AudioSpeechRuntime(
    const std::shared_ptr<const LFM3AudioSpeechModels>&) {
    throw LFM3AudioSpeechUnavailable();
}

}  // namespace aurelon
