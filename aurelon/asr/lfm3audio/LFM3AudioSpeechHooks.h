#pragma once

#include <filesystem>
#include <memory>

namespace aurelon {

class LFM3AudioSpeechModels;
class LFM3AudioSpeechRuntime;
struct LFM3AudioComputeUnits;

// Where recognition meets speech output (aurelon/tts/lfm3audio provides these), so the recognition
// side needs none of the speech headers.

// Loads the speech models of a pack folder.
std::shared_ptr<const LFM3AudioSpeechModels> loadLFM3AudioSpeechModels(const std::filesystem::path& folder,
                                                                       const LFM3AudioComputeUnits& units);
// The speech runtime a manager builds from its speech models.
std::shared_ptr<LFM3AudioSpeechRuntime> makeLFM3AudioSpeechRuntime(
    const std::shared_ptr<const LFM3AudioSpeechModels>& models);

}  // namespace aurelon
