#pragma once

#include <filesystem>
#include <memory>

namespace aurelon {

class LFM3AudioSpeechModels;
class LFM3AudioSpeechRuntime;
struct LFM3AudioComputeUnits;

// Where recognition meets speech output. The speech library provides these; a build without it
// refuses speech with LFM3AudioSpeechUnavailable, a load failure that keeps the model cache.

// Loads the speech models of a pack folder.
std::shared_ptr<const LFM3AudioSpeechModels> loadLFM3AudioSpeechModels(const std::filesystem::path& folder,
                                                                       const LFM3AudioComputeUnits& units);
// The speech runtime a manager builds from its speech models.
std::shared_ptr<LFM3AudioSpeechRuntime> makeLFM3AudioSpeechRuntime(
    const std::shared_ptr<const LFM3AudioSpeechModels>& models);

}  // namespace aurelon
