#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioRows.h"
#include "platform/accelerate/Float16.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// What a feed returns once its rows are in the cache.
struct LFM3AudioWant {
    enum class Kind { greedy, hidden };

    Kind kind = Kind::greedy;
    std::set<std::int32_t> suppress;  // greedy: ids never chosen

    // The best head candidate of the last row that is not in `suppress`.
    static LFM3AudioWant greedy(std::set<std::int32_t> suppress = {}) {
        return {Kind::greedy, std::move(suppress)};
    }
    // The hidden vector of the last row; the head does not run.
    static LFM3AudioWant hidden() { return {Kind::hidden, {}}; }
};

struct LFM3AudioFeedResult {
    std::int32_t token = -1;                            // -1 when the hidden vector was asked for
    std::vector<platform::accelerate::Float16> hidden;  // empty when a token was asked for
};

// The language model of the LFM3 audio model: a key/value cache fed with rows, one request at a time
// (reset, one feed with the whole prompt, one feed per generated step). Implementations serialise
// their operations; callers serialise whole requests.
class LFM3AudioLanguageModel {
public:
    virtual ~LFM3AudioLanguageModel() = default;

    // Loads every function of `rows` rows per call that is not loaded yet (none is no error).
    virtual void prepare(std::int64_t rows) = 0;
    // Empties the cache: fresh state, no rows, no padding. On failure nothing changes.
    virtual void reset() = 0;
    // Appends the rows to the cache and returns what `want` asks for about the last of them.
    virtual LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) = 0;
};

// The model of one stage of one backbone function: loaded, or loaded when first needed.
class LFM3AudioStageModel {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    using Loader = std::function<Model()>;

    static LFM3AudioStageModel loaded(Model model) { return LFM3AudioStageModel(std::move(model), {}); }
    static LFM3AudioStageModel deferred(Loader loader) {
        return LFM3AudioStageModel(nullptr, std::move(loader));
    }

    bool isDeferred() const { return model_ == nullptr; }
    // The model; a deferred one is loaded by every call (its errors pass unchanged).
    Model model() const { return model_ ? model_ : loader_(); }

private:
    LFM3AudioStageModel(Model model, Loader loader) : model_(std::move(model)), loader_(std::move(loader)) {}
    Model model_;
    Loader loader_;
};

// One backbone call: the cache slot of its first row, its rows (padding included) and the zero rows at
// its front (only the first chunk after a reset carries any).
struct LFM3AudioChunk {
    std::int64_t slotStart = 0;
    std::int64_t q = 0;
    std::int64_t nPad = 0;
    bool operator==(const LFM3AudioChunk&) const = default;
};

// Cuts a run of rows into calls of the available block sizes.
class LFM3AudioPrefill {
public:
    LFM3AudioPrefill() = delete;

    // With padFirst at slot 0, the remainder after whole largest blocks goes first, padded at its
    // front up to the smallest bucket that holds it; otherwise largest blocks first, then single
    // rows. No buckets or no rows: no chunks.
    static std::vector<LFM3AudioChunk> plan(std::int64_t n, const std::vector<std::int64_t>& buckets,
                                            bool padFirst, std::int64_t startSlot);
    // The same into `chunks` (cleared first); with buckets already distinct and largest first a decode
    // loop allocates nothing.
    static void plan(std::int64_t n, const std::vector<std::int64_t>& buckets, bool padFirst,
                     std::int64_t startSlot, std::vector<LFM3AudioChunk>& chunks);
};

// Rotary frequencies of one layer kind: headDim / 2 of them; those from `pairs` on are 0, so their
// dimensions are not rotated.
struct LFM3AudioRope {
    std::int64_t headDim = 0;
    std::vector<float> invFreq;

    LFM3AudioRope() = default;
    LFM3AudioRope(double theta, std::int64_t pairs, std::int64_t headDim);
};

}  // namespace aurelon
