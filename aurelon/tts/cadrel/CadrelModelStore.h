#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/cadrel/CadrelVariant.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// Makes sure the nine bundles of a Cadrel variant (the encoder and the eight decoder buckets) are in
// the cache, fetching the variant's repository when any is missing or incomplete.
struct CadrelResourceDownloader {
    CadrelResourceDownloader() = delete;

    // The variant's folder: <root>/<repository folder>, the root being `directory` as given (never
    // created) or the synthesis cache's "Models" folder (created when missing; its error passes
    // through). A failed fetch is CadrelError::downloadFailed with the underlying description.
    static std::filesystem::path ensureModels(CadrelVariant variant,
                                              const std::optional<std::filesystem::path>& directory,
                                              const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});
};

// Holds one variant's models: the encoder, loaded by loadIfNeeded(), and each decoder bucket, loaded
// the first time a chunk needs it and kept until unload(). Every model gets the caller's units.
//
// Thread-safe: each operation holds the store's lock for its whole run, so a bucket asked for by
// several syntheses at once is loaded once.
class CadrelModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    CadrelModelStore(CadrelVariant variant, std::optional<std::filesystem::path> directory,
                     platform::coreml::MLComputeUnits computeUnits);
    ~CadrelModelStore();

    // Fetches what is missing and loads the encoder; nothing when it is loaded. Errors: the
    // downloader's, CadrelError::modelFileNotFound and corruptedModel (the folder stays known).
    void loadIfNeeded(std::stop_token stop = {});
    // The loaded encoder, or CadrelError::notInitialized.
    Model encoder() const;
    // The model and size of the smallest bucket holding `frames`, loaded on first need.
    // durationOverflow(frames, 2048) past the largest bucket, before anything is loaded;
    // notInitialized before loadIfNeeded() found the folder; the load errors of loadIfNeeded().
    std::pair<Model, int> synthesizer(std::int64_t frames);
    // Drops the encoder and the buckets; the folder stays known, so buckets load again from disk.
    void unload();

    CadrelVariant variant() const { return variant_; }
    platform::coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    // The buckets loaded now, ascending.
    std::vector<int> loadedBuckets() const;

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    const CadrelVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    Model encoderModel_;
    std::map<int, Model> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace aurelon
