#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/ctc/BpeTokenizer.h"
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/tdt/AsrModelsError.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// Tokenizer and vocabulary files that come with a model: the same bytes as each reader's file, and
// whatever a reader accepts is used once (an encode, a decode).
int vocabulary(const std::uint8_t* data, std::size_t size) {
    const auto folder = scratch() / "vocabulary";
    writeFile(folder / "tokenizer.json", data, size);
    writeFile(folder / "vocab.json", data, size);
    try {
        aurelon::BpeTokenizer::load(folder)->encode("Hello wörld, 42 times!");
    } catch (const aurelon::BpeTokenizer::Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    try {
        const aurelon::Tokenizer tokenizer(folder / "vocab.json");
        const std::int64_t ids[] = {0, 1, 2, -1, 1'000'000};
        tokenizer.decode(ids);
    } catch (const aurelon::ASRError&) {
    } catch (const nlohmann::json::exception&) {
    }
    try {
        aurelon::AsrModels::parseVocabulary(folder / "vocab.json");
    } catch (const aurelon::AsrModelsError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
