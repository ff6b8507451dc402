#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/pockettts/SmallPack.h"

// The compiled models of a small PocketTTS pack, scripted so that what they write and return follows
// their inputs in a known way (K = kv_cache_len, T = cond_prefill_t_max, HD = heads × head width, which
// must hold ldim and fit in d_model):
//
//   pocket_state.mlmodelc, one state of fp16 "k_cache<i>" / "v_cache<i>" [1, K, heads, head width] per
//   layer i (and, for "generate_decode", the Mimi state buffers of pocket_state.json, a shape [] as [1]):
//     "prefill": row r < valid_len of "conditioning" goes to slot position + r of every layer: keys =
//         the row's first HD values × (i + 1), values = minus that; padding rows are never written.
//         "new_position" = position + valid_len (see NewPosition for the variants).
//     "generate" / "generate_decode": the sequence (zero-padded to HD) × (i + 1) is the key row written
//         at "position" (values: minus that); latent_final = sequence + latent_init + the first ldim
//         values of the sum of layer 0's keys over slots 0 … position (this step's included; nothing
//         without layers); is_eos = the eos table at position (quietEosLogit where none is set).
//     "generate_decode" also decodes audio (see below), adds 1 to every Mimi state element and returns
//         "<name>_out" = input + 1 for every convolution tensor of mimi_conv_io.
//   mimi_decoder.mlmodelc, stateless fp32: "latent", "phase", the convolution tensors in; "audio" and
//     "<name>_out" = input + 1 out.
//
// Audio: sample 0 is the phase index (the one-hot "phase" dotted with 0, 1, 2, ...), sample 1 element 0
// of the first convolution tensor in name order (frames since the utterance began), sample 2 element 0
// of the first Mimi state buffer in name order in the fused form, of that convolution tensor again in
// the decoder; then the latent over and over. So one script loaded in either form gives equal frames.
namespace testing::pockettts {

inline constexpr float smallQuietEosLogit = -10.0f;

struct SmallModelShape {
    std::int64_t numLayers = 2;
    std::int64_t numKvHeads = 2;
    std::int64_t headDim = 4;
    std::int64_t dModel = 16;
    std::int64_t ldim = 8;
    std::int64_t kvCacheLen = 64;
    std::int64_t condPrefillTMax = 16;
    std::int64_t mimiPhases = 24;
    std::int64_t frameSize = 1920;
    std::map<std::string, std::vector<std::int64_t>> convIO;     // mimi_conv_io
    std::map<std::string, std::vector<std::int64_t>> mimiState;  // mimi_state
};

struct SmallModelOptions {
    enum class NewPosition { exact, absent, beyondCache, notANumber };
    NewPosition newPosition = NewPosition::exact;
    bool halfStates = true;                   // false: every state buffer in 32-bit float
    bool generateDecode = true;               // false: pocket_state has "prefill" and "generate" only
    bool mimiDecoder = true;                  // false: no mimi_decoder.mlmodelc
    std::map<std::int64_t, float> eosLogits;  // is_eos by position
    // "generate_decode": audio elements (0: frameSize), or no "audio" output at all.
    std::int64_t fusedAudioCount = 0;
    bool fusedAudio = true;
    // mimi_decoder: audio elements (0: frameSize); without the first convolution tensor's "_out".
    std::int64_t decoderAudioCount = 0;
    bool decoderConvOutputs = true;
    // "latent_final", "is_eos" and both "audio" outputs in half precision, as converted models may
    // deliver them.
    bool halfOutputs = false;
    // Benchmarks: per layer and frame an attention over the whole cache and a feed-forward of 4 × HD
    // (weights shared by the layers), and for the audio a stack of three 128-channel convolutions, all
    // added to the outputs times zero, so a frame costs what a real one of this size does.
    bool cost = false;
};

// The shape of a pack's models as its arch.json and pocket_state.json say.
SmallModelShape smallModelShape(const SmallPack& pack);

// A pack small enough to read whole in a test: 2 layers of 2 key/value heads × 2, d_model 8, ldim 4,
// 16 cache slots, prefill slices of 3 rows, a Mimi ring of 2 frames (4 phases), 16-sample frames.
SmallPackDims tinySmallPackDims();

// Writes the pack and its scripted models into `folder` and returns it.
std::filesystem::path writeSmallPackWithModels(const SmallPack& pack, const std::filesystem::path& folder,
                                               const SmallModelOptions& options = {});

// The half-precision bit pattern of `value`, as the engine's snapshots hold it.
std::uint16_t halfBits(float value);

// What `operation` throws, or "no failure".
template <typename Operation>
std::string messageOf(Operation operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

// Writes <pack>/pocket_state.mlmodelc and (unless told not to) <pack>/mimi_decoder.mlmodelc.
void writeSmallModels(const std::filesystem::path& pack, const SmallModelShape& shape,
                      const SmallModelOptions& options = {});

}  // namespace testing::pockettts
