#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/molvane/MolvaneVoice.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class MolvaneG2P;
class Repo;

// What Molvane loads from disk: the text and acoustic models and the phoneme vocabulary of the
// version's repository and, for version 1.3, the grapheme-to-phoneme converter of its own repository.
// A repository whose required files are not all complete in the cache is fetched from the hub (the hub
// skips what it already has); the models load with the caller's compute units, which must not include
// the GPU: the models' LSTMs abort there.
//
// Models root: the caller's directory, else the synthesis cache's "Models" folder; each repository in
// its Repo::folderName() below it.
//
// Thread-safe: each operation holds the store's lock for its whole run.
class MolvaneModelStore {
public:
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    MolvaneModelStore(MolvaneVersion version, MolvaneVariant variant,
                      std::optional<std::filesystem::path> directory, platform::coreml::MLComputeUnits computeUnits);
    ~MolvaneModelStore();

    // Returns at once when the two models and the vocabulary are loaded. Errors (MolvaneError):
    // unsupportedComputeUnits ("cpuAndGPU", "all", "unknown"), downloadFailed, modelFileNotFound,
    // corruptedModel; the cache root's file-system errors; dispatch::CancellationError from the download.
    void loadIfNeeded(std::stop_token stop = {});
    // The loaded (text, acoustic) pair, or notInitialized.
    std::pair<Model, Model> models() const;
    // The loaded vocabulary, or notInitialized.
    KokoroAneVocab vocabulary() const;
    // The converter's model on the CPU and "molvane_g2p.json"; returns at once when loaded. Errors:
    // downloadFailed, corruptedModel (also for an unreadable data file), modelFileNotFound.
    void loadG2PIfNeeded(std::stop_token stop = {});
    // The loaded converter, or notInitialized.
    std::shared_ptr<const MolvaneG2P> molvaneG2P() const;
    // The loaded converter or null.
    std::shared_ptr<const MolvaneG2P> loadedG2P() const;
    // Releases the models, the vocabulary and the converter; the files stay.
    void unload();

    MolvaneVersion version() const { return version_; }
    MolvaneVariant variant() const { return variant_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    platform::coreml::MLComputeUnits computeUnits() const { return computeUnits_; }

    // The synthesis cache's "Models" folder, made when missing.
    static std::filesystem::path defaultCacheRoot();

private:
    std::filesystem::path ensureDownloaded(const Repo& repo, const std::set<std::string>& required,
                                           std::stop_token stop) const;
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    std::optional<platform::coreml::MLComputeUnits> computeUnits = std::nullopt) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    const MolvaneVersion version_;
    const MolvaneVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;
    Model textModel_;
    Model acousticModel_;
    std::optional<KokoroAneVocab> vocab_;
    std::shared_ptr<const MolvaneG2P> g2p_;
};

}  // namespace aurelon
