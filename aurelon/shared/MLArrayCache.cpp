/*
 * Recycles multi-arrays through lists of free ones, one list per shape and data type, all guarded
 * by one mutex. getArray takes from the end of a list or allocates, and returnArray appends while
 * the key is below its share of the budget. Arrays in use are not tracked, so one enters a list
 * only through returnArray or prewarm.
 */
#include "aurelon/shared/MLArrayCache.h"

#include "aurelon/shared/ANEMemoryUtils.h"

namespace aurelon {

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(key.shape.size());
    // Multiplying before each mix makes the order of dimensions count, so {2, 3} and {3, 2}
    // normally hash apart; a collision is still settled by comparing keys.
    for (auto d : key.shape) h = h * 1000003u ^ std::hash<std::int64_t>{}(d);
    return h * 1000003u ^ std::hash<std::int32_t>{}(static_cast<std::int32_t>(key.dataType));
}

MLArrayCache::Array MLArrayCache::getArray(const std::vector<std::int64_t>& shape,
                                           platform::coreml::MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(CacheKey{shape, dataType});
    if (found != cache_.end() && !found->second.empty()) {
        Array array = std::move(found->second.back());
        found->second.pop_back();  // an emptied list stays under its key
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(Array array) {
    if (!array) return;
    std::lock_guard lock(mutex_);
    CacheKey key{array->shape(), array->dataType()};
    auto found = cache_.find(key);
    const std::size_t held = found == cache_.end() ? 0 : found->second.size();
    const std::size_t keys = cache_.size();
    // Emptied lists count as keys too. With 100 and three keys each may hold 33; beyond 100 keys
    // the share is 0 and nothing more is kept. Lists already longer than a shrunken share are not
    // cut.
    const std::size_t limit = static_cast<std::size_t>(maxCacheSize_) / std::max<std::size_t>(1, keys);
    if (held < limit) cache_[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(
    const std::vector<std::pair<std::vector<std::int64_t>, platform::coreml::MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    std::lock_guard lock(mutex_);
    const std::size_t perKey =
        std::min<std::size_t>(5, static_cast<std::size_t>(maxCacheSize_) / shapes.size());
    for (const auto& [shape, dataType] : shapes) {
        // Filled aside first, so a failure halfway does not touch the stored list.
        std::vector<Array> arrays;
        try {
            for (std::size_t k = 0; k < perKey; ++k)
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue;  // this pair is skipped; the key keeps what it had
        }
        // Replaces the list rather than adding to it, and records the key even when the share is
        // 0.
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::count(const CacheKey& key) const {
    std::lock_guard lock(mutex_);
    // Looking up with find() avoids adding a key, which would shrink the share of the others.
    auto found = cache_.find(key);
    return found == cache_.end() ? 0 : found->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache;
    return cache;
}

}  // namespace aurelon
