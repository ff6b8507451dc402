#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/vesktts/VeskTtsTokenizer.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// Makes sure the VeskTts repository is in the cache (fetching what is missing), loads the variant's
// text encoder and flow-matching decoder and the token table, and each vocoder on first use. The text
// encoder and decoder run on the CPU and Neural Engine for "ane" and the CPU and GPU otherwise; the
// vocoders always on the CPU and GPU; an override replaces every choice.
//
// Thread-safe: each operation holds the store's lock for its whole run, so two passes that need the
// same new vocoder load it once.
class VeskTtsModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    VeskTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                      std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    ~VeskTtsModelStore();

    // Loaded only with text encoder, decoder and tokenizer all present: a load that failed part-way is
    // finished by the next call. Errors (VeskTtsError): downloadFailed, modelFileNotFound,
    // corruptedModel, tokenizerFailed; a cache root that cannot be made passes its error through.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // The loaded model or tokenizer, or VeskTtsError::notInitialized.
    Model textEncoder() const;
    Model fmDecoder() const;
    VeskTtsTokenizer tokenizer() const;
    // VeskTtsTokenizer::requireKnownIds with the loaded tokenizer (without copying it), or
    // notInitialized.
    void requireKnownIds(std::span<const std::int32_t> ids, std::string_view role) const;
    // The loaded tokenizer, or nothing.
    std::optional<VeskTtsTokenizer> loadedTokenizer() const;
    // Vocoder282 for the bucket 282, Vocoder555 for any other, loaded on first use; notInitialized
    // before the repository folder is known.
    Model vocoder(int bucket);

    // Drops every model and the tokenizer; the folder stays known, so vocoders can load again.
    void unload();

    const std::string& variant() const { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;

    // CPU and Neural Engine for "ane", CPU and GPU otherwise, unless overridden.
    platform::coreml::MLComputeUnits encoderComputeUnits() const;
    platform::coreml::MLComputeUnits vocoderComputeUnits() const;

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    platform::coreml::MLComputeUnits units) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride_;
    const std::string variant_;
    std::optional<std::filesystem::path> repoDirectory_;
    Model textEncoderModel_, fmDecoderModel_;
    std::map<int, Model> vocoderModels_;
    std::optional<VeskTtsTokenizer> loadedTokenizer_;
};

// Checks and fills the VeskTts cache: the models root is the caller's folder, or the synthesis cache
// root + "Models".
struct VeskTtsResourceDownloader {
    // The repository folder after making sure every file of the variant's required set is complete;
    // a hub failure becomes VeskTtsError::downloadFailed.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const std::string& variant,
                                              const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});
    static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
};

}  // namespace aurelon
