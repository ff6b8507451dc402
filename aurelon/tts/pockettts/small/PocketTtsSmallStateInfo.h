#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// "pocket_state.json" of a small pack: the functions of its stateful model, the size of its key/value
// cache and the layout of the Mimi decoder's carried state. A loaded record keeps its invariants:
// mimiTokensPerFrame ≥ 1, a ring of R = mimiCapacity / mimiTokensPerFrame ≥ 1 whole frames,
// mimiPhases = 2R, and kvCacheLen, condPrefillTMax ≥ 1.
struct PocketTtsSmallStateInfo {
    std::vector<std::string> functions;   // "functions": "prefill", "generate", "generate_decode", ...
    std::int64_t kvCacheLen = 0;          // "kv_cache_len": key/value cache slots
    std::int64_t condPrefillTMax = 0;     // "cond_prefill_t_max": rows one prefill call takes
    std::int64_t mimiPhases = 0;          // "mimi_phases"
    std::int64_t mimiCapacity = 0;        // "mimi_capacity": ring length in Mimi tokens
    std::int64_t mimiTokensPerFrame = 0;  // "mimi_tokens_per_frame"
    // "mimi_conv_io": convolution states passed into and out of every decode call, zero-filled per
    // utterance, by name with their shapes.
    std::map<std::string, std::vector<std::int64_t>> mimiConvIO;
    // "mimi_state": Mimi state kept inside the stateful model, by name with their shapes.
    std::map<std::string, std::vector<std::int64_t>> mimiState;

    // packDirectory/pocket_state.json, checked. A missing file is PocketTTSError::modelNotFound(
    // "pocket_state.json missing in " + folder); a record that breaks an invariant is
    // PocketTTSError::processingFailed("pocket_state.json is inconsistent: capacity C, tokens/frame N,
    // phases P, L K"); read errors and PocketTtsSmallDecodingError pass through.
    static PocketTtsSmallStateInfo load(const std::filesystem::path& packDirectory);
    // The checked record from JSON text; unknown keys are ignored.
    static PocketTtsSmallStateInfo fromJson(std::string_view text);

    // Whether the model offers the fused "generate_decode" function (exact name).
    bool hasFusedGenerateDecode() const;
    // The Mimi phase of frame `frame` (from 0) of an utterance: the frame itself while the ring fills
    // (0 … R − 1), then R + frame mod R for ever after. -1, a phase no model accepts, for a negative
    // frame or a record without a ring (R < 1), which no load returns.
    std::int64_t mimiPhase(std::int64_t frame) const;

    bool operator==(const PocketTtsSmallStateInfo&) const = default;
};

}  // namespace aurelon
