#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing::pockettts {

// The "constants_bin" folder of a language pack. Each file is its raw bytes, so a test can write any
// size; absent files are not written.
struct ConstantsBin {
    std::optional<std::string> bosEmb;          // "bos_emb.bin"
    std::optional<std::string> textEmbedTable;  // "text_embed_table.bin"
    std::optional<std::string> tokenizerModel;  // "tokenizer.model"
    std::optional<std::string> bosBeforeVoice;  // "bos_before_voice.bin"
    std::map<std::string, std::string> voices;  // name -> "<name>.safetensors" bytes

    // Complete: BOS value k = 0.25 k, `rows` embedding rows whose value (t, d) is embedValue(t, d), the
    // synthetic 4,001-piece tokenizer, BOS-before-voice value k = -k, and the voice "alba" (6 layers,
    // 3 positions).
    static ConstantsBin standard(int rows = 8);
    static float embedValue(int row, int column) {
        return static_cast<float>(row) + 0.001f * static_cast<float>(column);
    }

    // Writes packRoot/constants_bin/...; returns the folder.
    std::filesystem::path write(const std::filesystem::path& packRoot) const;
};

}  // namespace testing::pockettts
