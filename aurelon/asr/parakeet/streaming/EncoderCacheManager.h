#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {
class MLFeatureProvider;
}

namespace aurelon {

// The caches of a cache-aware streaming encoder: zero-filled arrays for its first chunk, and the
// updated caches read back from a prediction's outputs for the next one. The arrays belong to the
// caller; a recogniser keeps its own and never shares them between streams.
//
//   auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
//   ... predict with caches.channel, caches.time, caches.len ...
//   auto next = EncoderCacheManager::extractCachesFromOutput(*output, "new_cache_last_channel",
//                                                           "new_cache_last_time",
//                                                           "new_cache_last_channel_len");
struct EncoderCacheManager {
    EncoderCacheManager() = delete;

    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    struct CacheConfig {
        std::vector<std::int64_t> channelShape;  // the channel (attention) cache
        std::vector<std::int64_t> timeShape;     // the time (convolution) cache
        std::vector<std::int64_t> lenShape;      // the cache-length array
        bool operator==(const CacheConfig&) const = default;
    };

    // The three caches; an extracted one is null when the output lacked it.
    struct Caches {
        Array channel;
        Array time;
        Array len;
    };

    // A new array of the shape and element type, every element 0. The runtime's error for a shape it
    // cannot create (a negative or absurd dimension) is passed on; nothing aborts.
    static Array createZeroArray(const std::vector<std::int64_t>& shape,
                                 platform::coreml::MLMultiArrayDataType dataType);
    // Zero float caches of the channel and time shapes and a zero 32-bit integer length array,
    // created in that order; the first failure is passed on.
    static Caches createInitialCaches(const CacheConfig& config);
    // The multi-arrays under the three output names; null for a name that is absent or holds no
    // multi-array. Never fails.
    static Caches extractCachesFromOutput(const platform::coreml::MLFeatureProvider& output,
                                          const std::string& channelKey, const std::string& timeKey,
                                          const std::string& lenKey);
};

}  // namespace aurelon
