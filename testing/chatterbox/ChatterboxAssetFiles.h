#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/pockettts/SafetensorsFile.h"

namespace testing {
class BundleWriter;
}

namespace testing::chatterbox {

// The transformer widths a model set is written at: the narrow ones by default, whose caches hold
// only the scripted marks. With `feedForward` above 0 the prefill and the decode also run, per layer,
// a transformer layer of these widths (norms, products, attention, a gated SiLU feed-forward,
// residuals; the decode's attention reads its half-precision state where it lies), so the models
// work through buffers of the published ones' sizes at every step; the caches are `heads` × `headDim`
// wide with the marks in head 0. The layers share one set of weights, spread like a trained layer's,
// and their result joins the logits times zero.
struct Widths {
    std::int64_t hidden = 16;
    std::int64_t layers = 2;
    std::int64_t heads = 1;
    std::int64_t headDim = 4;
    std::int64_t feedForward = 0;
};

// MIL statements of `widths.layers` such layers over "inputs_embeds" [rows, length, hidden], their
// weights added to `writer`. `cacheShape` empty: each layer attends over the window itself (a
// prefill); else over the half-precision views "k<l>kept" and "v<l>kept" of that shape, positions up
// to "cur" (a decode's fp32 [1]). They end in "layersNothing", fp32 [1], zero.
std::string transformerLayers(BundleWriter& writer, const Widths& widths, std::int64_t rows,
                              std::int64_t length, const std::vector<std::int64_t>& cacheShape);

// The rows of the tables files, real unless a test changes them; every table is `width` wide.
struct TablesShape {
    std::int64_t width = 16;
    std::int64_t textRows = 2454;
    std::int64_t speechRows = 8194;
    std::int64_t textPosRows = 256;
    std::int64_t speechPosRows = 1024;
    std::string dtype = "F16";  // "F16" or "F32"
};

// Value k of the table named `name` (exact in half precision).
float tableValue(const std::string& name, std::int64_t index);

// "tables/tables.safetensors" of the multilingual repository: "text_emb" [1, textRows, width],
// "speech_emb", "text_pos_emb", "speech_pos_emb" likewise.
pockettts::SafetensorsFile tablesFile(const TablesShape& shape = {});
// The Nano repository's tables: "text_emb" [textRows, width] and "speech_emb" [speechRows, width].
pockettts::SafetensorsFile nanoTablesFile(std::int64_t width, std::int64_t textRows = 50276,
                                          std::int64_t speechRows = 6563);

// "tables/voice-default.safetensors": "t3_cond_emb" [1, condRows, width], "prompt_token" I32
// [1, promptTokens] (token k is 100 + k), "prompt_feat" [1, promptFeatRows, 80], "embedding" [1, 192].
struct VoiceShape {
    std::int64_t width = 16;
    std::int64_t condRows = 34;
    std::int64_t promptTokens = 25;
    std::int64_t promptFeatRows = 50;
    std::int64_t embedding = 192;
};
pockettts::SafetensorsFile voiceFile(const VoiceShape& shape = {});

// Writes `file` at `path`, folders made.
void write(const pockettts::SafetensorsFile& file, const std::filesystem::path& path);

// A stateful decode bundle of `layers` layers whose state buffers "kv_k_<l>" and "kv_v_<l>" hold
// `layerElements` half-precision values each; its one function takes "x" [1] and returns every
// buffer as single precision ("k<l>", "v<l>").
void writeCacheEchoBundle(const std::filesystem::path& bundle, std::int64_t layers,
                          std::int64_t layerElements);

}  // namespace testing::chatterbox
