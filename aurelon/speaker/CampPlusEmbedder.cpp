/*
 * Turns a clip into a unit-length vector through two models run one after the other: samples are
 * scaled, the preprocessor makes features from them, the features are centred per band in place,
 * and the second model maps them to the embedding, which is then normalised. A missing output of
 * either model ends the call with a processingFailed error. The file overload only converts the
 * audio and hands over to the sample overload, where the lock is taken.
 */
#include "aurelon/speaker/CampPlusEmbedder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/ModelOutputs.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/accelerate/VectorOps.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler,
                                        const DownloadConfig& downloadConfig, std::stop_token stop) {
    const auto folder = CampPlusModels::download(false, progressHandler, downloadConfig, stop);
    // The mutex member makes this class impossible to copy or move, so the return has to build the
    // object directly in the caller's place.
    return CampPlusEmbedder(CampPlusModels::load(folder));
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    AudioConverter converter(16000.0, AudioConverter::ResamplerQuality::balanced, false);
    const auto samples = converter.resampleAudioFile(audioURL);
    return embed(samples);
}

void CampPlusEmbedder::subtractUtteranceMean(MLMultiArray& features) {
    // Only type and rank are checked, which is what the float access through two strides below
    // relies on. Another band count than the 80 in the message is still processed.
    if (features.dataType() != MLMultiArrayDataType::float32 || features.rank() != 3) {
        std::string shape = "[";
        for (std::size_t i = 0; i < features.shape().size(); ++i)
            shape += (i ? ", " : "") + std::to_string(features.shape()[i]);
        throw ASRError::processingFailed("CAM++ preprocessor features: expected float32 [1, T, 80], got " +
                                         std::string(platform::coreml::dataTypeName(features.dataType())) +
                                         " " + shape + "]");
    }
    const std::int64_t frames = features.shape()[1];
    const std::int64_t bands = features.shape()[2];
    if (features.count() == 0) return;  // no frames, or a batch of none: nothing is stored
    const std::int64_t frameStride = features.strides()[1];
    const std::int64_t bandStride = features.strides()[2];
    float* data = features.data<float>();
    for (std::int64_t b = 0; b < bands; ++b) {
        float* band = data + b * bandStride;
        // Summed in double so that rounding does not build up over many frames. Values 10, 11, 12,
        // 13 have the mean 11.5 and become -1.5, -0.5, 0.5, 1.5.
        double sum = 0;
        for (std::int64_t t = 0; t < frames; ++t) sum += band[t * frameStride];
        const auto mean = static_cast<float>(sum / static_cast<double>(frames));
        for (std::int64_t t = 0; t < frames; ++t) band[t * frameStride] -= mean;
    }
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<std::int64_t>(audio.size());
    auto waveform = MLMultiArray::create({1, n}, MLMultiArrayDataType::float32);
    // Writes to a new array, so the caller's samples stay as they are; 0.25 becomes 8192.
    platform::accelerate::vsmul(audio.data(), 32768.0f, waveform->data<float>(), audio.size());

    const auto preprocessed =
        compatPrediction(*models_.preprocessor,
                         ZeroCopyFeatureProvider({{"waveform", platform::coreml::MLFeatureValue(waveform)}}));
    const auto features = ModelOutputs::optionalArray(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    subtractUtteranceMean(*features);

    const auto embedded = compatPrediction(
        *models_.model, ZeroCopyFeatureProvider({{"feats", platform::coreml::MLFeatureValue(features)}}));
    const auto output = ModelOutputs::optionalArray(*embedded, "embedding");
    if (!output) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> embedding(static_cast<std::size_t>(output->count()));
    // The plain copy is right only for floats without gaps; other types and strided layouts go
    // through value(i) one at a time.
    if (output->dataType() == MLMultiArrayDataType::float32 && output->isContiguous()) {
        const float* values = output->data<float>();
        std::copy(values, values + output->count(), embedding.begin());
    } else {
        for (std::int64_t i = 0; i < output->count(); ++i)
            embedding[static_cast<std::size_t>(i)] = static_cast<float>(output->value(i));
    }
    if (embedding.empty()) return embedding;
    const float norm = std::sqrt(platform::accelerate::svesq(embedding.data(), embedding.size()));
    // The floor of 1e-9 keeps an all-zero output at zero, where dividing by the norm would give
    // NaN. A vector (3, 4) has norm 5 and becomes (0.6, 0.8).
    platform::accelerate::vsmul(embedding.data(), 1.0f / std::max(norm, 1e-9f), embedding.data(),
                                embedding.size());
    return embedding;
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    // Nothing is divided by the lengths of the vectors, so the result is a cosine only for unit
    // vectors of equal size; other input gives a plain dot product.
    return platform::accelerate::dotpr(a.data(), b.data(), n);
}

}  // namespace aurelon
