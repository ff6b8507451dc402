#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "testing/lfm3/BackboneModels.h"
#include "testing/lfm3/EncoderModels.h"
#include "testing/lfm3/SpeechModels.h"
#include "testing/lfm3/TokenizerFile.h"

namespace testing::lfm3 {

// A scripted backbone in the shape of the real pack: the stage and head model names the pack lists,
// and a vocabulary of the real size (16 chunks of 7,815), so the head can emit the end ids.
BackboneLayout packLayout();

// Everything a complete LFM3 pack folder holds, scripted.
struct PackContents {
    BackboneLayout layout = packLayout();
    std::vector<HeadEntry> entries;          // what the head emits, and where
    std::vector<std::int32_t> embeddingIds;  // rows written into the (sparse) embedding table
    TokenizerFile tokenizer;
    EncoderLayout encoder = [] {
        EncoderLayout e;
        e.name = "AudioEncoder-fp16";
        return e;
    }();
    bool speechFiles = false;  // the five files of speech output too (SpeechModels.h)
    SpeechLayout speech;
};

// Writes assets/config.json, assets/tokenizer.json, assets/embed_tokens.f16.bin (of the layout's
// embedding shape, only the rows of `embeddingIds` written), the two stages, the head and the audio
// encoder under coreml/, and with speechFiles the scripted speech models and their tables.
void writePack(const std::filesystem::path& folder, const PackContents& contents);

// The pack-relative paths writePack writes for the speech files.
const std::vector<std::string>& speechFilePaths();

}  // namespace testing::lfm3
