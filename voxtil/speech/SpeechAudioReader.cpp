/*
 * Builds one converter up front and returns a callable that resamples files with it; copies of the
 * callable share that converter.
 */
#include "voxtil/speech/SpeechAudioReader.h"

#include <memory>

#include "aurelon/shared/AudioConverter.h"

namespace voxtil {

std::function<std::vector<float>(const std::filesystem::path&)> speechAudioReader() {
    auto converter = std::make_shared<aurelon::AudioConverter>(
        std::nullopt, aurelon::AudioConverter::ResamplerQuality::balanced, false);
    return [converter](const std::filesystem::path& path) { return converter->resampleAudioFile(path); };
}

}  // namespace voxtil
