#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/pockettts/small/PocketTtsSmallArch.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallStateInfo.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"

namespace aurelon {

// A voice as a ready key/value snapshot of the model's attention cache.
struct PocketTtsSmallVoice {
    std::string name;  // as used for the file name: every "/" removed
    // Per transformer layer, the cached keys and values: promptLength × numKvHeads × headDim values
    // each, ordered by position, then head, then dimension.
    std::vector<std::vector<float>> kLayers;
    std::vector<std::vector<float>> vLayers;
    std::int64_t promptLength = 0;  // T, the cached positions, the same in every layer

    bool operator==(const PocketTtsSmallVoice&) const = default;
};

// A voice as rows of conditioning that the model still has to prefill.
struct PocketTtsSmallVoiceConditioning {
    std::vector<float> rows;  // count × dModel values, row after row
    std::int64_t count = 0;

    bool operator==(const PocketTtsSmallVoiceConditioning&) const = default;
};

// Everything a small pack needs besides its models, checked against its "arch.json" while it is read
// and unchanged afterwards, so one value may be shared between threads. Voices are read from disk on
// every call; nothing is cached here.
//
// Pack folder: arch.json, pocket_state.json, constants_bin/ (bos_emb.bin, text_embed_table.bin,
// tokenizer.model, optional bos_before_voice.bin and speaker_proj_weight.bin, snapshot voices
// <name>.safetensors) and voices/ (conditioning voices <name>.safetensors). The .bin files are raw
// little-endian 32-bit floats; up to three trailing bytes are ignored.
struct PocketTtsSmallConstants {
    PocketTtsSmallArch arch;
    PocketTtsSmallStateInfo state;
    std::vector<float> bosEmbedding;    // ldim values: the begin-of-sequence latent frame
    std::vector<float> textEmbedTable;  // textVocab × dModel: row t embeds token id t
    SentencePieceTokenizer tokenizer;
    // dModel values, or empty without the file; kept for callers, not read by the small packs.
    std::vector<float> bosBeforeVoice;
    // A whole multiple of dModel values, or empty without the file; kept for callers likewise.
    std::vector<float> speakerProjWeight;
    std::filesystem::path constantsBinDirectory;  // pack folder + "constants_bin"
    std::filesystem::path voicesDirectory;        // pack folder + "voices"

    // Reads and checks the pack; the first failure is thrown:
    // - the two configuration files' errors (PocketTTSError, PocketTtsSmallDecodingError);
    // - PocketTtsConstantsLoader::LoadError::malformed naming the key for a size the runtime divides
    //   by or allocates from that is below 1 (d_model, text_vocab, ldim, frame_size, num_kv_heads,
    //   head_dim) or below 0 (num_layers), and for text_vocab × d_model or kv_cache_len ×
    //   num_kv_heads × head_dim floats beyond the 64-bit byte range;
    // - fileNotFound(<file name>) for a required file and invalidSize(<file name>, expected, actual
    //   count) for a table of the wrong size, judged by the file's size before anything is read;
    // - the tokenizer's own error (SentencePieceProto::ParseError) for a bad "tokenizer.model", which
    //   is read last, after every table has passed.
    // File-system errors pass through.
    static PocketTtsSmallConstants load(const std::filesystem::path& packDirectory);

    // Every voice of the pack in either form, without the ".safetensors" ending, each once, sorted.
    // A folder that cannot be listed adds nothing; never fails.
    std::vector<std::string> voiceNames() const;
    // Whether constants_bin holds the snapshot of this voice. Names lose every "/", so no name reaches
    // outside the pack's two voice folders ("x/y" reads "xy.safetensors").
    bool hasKVSnapshot(std::string_view name) const;
    // The snapshot form of a voice: fileNotFound(name + ".safetensors") without the file; the
    // safetensors reader's errors; malformed/invalidSize naming the layer for a missing layer, a cache
    // of another shape or type, an offset that is not the cache length, or layers of different lengths.
    PocketTtsSmallVoice loadVoice(std::string_view name) const;
    // The conditioning-rows form, from voices/<name>.safetensors: its "emb" tensor, or its only tensor
    // whatever the name; F32 with a last dimension of dModel. fileNotFound("voices/" + name +
    // ".safetensors") without the file; malformed for a file without such a tensor.
    PocketTtsSmallVoiceConditioning loadVoiceConditioning(std::string_view name) const;

    // The text-embedding rows of the ids, concatenated; ids are clamped into 0 … textVocab − 1.
    std::vector<float> embed(std::span<const int> ids) const;
};

}  // namespace aurelon
