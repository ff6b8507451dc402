#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/Error.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class G2PModelError : public Error {
public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static G2PModelError vocabLoadFailed(std::string text) {
        return {Kind::vocabLoadFailed, std::move(text)};
    }
    static G2PModelError modelLoadFailed(std::string text) {
        return {Kind::modelLoadFailed, std::move(text)};
    }
    static G2PModelError encoderPredictionFailed() { return {Kind::encoderPredictionFailed, {}}; }
    static G2PModelError decoderPredictionFailed() { return {Kind::decoderPredictionFailed, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string errorDescription() const { return what(); }

private:
    G2PModelError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

// Phoneme tokens for an English word that no lexicon knows, from a small encoder-decoder network
// decoded greedily (at most 64 tokens, no key/value cache: every step runs the whole sequence again).
// The English front ends call it last and join the tokens without a separator.
//
// The "kokoro" folder under the models folder holds "g2p_vocab.json" (the grapheme and phoneme
// vocabularies and the special ids), "G2PEncoder.mlmodelc" ("input_ids" [1, n] -> "encoder_hidden_states")
// and "G2PDecoder.mlmodelc" ("decoder_input_ids", "encoder_hidden_states", "position_ids" [1, m] from 2,
// "causal_mask" [1, m, m] -> "logits" [1, m, V]). Both networks run on the CPU only.
//
// An actor: one load or conversion at a time per instance. Engines share one instance per models folder
// through shared().
class G2PModel {
public:
    // The instance for `directory` (absent: the synthesis cache's "Models" folder), shared by every
    // caller naming the same folder while one holds it. Never fails.
    static std::shared_ptr<G2PModel> shared(
        const std::optional<std::filesystem::path>& directory = std::nullopt);

    explicit G2PModel(std::optional<std::filesystem::path> directory = std::nullopt);
    ~G2PModel();

    // The folder of the vocabulary and the two networks. Throws the cache folder's error when no
    // models folder was given and the cache root cannot be made.
    std::filesystem::path kokoroDirectory() const;
    // Loads the vocabulary and the networks now, so that callers see load errors early.
    void ensureModelsAvailable();
    // The word's phoneme tokens, or nothing when the networks give none (or, with "CI" set, when they
    // cannot be loaded). Each character of the word, exactly as given, is one grapheme. Throws the
    // load errors (G2PModelError, the cache folder's, file and JSON errors, the runtime's) and
    // G2PModelError::encoderPredictionFailed / decoderPredictionFailed.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

    // The loaded networks (null before a load), for callers that report on them.
    std::shared_ptr<const platform::coreml::MLModel> encoder() const;
    std::shared_ptr<const platform::coreml::MLModel> decoder() const;

private:
    void loadIfNeeded();
    std::optional<std::vector<std::string>> convert(std::string_view word) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::filesystem::path> modelsDirectory_;
    // Keyed by the grapheme in composed form, so that canonically equal spellings meet.
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<const platform::coreml::MLModel> encoder_;
    std::shared_ptr<const platform::coreml::MLModel> decoder_;
};

}  // namespace aurelon
