// Download, load and recovery of a Parakeet TDT model set.

#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/tdt/AsrModelsSupport.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/SystemInfo.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

// A file to fetch and the units to load it on; the order in a list of these is the order of
// loading.
struct ModelFile {
    std::string fileName;
    MLComputeUnits computeUnits;
};

// Used for both the cache check and the vocabulary address, so that the two refer to the same
// revision after the registry's mapping.
std::string effectiveRevision(Repo repo) { return ModelRegistry::mapRevision(repo.remotePath(), repo.revision()); }

// Fetches, compiles and loads one model through the hub (which repairs a damaged cache once).
std::shared_ptr<MLModel> loadThroughHub(Repo repo, const std::string& fileName, const fs::path& root,
                                        MLComputeUnits units, const std::optional<std::string>& variant,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(ModelHub::logger());
    auto models =
        ModelHub::loadModels(repo, {fileName}, root, units, variant, DownloadConfig(), progressHandler, stop);
    auto found = models.find(fileName);
    // Null means the hub returned no model under this name. load turns that into an error that
    // says which model is absent.
    return found == models.end() ? nullptr : found->second;
}

// Lists the models that come before the decoder. The fused version has a single entry, which runs
// on the units given for that case because it also does the encoding, and encoderUnits is then
// ignored. Otherwise the preprocessor is pinned to the CPU and only the encoder follows
// encoderUnits.
std::vector<ModelFile> frontEnd(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                MLComputeUnits preprocessorUnitsWhenFused, MLComputeUnits encoderUnits) {
    if (AsrModelVersionInfo::hasFusedEncoder(version))
        return {{ModelNames::ASR::preprocessorFile, preprocessorUnitsWhenFused}};
    // The dereference below holds because encoderFileName is empty only for the fused version,
    // which has already returned.
    return {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly},
            {*AsrModelVersionInfo::encoderFileName(version, precision), encoderUnits}};
}

// Starts from a fresh configuration, so nothing but these two settings reaches the model; other
// fields of a caller's configuration are not carried over.
MLModelConfiguration withUnits(MLComputeUnits units, bool allowLowPrecision) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
    return configuration;
}

}  // namespace

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    // Settled once and handed to both steps, so that download and load use the encoder on the same
    // units. Explicit encoder units win, then the caller's configuration, then the default: with
    // no encoder units and a cpuOnly configuration, both steps get cpuOnly.
    const MLComputeUnits units =
        encoderComputeUnits.value_or(configuration ? configuration->computeUnits : defaultConfiguration().computeUnits);
    const fs::path folder = download(to, false, version, encoderPrecision, units, progressHandler, stop);
    return load(folder, configuration, version, encoderPrecision, units, progressHandler, stop);
}

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             std::optional<MLComputeUnits> encoderComputeUnits,
                             const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    const Repo repo = AsrModelVersionInfo::repo(version);
    // Only the parent of this folder decides where files go. With `to` as /models/mine the root is
    // /models and the files land in /models/<folderName()>, the place modelsExist checks.
    const fs::path folder = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory(repo.folderName()));
    asrModelsLogger().info("Downloading ASR models to: " + folder.string());
    const fs::path root = folder.parent_path();
    const fs::path repoFolder = root / repo.folderName();
    // Having the files is not enough to skip the download; the cached folder must also pass the
    // check against the mapped revision.
    const bool current = ModelCache::isCurrent(repoFolder, effectiveRevision(repo));

    if (force) {
        // Empty the folder the files are fetched into, whatever the caller called the model folder.
        std::error_code error;
        // symlink_status does not follow links, so a dangling link is also found and removed, and
        // remove_all deletes a link itself, not its target. A failed removal throws, which stops
        // the download from mixing with old files.
        if (fs::exists(fs::symlink_status(repoFolder, error))) fs::remove_all(repoFolder);
    } else if (current && modelsExist(folder, version, encoderPrecision)) {
        asrModelsLogger().info("ASR models already present at: " + folder.string());
        return folder;
    }

    const MLComputeUnits encoderUnits = encoderComputeUnits.value_or(defaultConfiguration().computeUnits);
    std::vector<ModelFile> files = frontEnd(version, encoderPrecision, MLComputeUnits::cpuAndNeuralEngine, encoderUnits);
    files.push_back({AsrModelVersionInfo::decoderFileName(version), MLComputeUnits::cpuAndNeuralEngine});
    files.push_back({AsrModelVersionInfo::jointFileName(version), MLComputeUnits::cpuAndNeuralEngine});
    const auto variant = AsrModelVersionInfo::variant(version, encoderPrecision);
    // The loaded models are dropped at once; the files left on disk are what counts, and load asks
    // the hub for them again. A null result is not examined here, but an exception from the hub
    // ends the download.
    for (const auto& file : files)
        loadThroughHub(repo, file.fileName, root, file.computeUnits, variant, progressHandler, stop);

    // Comes after the models because their download may already have brought the vocabulary, in
    // which case this returns at once.
    ensureVocabularyDownloaded(version, encoderPrecision, folder, stop);
    asrModelsLogger().info("Successfully downloaded ASR models");
    return folder;
}

