#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class NeuTtsBpeTokenizer;

// The loaded NeuTts set: the language model's prefill and stateful decode models, the NeuCodec
// decoder, the tokenizer and the repository folder whose "samples/" hold the speaker references.
// Made once by load() and then only read; copies share the models.
struct NeuTtsModels {
    std::shared_ptr<platform::coreml::MLModel> prefill;  // all compute units
    std::shared_ptr<platform::coreml::MLModel> decode;   // CPU and GPU
    std::shared_ptr<platform::coreml::MLModel> codec;    // CPU and Neural Engine
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // `directory` is the models root (none: the synthesis cache root + "Models"); the repository
    // folder is made inside it. When any of the three bundles, "tokenizer.json" or a speaker's
    // "samples/<id>.json" is missing, the repository is downloaded through the model hub and then
    // each missing speaker file fetched alone. Errors of the download, the fetches, the model loads
    // and the tokenizer pass through unchanged; nothing is retried or deleted.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});

    // The eight paths the cache check looks for, relative to the repository folder, in order.
    static std::vector<std::string> requiredPaths();
};

}  // namespace aurelon
