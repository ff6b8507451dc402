#pragma once

#include <optional>
#include <vector>

#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"

namespace aurelon {

// What every synthesis of a language pack needs besides its models.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values: the beginning-of-sequence latent
    std::vector<float> textEmbedTable;  // N × 1024, N ≥ 1: row t embeds token id t
    SentencePieceTokenizer tokenizer;
    // 1024 values placed before a cloned voice's prompt rows; absent when the pack lacks the file.
    std::optional<std::vector<float>> bosBeforeVoice;
};

}  // namespace aurelon
