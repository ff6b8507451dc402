#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// Free multi-arrays kept by shape and data type, so equal-sized recognition windows reuse their
// input arrays. Operations run one at a time. Arrays handed out belong to the caller until returned
// and must not be used afterwards.
class MLArrayCache {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    struct CacheKey {
        std::vector<std::int64_t> shape;
        platform::coreml::MLMultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };

    explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    // The most recently returned array of this shape and type (contents as left), or a new zero-filled
    // aligned one. Throws what ANEMemoryUtils::createAlignedArray throws; the cache is then unchanged.
    Array getArray(const std::vector<std::int64_t>& shape, platform::coreml::MLMultiArrayDataType dataType);
    // Keeps the array for reuse while its key holds fewer than maxCacheSize / (number of keys) arrays.
    void returnArray(Array array);
    // Stores min(5, maxCacheSize / pairs) fresh arrays under each pair's key; creation failures skip
    // the pair silently.
    void prewarm(
        const std::vector<std::pair<std::vector<std::int64_t>, platform::coreml::MLMultiArrayDataType>>&
            shapes);
    // Forgets every array.
    void clear();

    std::size_t count(const CacheKey& key) const;
    std::size_t keyCount() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<Array>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

// The process-wide cache, created on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace aurelon
