// Model metadata that comes with downloaded recognisers and diarizers: the Nemotron streaming
// "metadata.json" (English and multilingual readings) and the LS-EEND model configuration.
#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/diarizer/lseend/LSEENDError.h"
#include "aurelon/diarizer/lseend/LSEENDTypes.h"
#include "fuzz/Targets.h"

namespace voxtil::fuzz {

// Both readings of one file, each checked as a recogniser checks it before allocating from it.
int nemotronMetadata(const std::uint8_t* data, std::size_t size) {
    const auto file = scratch() / "nemotron" / "metadata.json";
    writeFile(file, data, size);
    try {
        const aurelon::NemotronStreamingConfig config(file);
        config.chunkSamples();
        config.validateForStreaming();
    } catch (const aurelon::ASRError&) {
    } catch (const nlohmann::json::exception&) {
        // Malformed text: the parser's own error is the documented one.
    }
    try {
        const aurelon::NemotronMultilingualStreamingConfig config(file);
        config.chunkSamples();
        config.promptId("pt_br");
        config.promptId(std::nullopt);
        config.validateForStreaming();
    } catch (const aurelon::ASRError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

// The configuration document, decoded and checked as a model load does, with the sizes it derives.
int lseendMetadata(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto metadata = aurelon::LSEENDMetadata::decode(text);
        metadata.validate();
        metadata.melFrames();
        metadata.nFFT();
        metadata.headDim();
        aurelon::LSEENDMetadata::decode(metadata.encode());
    } catch (const aurelon::LSEENDMetadata::DecodingError&) {
    } catch (const aurelon::LSEENDError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
