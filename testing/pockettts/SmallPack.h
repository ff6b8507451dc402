#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/pockettts/SafetensorsFile.h"

// A small PocketTTS pack folder written from a few numbers, for the small packs' constants, engine and
// manager tests:
//
//   <pack>/arch.json, <pack>/pocket_state.json
//   <pack>/constants_bin/ bos_emb.bin, text_embed_table.bin, bos_before_voice.bin,
//       speaker_proj_weight.bin (two rows), tokenizer.model, alba.safetensors (snapshot voice, 3 slots)
//   <pack>/voices/<name>.safetensors (conditioning voices, added on request)
//
// Every stored value says where it belongs (see the value functions), so a test can tell a misplaced
// row, layer, position, head or dimension from the right one.
namespace testing::pockettts {

struct SmallPackDims {
    std::int64_t dModel = 16;
    std::int64_t numLayers = 2;
    std::int64_t numKvHeads = 2;
    std::int64_t headDim = 4;
    std::int64_t ldim = 8;
    std::int64_t textVocab = 40;
    std::int64_t kvCacheLen = 64;
    std::int64_t condPrefillTMax = 16;
    std::int64_t mimiCapacity = 48;
    std::int64_t mimiTokensPerFrame = 4;
    std::int64_t frameSize = 1920;
    // The 4,001-piece synthetic pack tokenizer instead of the small one (35 pieces: "<unk>", "<s>",
    // "</s>", "▁", "a" … "z", "▁hello", "▁world", "▁the", ".", ",").
    bool packSizedTokenizer = false;
};

// A JSON object kept as its members' raw texts in order, so a test can drop a key or write any value
// ("0", "\"x\"", "null", "[1,", ...).
struct JsonMembers {
    std::vector<std::pair<std::string, std::string>> members;

    // Replaces the member's value, or appends the member.
    JsonMembers& set(const std::string& key, std::string rawValue);
    JsonMembers& erase(const std::string& key);
    std::string text() const;
};

class SmallPack {
public:
    explicit SmallPack(SmallPackDims dims = {});

    const SmallPackDims& dims() const { return dims_; }

    JsonMembers arch;   // "arch.json": every required key; no optional one
    JsonMembers state;  // "pocket_state.json": consistent with the dims
    // Every other file by its path in the pack folder ("constants_bin/bos_emb.bin"): erase one to
    // leave it out, change its bytes to damage it.
    std::map<std::string, std::string> files;

    // constants_bin/<name>.safetensors: snapshotVoiceFile(positions).
    SmallPack& addSnapshotVoice(const std::string& name, std::int64_t positions);
    // voices/<name>.safetensors: conditioningVoiceFile(rows).
    SmallPack& addConditioningVoice(const std::string& name, std::int64_t rows);

    // For each layer i: "transformer.layers.<i>.self_attn/cache" F32 [2, 1, positions, heads, width]
    // holding snapshotValue(i, half, position, head, dimension), and ".../offset" I64 [] = positions;
    // plus an unrelated tensor.
    SafetensorsFile snapshotVoiceFile(std::int64_t positions) const;
    // "emb" F32 [1, rows, dModel] holding conditioningValue(row, column).
    SafetensorsFile conditioningVoiceFile(std::int64_t rows) const;

    // Writes the pack into `packDirectory` (created) and returns it.
    std::filesystem::path write(const std::filesystem::path& packDirectory) const;

    static float bosValue(std::int64_t k) { return 0.5f + static_cast<float>(k); }
    static float embedValue(std::int64_t row, std::int64_t column) {
        return static_cast<float>(row * 1000 + column);
    }
    static float bosBeforeVoiceValue(std::int64_t k) { return -static_cast<float>(k + 1); }
    static float speakerProjValue(std::int64_t k) { return 0.25f * static_cast<float>(k); }
    static float conditioningValue(std::int64_t row, std::int64_t column) {
        return -static_cast<float>(row * 1000 + column) - 1.0f;
    }
    // 1 + the value's index in layer, half (0 keys, 1 values), position, head, dimension order: exact
    // and distinct while a voice holds fewer than 2^24 values.
    float snapshotValue(std::int64_t layer, int half, std::int64_t position, std::int64_t head,
                        std::int64_t dimension, std::int64_t positions) const;

private:
    SmallPackDims dims_;
};

}  // namespace testing::pockettts
