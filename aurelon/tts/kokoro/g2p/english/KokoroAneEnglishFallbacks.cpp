#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishFallbacks.h"

#include <utility>

#include "aurelon/tts/kokoro/g2p/english/MisakiBritishFallback.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"

namespace aurelon {

KokoroAneEnglishFallbacks::Fallback KokoroAneEnglishFallbacks::neuralModel(std::shared_ptr<G2PModel> model) {
    return [model = std::move(model)](const std::string& key) { return model->phonemize(key); };
}

KokoroAneEnglishFallbacks::Fallback KokoroAneEnglishFallbacks::molvane(MolvaneWordConverter converter,
                                                                       bool british, Fallback neuralModel) {
    return [converter = std::move(converter), british, neuralModel = std::move(neuralModel)](
               const std::string& key) -> std::optional<std::vector<std::string>> {
        if (converter) {
            if (auto pronunciation = converter(key, british))
                return std::vector<std::string>{std::move(*pronunciation)};
        }
        if (!neuralModel) return std::nullopt;
        auto tokens = neuralModel(key);
        // An empty list stays empty, so the phonemizer drops the word with its warning as it does for
        // American voices, rather than speaking an empty pronunciation.
        if (british && tokens && !tokens->empty()) {
            std::string american;
            for (const std::string& token : *tokens) american += token;
            return std::vector<std::string>{MisakiBritishFallback::fromAmerican(american)};
        }
        return tokens;
    };
}

}  // namespace aurelon