// The precision is unnamed because the vocabulary depends on the version alone.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& targetDir, std::stop_token stop) {
    const Repo repo = AsrModelVersionInfo::repo(version);
    const std::string fileName = AsrModelVersionInfo::vocabularyFileName(version);
    const fs::path path = targetDir.parent_path() / repo.folderName() / fileName;
    std::error_code error;
    // Tests for existence, not content. If the test itself fails it yields false, and the file is
    // fetched.
    if (fs::exists(path, error)) return;
    asrModelsLogger().info("Vocabulary " + fileName + " missing after model download; fetching directly");
    // A repository that is one folder of a hub repository keeps its vocabulary in that folder.
    const std::string remoteFile = repo.subPath() ? *repo.subPath() + "/" + fileName : fileName;
    // The subfolder belongs to the remote address only: with sub-path "a" and file "v.json" the
    // address ends in "a/v.json", while the local copy sits directly in the repository folder.
    const std::string address = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repo.remotePath()) +
                                "/resolve/" + effectiveRevision(repo) + "/" + remoteFile;
    const auto url = ModelRegistry::parseOrThrow(address);
    const std::string bytes =
        ModelHub::fetchFile(url, fileName, 4, 1.0, platform::dispatch::SystemClock::shared(), stop);
    fs::create_directories(path.parent_path());
    // The existence test above accepts whatever file it finds here, so the bytes are written in
    // one atomic step, after the whole content has arrived.
    platform::foundation::writeFileAtomically(path, bytes);
    // Whole kilobytes, rounded down: 900 bytes are logged as 0 KB.
    asrModelsLogger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

