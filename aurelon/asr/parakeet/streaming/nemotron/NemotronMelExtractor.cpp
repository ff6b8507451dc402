#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelExtractor.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

std::shared_ptr<AudioMelSpectrogram> makeEngine(std::int64_t nMels) {
    if (nMels < 1 || nMels > (std::int64_t{1} << 20))
        throw std::invalid_argument("a mel front end needs between 1 and 2^20 bands");
    // Window (symmetric Hann of 400) and filterbank (Slaney, 0 to 8000 Hz) are the engine's own.
    return std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(nMels), 512, 160, 400, 0.97f, 1,
                                                 5.9604645e-08f, AudioMelSpectrogram::LogFloorMode::additive,
                                                 false, std::nullopt, std::nullopt);
}

}  // namespace

NemotronMelExtractor::NemotronMelExtractor(std::int64_t nMels) : mel_(makeEngine(nMels)), nMels_(nMels) {}

std::shared_ptr<MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    // The engine's band-major result is already the array's layout; the array takes the values over
    // without another copy.
    auto result = mel_->computeFlat(samples, 0.0f);
    const std::int64_t frames = result.numFrames;
    auto values = std::make_shared<std::vector<float>>(std::move(result.mel));
    float* data = values->data();
    return MLMultiArray::wrap(data, {1, nMels_, frames}, MLMultiArrayDataType::float32,
                              {nMels_ * frames, frames, 1}, [values](void*) mutable { values.reset(); });
}

}  // namespace aurelon
