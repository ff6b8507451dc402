/*
 * Remembers results for audio windows and drops the least recently used one when full. A key
 * combines the model number, the raw sample bytes and the decoding parameters. values_ owns the
 * entries, while recency_ lists pointers to the keys inside it, oldest first, so the two must
 * change together under mutex_. The context object creates the cache and passes its statistics on.
 */
#include "aurelon/asr/parakeet/tdt/BatchWindowReuseCache.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace aurelon {

namespace {

// Requests of 0 or less become 1 and 100 becomes 32. The lower limit also keeps store from
// evicting the entry it has just added.
std::int64_t clampedCapacity(std::int64_t requested) { return std::clamp<std::int64_t>(requested, 1, 32); }

template <class T>
void mix(std::size_t& h, const T& value) {
    // The shifts of the running hash make the result depend on the order in which fields are
    // mixed.
    h ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
}

template <class T>
void mixOptional(std::size_t& h, const std::optional<T>& value) {
    // Mixes in the presence first, so that an absent value and a present false or 0 take different
    // paths.
    mix(h, value.has_value());
    if (value) mix(h, *value);
}

}  // namespace

BatchWindowReuseContext::BatchWindowReuseContext(std::int64_t maximumEntries)
    : cache_(std::make_shared<BatchWindowReuseCache>(maximumEntries)) {}

BatchWindowReuseContext::Statistics BatchWindowReuseContext::statistics() const { return cache_->statistics(); }

BatchWindowReuseCache::Key::Key(std::uint64_t model, std::span<const float> samples, std::int64_t contextSamples,
                                std::int64_t chunkStart, bool isLastChunk, std::optional<bool> flushPendingTokens,
                                std::int64_t maxModelSamples, std::optional<Language> language,
                                std::optional<std::int64_t> emitTokensAfterFrame,
                                std::optional<std::int64_t> initialTimeIndex)
    : model(model),
      pcm(samples.size() * sizeof(float)),
      contextSamples(contextSamples),
      chunkStart(chunkStart),
      isLastChunk(isLastChunk),
      flushPendingTokens(flushPendingTokens),
      maxModelSamples(maxModelSamples),
      language(language ? std::optional<std::string>(std::string(rawValue(*language))) : std::nullopt),
      emitTokensAfterFrame(emitTokensAfterFrame),
      initialTimeIndex(initialTimeIndex) {
    // The key holds its own copy of the bytes, 400 for 100 samples, and so outlives the caller's
    // span. Empty input skips the copy because memcpy must not be given a null pointer.
    if (!samples.empty()) std::memcpy(pcm.data(), samples.data(), pcm.size());
}

std::size_t BatchWindowReuseCache::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t h = 0;
    mix(h, key.model);
    // The view lets the bytes be hashed in place, without building a string.
    mix(h, std::string_view(reinterpret_cast<const char*>(key.pcm.data()), key.pcm.size()));
    mix(h, key.contextSamples);
    mix(h, key.chunkStart);
    mix(h, key.isLastChunk);
    mixOptional(h, key.flushPendingTokens);
    mix(h, key.maxModelSamples);
    mixOptional(h, key.language);
    mixOptional(h, key.emitTokensAfterFrame);
    mixOptional(h, key.initialTimeIndex);
    return h;
}

BatchWindowReuseCache::BatchWindowReuseCache(std::int64_t maximumEntries)
    : maximumEntries_(clampedCapacity(maximumEntries)) {}

std::optional<BatchWindowReuseCache::Value> BatchWindowReuseCache::value(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        ++misses_;
        return std::nullopt;
    }
    ++hits_;
    // recency_ is searched by address, so this has to be the key stored in the map, not the
    // caller's equal one.
    const Key* stored = &found->first;
    // A hit moves the entry to the back. The search is linear, over at most 32 pointers.
    recency_.erase(std::find(recency_.begin(), recency_.end(), stored));
    recency_.push_back(stored);
    return found->second;
}

void BatchWindowReuseCache::store(Value value, const Key& key) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = values_.insert_or_assign(key, std::move(value));
    const Key* stored = &entry->first;
    // Replacing a value keeps the stored key, so its old place in the list is removed first;
    // otherwise one key would be listed twice.
    if (!inserted) recency_.erase(std::find(recency_.begin(), recency_.end(), stored));
    recency_.push_back(stored);
    while (static_cast<std::int64_t>(recency_.size()) > maximumEntries_) {
        const Key* oldest = recency_.front();
        // With room for two, storing A and B, reading A and storing C evicts B. The pointer leaves
        // the list before its key is destroyed.
        recency_.erase(recency_.begin());
        // Erases through an iterator, because oldest points into the very entry that goes away.
        values_.erase(values_.find(*oldest));
    }
}

BatchWindowReuseContext::Statistics BatchWindowReuseCache::statistics() const {
    std::lock_guard lock(mutex_);
    BatchWindowReuseContext::Statistics statistics;
    statistics.hits = hits_;
    statistics.misses = misses_;
    statistics.entries = static_cast<std::int64_t>(values_.size());
    // Adds up the sample bytes held in the keys; the size of the stored results is not included.
    for (const auto& [key, value] : values_) statistics.pcmBytes += static_cast<std::int64_t>(key.pcm.size());
    return statistics;
}

}  // namespace aurelon