AsrModels AsrModels::load(const fs::path& from, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    checkPlatformSupport(version);
    asrModelsLogger().info("Loading ASR models from: " + from.string());
    // This configuration is stored in the returned set, but it is not a record of every model's
    // units: a split preprocessor runs on the CPU and the encoder may have units of its own.
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const fs::path root = from.parent_path();
    const Repo repo = AsrModelVersionInfo::repo(version);
    const auto variant = AsrModelVersionInfo::variant(version, encoderPrecision);
    const MLComputeUnits encoderUnits = encoderComputeUnits.value_or(config.computeUnits);

    Model preprocessor, encoder;
    for (const auto& file : frontEnd(version, encoderPrecision, config.computeUnits, encoderUnits)) {
        auto model = loadThroughHub(repo, file.fileName, root, file.computeUnits, variant, progressHandler, stop);
        // Not fatal yet; the checks after the loop report which of the two is absent.
        if (!model) continue;
        (file.fileName == ModelNames::ASR::preprocessorFile ? preprocessor : encoder) = model;
        asrModelsLogger().info("Loaded " + file.fileName + " with compute units: " +
                               platform::coreml::computeUnitsName(file.computeUnits));
    }
    if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // The fused version rightly gets here without an encoder, so only split versions are refused.
    if (!AsrModelVersionInfo::hasFusedEncoder(version) && !encoder)
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    std::vector<EncoderLadderFunction> ladder;
    // A fused version has no encoder and therefore an empty ladder. For the others an empty ladder
    // is no error either; the set then works with the default encoder alone. A rung of the default
    // length shares its model with `encoder`.
    if (encoder) {
        ladder = loadEncoderLadder(from / *AsrModelVersionInfo::encoderFileName(version, encoderPrecision),
                                   encoderUnits, encoder);
        if (!ladder.empty()) {
            std::string entries;
            for (const auto& function : ladder) {
                entries += (entries.empty() ? "" : ", ") + fixedDecimal(function.seconds, 1) + " s";
            }
            asrModelsLogger().info("Encoder ladder: " + entries);
        }
    }

    const std::string decoderFile = AsrModelVersionInfo::decoderFileName(version);
    // Decoder and joint follow the general units, not the encoder's, so moving the encoder
    // elsewhere leaves them where they were.
    Model decoder = loadThroughHub(repo, decoderFile, root, config.computeUnits, variant, progressHandler, stop);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    const std::string jointFile = AsrModelVersionInfo::jointFileName(version);
    Model joint = loadThroughHub(repo, jointFile, root, config.computeUnits, variant, progressHandler, stop);
    // The v3 family asks for jointV3File instead of jointFile, so the message names the file and,
    // for that family, tells the user how to force a fresh copy.
    if (!joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointFile +
            (AsrModelVersionInfo::isV3Family(version)
                 ? " (required for v3; delete the models directory to force a fresh download)"
                 : ""));
    }
    asrModelsLogger().info("Loaded " + jointFile);

    // The CTC head is optional: each failure below is logged as a warning, and the set is returned
    // with a null head. The copy in the repository folder is tried first, then the hub.
    Model ctcHead;
    if (version == AsrModelVersion::tdtCtc110m) {
        const fs::path local = root / repo.folderName() / ModelNames::ASR::ctcHeadFile;
        std::error_code error;
        if (fs::exists(local, error)) {
            try {
                ctcHead = MLModel::load(local, withUnits(config.computeUnits, false));
                asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                // The head stays null after this, so control falls through to the hub below.
                asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // Skipped once the local copy has loaded. The head is requested from a different
        // repository than the rest of the set, under the same root.
        if (!ctcHead) {
            try {
                auto models = ModelHub::loadModels(Repo::parakeetCtc110m, {ModelNames::ASR::ctcHeadFile}, root,
                                                   config.computeUnits, std::nullopt, DownloadConfig(),
                                                   progressHandler);
                auto found = models.find(ModelNames::ASR::ctcHeadFile);
                if (found != models.end()) {
                    ctcHead = found->second;
                    asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
                }
            } catch (const std::exception& failure) {
                asrModelsLogger().warning(std::string("CTC head model not available: ") + failure.what());
            } catch (...) {
                // Even something not derived from std::exception must not end the load over an
                // optional model.
                asrModelsLogger().warning("CTC head model not available: unknown error");
            }
        }
    }

    // Read last, so a bad vocabulary throws after the models have been loaded. load adds no check
    // of its own for gaps in the ids, whereas loadLocal does.
    AsrVocabulary vocabulary = loadVocabulary(from, version);
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return AsrModels(encoder, preprocessor, decoder, joint, ctcHead, std::move(ladder), config, std::move(vocabulary),
                     version);
}

// Goes through load and thus through the hub, so files absent from the cache are fetched. The
// precision is fixed at int8, which matters for v3 only, and the default stop token never signals
// a stop.
AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

// Adds no recovery step itself: the repair happens in the hub that load goes through. Version and
// precision are fixed at v3 and int8, whatever the folder is called.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler) {
    const fs::path folder =
        from.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::parakeetV3).folderName()));
    return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                progressHandler);
}

