/*
 * Creates the three starting caches and looks up their successors by name in a prediction's
 * output. Both paths hand back shared pointers and keep nothing here, so the caller carries the
 * caches from one chunk to the next. Creation reports failure by throwing, while extraction
 * reports it as a null member.
 */
#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"

#include "aurelon/shared/MLMultiArrayExtensions.h"
#include "platform/coreml/MLFeatureProvider.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

EncoderCacheManager::Array EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                                MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::create(shape, dataType);
    // New storage is zero already; the explicit fill keeps the contract whatever the storage.
    resetData(*array, 0.0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return caches;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(
    const platform::coreml::MLFeatureProvider& output, const std::string& channelKey,
    const std::string& timeKey, const std::string& lenKey) {
    const auto array = [&](const std::string& name) -> Array {
        const auto value = output.featureValue(name);
        // Two cases end in null: no feature under the name, and a feature of another kind, such as
        // a plain integer. Callers must check each member before using it.
        return value ? value->multiArrayValue() : nullptr;
    };
    return {array(channelKey), array(timeKey), array(lenKey)};
}

}  // namespace aurelon
