#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"

namespace aurelon {

class G2PModel;

// The fallbacks the engines hand to KokoroAneEnglishPhonemizer::phonemize for words no lexicon knows.
struct KokoroAneEnglishFallbacks {
    KokoroAneEnglishFallbacks() = delete;

    using Fallback = KokoroAneEnglishPhonemizer::Fallback;
    // The Molvane engine's own English word converter: a word and the British flag to a pronunciation
    // string in the Kokoro alphabet, nothing, or an exception.
    using MolvaneWordConverter =
        std::function<std::optional<std::string>(const std::string& word, bool british)>;

    // The Kokoro engine's fallback: the shared English neural model's tokens for the key, as they are.
    // The model is held, not copied; its calls run one at a time.
    static Fallback neuralModel(std::shared_ptr<G2PModel> model);

    // The Molvane engine's fallback: the converter (when given) with the key and `british`, its string
    // as the single token and its exception as the fallback's; when it is absent or answers nothing,
    // `neuralModel`, whose tokens are for a British voice rewritten (MisakiBritishFallback) into one
    // token and otherwise passed on unchanged (an empty list too).
    static Fallback molvane(MolvaneWordConverter converter, bool british, Fallback neuralModel);
};

}  // namespace aurelon