AsrModels AsrModels::loadLocal(const fs::path& from, AsrModelVersion version,
                               const std::optional<MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
    checkPlatformSupport(version);
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Read from the given folder itself, under any folder name. Doing this before the models lets
    // an incomplete vocabulary fail before the costly loads.
    AsrVocabulary vocabulary = parseVocabulary(from / AsrModelVersionInfo::vocabularyFileName(version));
    const std::int64_t blank = AsrModelVersionInfo::blankId(version);
    // For a blank id of 1024, ids 0 to 1023 must all be there, and a gap at 500 throws. Entries at
    // or above the blank id are not examined.
    for (std::int64_t id = 0; id < blank; ++id) {
        if (!vocabulary.count(static_cast<int>(id)))
            throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
    }
    auto loadModel = [&](const std::string& fileName, MLComputeUnits units) {
        const fs::path url = from / fileName;
        std::error_code error;
        // Checked first so that an absent file is reported as modelNotFound with its name and
        // path, not as whatever the loader throws. A path that cannot be examined counts as
        // absent.
        if (!fs::exists(url, error)) throw AsrModelsError::modelNotFound(fileName, url);
        return MLModel::load(url, withUnits(units, config.allowLowPrecisionAccumulationOnGPU));
    };
    const bool fused = AsrModelVersionInfo::hasFusedEncoder(version);
    Model encoder, ctcHead;
    // This condition is what makes the dereference of the encoder name valid.
    if (!fused)
        encoder = loadModel(*AsrModelVersionInfo::encoderFileName(version, encoderPrecision),
                            encoderComputeUnits.value_or(config.computeUnits));
    std::error_code error;
    // Looked for with every version, where load does so only for tdtCtc110m. A head that is
    // present but does not load throws here instead of being skipped with a warning.
    if (fs::exists(from / ModelNames::ASR::ctcHeadFile, error))
        ctcHead = loadModel(ModelNames::ASR::ctcHeadFile, config.computeUnits);
    // A fused preprocessor also encodes, so it gets the configured units; encoderComputeUnits has
    // no effect on that version.
    Model preprocessor =
        loadModel(ModelNames::ASR::preprocessorFile, fused ? config.computeUnits : MLComputeUnits::cpuOnly);
    Model decoder = loadModel(AsrModelVersionInfo::decoderFileName(version), config.computeUnits);
    Model joint = loadModel(AsrModelVersionInfo::jointFileName(version), config.computeUnits);
    // The ladder is left empty, so a multifunction encoder is used through its default function
    // only.
    return AsrModels(encoder, preprocessor, decoder, joint, ctcHead, {}, config, std::move(vocabulary), version);
}

// Checks presence first, then loads each model as a trial and throws the result away. The
// vocabulary is checked for presence but not parsed, and the optional CTC head is not looked at.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path repoFolder = folder.parent_path() / AsrModelVersionInfo::repo(version).folderName();
    std::vector<std::pair<std::string, std::string>> models{{"Preprocessor", ModelNames::ASR::preprocessorFile}};
    // The fused version has no encoder name and so gets no encoder entry.
    if (auto encoderFile = AsrModelVersionInfo::encoderFileName(version, encoderPrecision))
        models.emplace_back("Encoder", *encoderFile);
    models.emplace_back("Decoder", AsrModelVersionInfo::decoderFileName(version));
    models.emplace_back("Joint", AsrModelVersionInfo::jointFileName(version));
    for (const auto& [label, fileName] : models) {
        try {
            // Success means only that loading did not throw; no prediction is run. The first
            // failure ends the check, so the log names one model even if several are damaged.
            MLModel::load(repoFolder / fileName, withUnits(MLComputeUnits::cpuOnly, false));
        } catch (const std::exception& failure) {
            asrModelsLogger().error("Model validation failed: " + label + " - " + failure.what());
            return false;
        }
    }
    return true;
}

}  // namespace aurelon
