#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/Error.h"
#include "aurelon/tts/shared/g2p/MultilingualG2PLanguage.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class MultilingualG2PError : public Error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static MultilingualG2PError modelLoadFailed(std::string text) {
        return {Kind::modelLoadFailed, std::move(text)};
    }
    static MultilingualG2PError encoderPredictionFailed() { return {Kind::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Kind::decoderPredictionFailed, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string errorDescription() const { return what(); }

private:
    MultilingualG2PError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

// Phonemes for a word of one of nine languages, from a byte-level encoder-decoder network decoded
// greedily (at most 128 tokens, no key/value cache). The word, tagged with its language's prefix, goes
// in as UTF-8 bytes (token = byte + 3) and the pronunciation comes back the same way; token 0 starts
// the decoder, 1 ends it, 2 stands for no byte.
//
// The "kokoro" folder under the models folder holds "MultilingualG2PEncoder.mlmodelc" ("input_ids",
// "attention_mask" [1, n] -> "last_hidden_state") and "MultilingualG2PDecoder.mlmodelc"
// ("decoder_input_ids" [1, m], "encoder_hidden_states", "encoder_attention_mask" -> "logits"
// [1, m, V]). Nothing is downloaded here. Both networks run on the CPU only.
//
// An actor: one load or conversion at a time per instance; one instance per models folder through
// shared().
class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    // The instance for `directory` (absent: the synthesis cache's "Models" folder), shared by every
    // caller naming the same folder while one holds it. Never fails.
    static std::shared_ptr<MultilingualG2PModel> shared(
        const std::optional<std::filesystem::path>& directory = std::nullopt);

    explicit MultilingualG2PModel(std::optional<std::filesystem::path> directory = std::nullopt);
    ~MultilingualG2PModel();

    const std::optional<std::filesystem::path>& modelsDirectory() const { return modelsDirectory_; }
    // Throws the cache folder's error when no models folder was given and the root cannot be made.
    std::filesystem::path kokoroDirectory() const;
    // Loads both networks now (they must already be in place).
    void ensureModelsAvailable();
    // The pronunciation as one string per character, blanks left out (line breaks stay). Nothing when
    // the network writes no bytes, bytes that are not UTF-8, or (with "CI" set) cannot be loaded; an
    // empty list when it writes only blanks. Throws the load errors and
    // MultilingualG2PError::encoderPredictionFailed / decoderPredictionFailed.
    std::optional<std::vector<std::string>> phonemize(std::string_view word,
                                                      MultilingualG2PLanguage language);

    std::shared_ptr<const platform::coreml::MLModel> encoder() const;
    std::shared_ptr<const platform::coreml::MLModel> decoder() const;

private:
    void loadIfNeeded();
    std::optional<std::vector<std::string>> convert(std::string_view word,
                                                    MultilingualG2PLanguage language) const;

    const std::optional<std::filesystem::path> modelsDirectory_;
    AppLogger logger_;
    mutable std::mutex mutex_;
    std::shared_ptr<const platform::coreml::MLModel> encoder_;
    std::shared_ptr<const platform::coreml::MLModel> decoder_;
};

}  // namespace aurelon
