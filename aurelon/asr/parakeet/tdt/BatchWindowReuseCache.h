#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "aurelon/shared/Language.h"

namespace aurelon {

class BatchWindowReuseCache;

// The handle a caller keeps for one dictation: decoded windows of its transcriptions are answered
// from the cache when a window's samples and decode settings come again. Shareable between threads.
class BatchWindowReuseContext {
public:
    struct Statistics {
        std::int64_t hits = 0;
        std::int64_t misses = 0;
        std::int64_t entries = 0;
        std::int64_t pcmBytes = 0;  // window samples held in the keys
        bool operator==(const Statistics&) const = default;
    };

    // Capacity clamped to 1...32.
    explicit BatchWindowReuseContext(std::int64_t maximumEntries);

    Statistics statistics() const;
    const std::shared_ptr<BatchWindowReuseCache>& cache() const { return cache_; }

private:
    std::shared_ptr<BatchWindowReuseCache> cache_;
};

// Decoded windows, least recently used first out. Operations run one at a time.
class BatchWindowReuseCache {
public:
    struct Key {
        // The generation of the model set the window was decoded with (AsrModels::generation): a
        // reloaded set gets a new number, so old entries never match.
        std::uint64_t model = 0;
        std::vector<std::uint8_t> pcm;  // the window's float samples as raw bytes
        std::int64_t contextSamples = 0;
        std::int64_t chunkStart = 0;
        bool isLastChunk = false;
        std::optional<bool> flushPendingTokens;
        std::int64_t maxModelSamples = 0;
        std::optional<std::string> language;  // the hint's raw value
        std::optional<std::int64_t> emitTokensAfterFrame;
        std::optional<std::int64_t> initialTimeIndex;

        Key() = default;
        Key(std::uint64_t model, std::span<const float> samples, std::int64_t contextSamples, std::int64_t chunkStart,
            bool isLastChunk, std::optional<bool> flushPendingTokens, std::int64_t maxModelSamples,
            std::optional<Language> language, std::optional<std::int64_t> emitTokensAfterFrame,
            std::optional<std::int64_t> initialTimeIndex);

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    struct Value {
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<float> confidences;
        std::vector<int> durations;
        bool operator==(const Value&) const = default;
    };

    explicit BatchWindowReuseCache(std::int64_t maximumEntries);

    std::int64_t maximumEntries() const { return maximumEntries_; }
    // The cached value (counting a hit and making the key the most recently used), or nothing
    // (counting a miss).
    std::optional<Value> value(const Key& key);
    // Stores or replaces; evicts the least recently used entries beyond the capacity.
    void store(Value value, const Key& key);
    BatchWindowReuseContext::Statistics statistics() const;

private:
    const std::int64_t maximumEntries_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Value, KeyHash> values_;
    // The keys of values_ (pointers into its nodes, which stay put), least recently used first; at
    // most 32, so a linear search is cheap.
    std::vector<const Key*> recency_;
    std::int64_t hits_ = 0;
    std::int64_t misses_ = 0;
};

}  // namespace aurelon
