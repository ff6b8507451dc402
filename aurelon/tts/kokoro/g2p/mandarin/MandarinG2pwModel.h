#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBertTokenizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPinyinNormalizer.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinPolyphoneCatalog.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The g2pW polyphone classifier: for a character with several readings, scores the catalogue's
// labels in the context of its sentence. Contract of the model ("g2pw.mlmodelc"):
//   inputs  "input_ids", "attention_mask", "token_type_ids"  int32 [1, maxLength]  (the sentence)
//           "phoneme_mask"  fp32 [1, labelCount]  1 at the character's candidate labels
//           "char_ids"      int32 [1]  the character's index in the catalogue
//           "position_ids"  int32 [1]  the character's token position
//   output  "probs"  last dimension labelCount, one score per label in catalogue order.
// The mainland preference groups the candidates by the readings the dictionaries give and keeps the
// dictionary's first reading unless another group scores higher in total.
//
// Immutable once built; calls may run from any number of threads (the loaded model is shared).
class MandarinG2pwModel {
public:
    class InferenceError : public Error {
    public:
        enum class Kind { missingOutput, shapeMismatch, signatureMismatch };
        // "g2pW model output '<name>' is missing"
        static InferenceError missingOutput(const std::string& name);
        // "g2pW shape mismatch: <detail>"
        static InferenceError shapeMismatch(const std::string& detail);
        // "g2pW model signature mismatch: <detail>"
        static InferenceError signatureMismatch(const std::string& detail);
        Kind kind() const noexcept { return kind_; }

    private:
        InferenceError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
    };

    // Feature names, inputs in the order above.
    static constexpr std::array<std::string_view, 6> inputs{"input_ids",    "attention_mask", "token_type_ids",
                                                            "phoneme_mask", "char_ids",       "position_ids"};
    static constexpr std::string_view probs = "probs";

    using Readings = std::map<std::int64_t, std::vector<MandarinPinyinNormalizer::Syllable>>;

    // Checks the model against the contract (signatureMismatch): every input, "probs" with
    // labelCount scores when its shape is stated, and a sequence length of at least 2. The length is
    // the one "input_ids" states, else `maxLength`.
    MandarinG2pwModel(std::shared_ptr<const platform::coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog,
                      std::int64_t maxLength = MandarinBertTokenizer::defaultMaxLength);

    // Loads "g2pw.mlmodelc", "vocab.txt" and "POLYPHONIC_CHARS.txt" from the folder. Failures name
    // the file: a missing or damaged bundle (a model with an op the runtime lacks names the op), an
    // unreadable vocabulary or catalogue, or a signature mismatch.
    static std::shared_ptr<const MandarinG2pwModel> load(const std::filesystem::path& folder);

    // The chosen catalogue label per target position; undecided positions are absent. `chars` is the
    // sentence; `dictReadings` the dictionary readings per position, the first being preferred.
    // All predictions of a call run as one batch; any prediction failure fails the call.
    std::map<std::int64_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                     const std::vector<std::int64_t>& targets,
                                                     const Readings& dictReadings) const;

    // labelCount zeros with 1 at each candidate index inside 0..<labelCount.
    static std::vector<float> phonemeMask(const std::vector<std::int64_t>& candidates, std::int64_t labelCount);

    std::int64_t maxLength() const { return maxLength_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }

private:
    std::shared_ptr<const platform::coreml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::int64_t maxLength_;
};

}  // namespace aurelon
