#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The model set of the Nemotron 3.5 Transcribe Lite recogniser: the encoder, the CTC head (one token id
// per output step), the vocabulary (index = token id) and the two tables of the mel front end. Copies
// share the loaded models.
//
//   auto models = NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits::all);
//   NemotronTranscribeLiteManager manager(models);
struct NemotronTranscribeLiteModels {
    // Whether this system can run the recogniser. Every entry point asks first, before it touches a
    // file; the check is injectable so the refusal can be exercised.
    using PlatformCheck = std::function<bool()>;
    static bool systemSupported();

    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<platform::coreml::MLModel> ctcHead;
    std::vector<std::string> vocabulary;
    std::vector<float> melWindow;
    std::vector<float> melFilterbank;

    // Stores the five fields unchanged, without checks.
    NemotronTranscribeLiteModels(std::shared_ptr<platform::coreml::MLModel> encoder,
                                 std::shared_ptr<platform::coreml::MLModel> ctcHead,
                                 std::vector<std::string> vocabulary, std::vector<float> melWindow,
                                 std::vector<float> melFilterbank);

    // Brings the repository into the models root when files are missing, then load(defaultFolder()),
    // with the model hub's one recovery (a cache the failure may be blamed on is deleted, downloaded
    // again and loaded once more).
    static NemotronTranscribeLiteModels downloadAndLoad(
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& config = DownloadConfig::defaultConfig(), std::stop_token stop = {},
        const PlatformCheck& platformCheck = systemSupported);
    // Loads the repository layout from `folder`; never downloads.
    static NemotronTranscribeLiteModels load(const std::filesystem::path& folder,
                                             platform::coreml::MLComputeUnits computeUnits,
                                             const PlatformCheck& platformCheck = systemSupported);
    // The repository's folder under the models root.
    static std::filesystem::path defaultFolder();

    // "vocab.json": a JSON array of strings. Read and parse errors pass through; any other JSON value
    // is ASRError "Failed to parse <file name> (expected a JSON array)".
    static std::vector<std::string> loadVocabulary(const std::filesystem::path& file);
    // Little-endian 32-bit floats without a header; a byte count that is not a multiple of 4 is
    // ASRError "<file name> is not a float32 table".
    static std::vector<float> loadFloats(const std::filesystem::path& file);
};

}  // namespace aurelon
