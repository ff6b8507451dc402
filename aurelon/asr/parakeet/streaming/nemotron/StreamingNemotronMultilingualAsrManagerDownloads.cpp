// Putting the multilingual model set on disk: a language family's variant at one chunk size, its
// encoder_v2, the split encoder, the repair of a cached tokenizer, and download-then-preload.

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualDownloads.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualModelFiles.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/SharedNemotronMultilingualModels.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace fs = std::filesystem;
using Downloads = NemotronMultilingualDownloads;
using Manager = StreamingNemotronMultilingualAsrManager;

namespace {

const AppLogger& typeLogger() {
    static const AppLogger logger("NemotronMultilingualStreaming");
    return logger;
}

const Repo kRepo = Repo::nemotronMultilingual;
// These two names are alternatives for one role. A chunk size listed in encoderV2ChunkMs() is
// expected to run on kEncoderV2, any other on kEncoder, and downloadVariant falls back from the
// first to the second when it can.
const std::string kEncoderV2 = "encoder_v2.mlmodelc";
const std::string kEncoder = "encoder.mlmodelc";

// An empty list of incomplete files means complete, so a partly written bundle counts the same as
// an absent one.
bool isComplete(const fs::path& folder, const std::string& name) {
    return ModelCache::incompleteFiles(folder, {name}).empty();
}

bool hasEncoderV2(int chunkMs) {
    return ModelNames::NemotronMultilingualStreaming::encoderV2ChunkMs().count(chunkMs) != 0;
}

// Gives "2240ms" for 2240. The same text names the local folder and the repository path, so both
// change together.
std::string chunkFolder(int chunkMs) {
    return std::to_string(chunkMs) + "ms";
}

// The repository's folder name is appended in either case, so a caller's path names the parent of
// the model root, not the root itself.
fs::path modelRoot(const std::optional<fs::path>& to) {
    return (to ? *to : MLModelConfigurationUtils::defaultModelsDirectory()) / kRepo.folderName();
}

bool isCancellation(const std::exception_ptr& error) {
    return RetryPolicy::isCancellation(error);
}

// Guards the override that setMoveForTesting writes and move reads.
std::mutex moveMutex;
Downloads::Move& moveOverride() {
    static Downloads::Move instance;
    return instance;
}

}  // namespace

// ----- the pieces -----

bool Downloads::isSingleEncoderPath(const std::string& path) {
    // Compares whole path components, so "latin/2240ms/encoder.mlmodelc/x" matches at its third
    // component while "encoder.mlmodelc.bak" does not. The bound is <= because a trailing slash
    // leaves start equal to the size, which is still a valid position for compare and yields an
    // empty last component.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (path.compare(start, end - start, kEncoder) == 0 && end - start == kEncoder.size()) return true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return false;
}

std::function<bool(const std::string&)> Downloads::variantSkipRule(bool includeEncoder, int chunkMs) {
    // True means the file is skipped. Both values are captured by copy, so the rule can outlive
    // this call. Packages are dropped first, whatever the arguments. The single encoder is then
    // kept only when an encoder is wanted and the chunk size has no encoder_v2; downloadVariant
    // fetches encoder_v2 in its own step.
    return [includeEncoder, chunkMs](const std::string& path) {
        if (path.find(".mlpackage") != std::string::npos) return true;
        if (includeEncoder && !hasEncoderV2(chunkMs)) return false;
        return isSingleEncoderPath(path);
    };
}

bool Downloads::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
    // With a blankIdx of 100, a "<blank>" under key "5" gives true and one under "100" alone gives
    // false. Anything that cannot be read or parsed also gives false, so only a positively
    // recognised defect makes downloadVariant replace a cached tokenizer.
    try {
        const std::int64_t blankIdx = NemotronMultilingualStreamingConfig(metadataPath).blankIdx;
        const auto json =
            platform::foundation::parseBoundedJson(platform::foundation::readFile(tokenizerPath));
        if (!json.is_object()) return false;
        // All values are checked before any is judged; otherwise the answer for a mixed file would
        // depend on whether the non-string value or the stray blank came first.
        for (const auto& [key, value] : json.items())
            if (!value.is_string()) return false;
        for (const auto& [key, value] : json.items()) {
            if (value.get_ref<const std::string&>() != "<blank>") continue;
            const auto id = Tokenizer::parseTokenId(key);
            // A key that does not parse as a token id is passed over rather than treated as a
            // defect.
            if (id && *id != blankIdx) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

void Downloads::setMoveForTesting(Move move) {
    std::lock_guard lock(moveMutex);
    moveOverride() = std::move(move);
}

void Downloads::move(const fs::path& from, const fs::path& to) {
    // The override is copied under the lock and called after its release, so it may itself call
    // move or setMoveForTesting without deadlocking on the non-recursive mutex. An empty override
    // selects fs::rename, which throws on failure; the rollbacks in the callers rely on that.
    Move override;
    {
        std::lock_guard lock(moveMutex);
        override = moveOverride();
    }
    if (override)
        override(from, to);
    else
        fs::rename(from, to);
}

void Downloads::downloadEncoderV2(int chunkMs, const fs::path& into,
                                  const DownloadProgressHandler& progressHandler,
                                  const std::optional<platform::net::URLSessionConfiguration>& configuration,
                                  std::stop_token stop) {
    // The new bundle is fetched into a staging folder inside the target's own folder, checked
    // there, and only then swapped in by renames. A failed download or an incomplete bundle
    // therefore leaves the encoder_v2 in place untouched.
    const std::string subfolder = "encoder-v2/" + chunkFolder(chunkMs);
    ModelHub::downloadSubdirectory(kRepo, subfolder, into, DownloadConfig(), progressHandler, {},
                                   configuration, std::move(stop));
    const fs::path staging = into / "encoder-v2";
    // Once the download has returned, every exit from here, by return or by throw, removes the
    // staging tree. The error_code overload keeps a failed removal from throwing out of the
    // destructor, which would end the program.
    struct RemoveStaging {
        fs::path folder;
        ~RemoveStaging() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removeStaging{staging};

    const fs::path downloaded = into / subfolder;
    // A folder without a complete bundle never replaces the one in place.
    if (!isComplete(downloaded, kEncoderV2))
        throw DownloadError::modelMissing(kRepo.folderName() + "/" + subfolder, {kEncoderV2});
    const fs::path target = into / kEncoderV2;
    // concat extends the file name itself, giving "encoder_v2.mlmodelc.old" beside the target,
    // where operator/ would have made a path inside it.
    const fs::path previous = fs::path(target).concat(".old");
    std::error_code ignored;
    // A set-aside bundle left by an earlier run has to go first, because a directory cannot be
    // renamed onto a non-empty one.
    fs::remove_all(previous, ignored);
    // Mere existence is asked, not completeness: even a broken bundle occupies the name and must
    // be moved away before the new one can take it.
    const bool hadTarget = NemotronMultilingualModelFiles::entryExists(target);
    if (hadTarget) move(target, previous);
    try {
        move(downloaded / kEncoderV2, target);
    } catch (...) {
        if (hadTarget) {
            try {
                move(previous, target);
            } catch (const std::exception&) {
                // The old bundle stays under its set-aside name; the next call fetches encoder_v2 again.
            }
        }
        // The inner handler has finished by now, so this rethrows the error of the failed move,
        // not one from the rollback.
        throw;
    }
    // Reached only after the new bundle is in place, so a failed cleanup is ignored; the next call
    // clears the leftover before its own swap.
    fs::remove_all(previous, ignored);
}

// ----- the public calls -----

std::string Manager::languageDirectory(std::string_view languageCode) {
    const std::string lowered = platform::foundation::unicode::lowercased(languageCode);
    // rfind at position 0 is a starts-with test on the lowered code, so "pt-BR" and "PT" both give
    // "latin", while "ja" or an empty code gives "multilingual". Languages of one family thus
    // share a folder on disk.
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lowered.rfind(prefix, 0) == 0) return "latin";
    return "multilingual";
}

// Works in two stages: first the variant's files, downloaded or repaired if needed, then
// encoder_v2 for the chunk sizes that have it. Each stage is skipped when its files are found, so
// a repeated call on a full cache downloads nothing.
fs::path Manager::downloadVariant(const std::string& languageCode, int chunkMs,
                                  const std::optional<fs::path>& to, bool includeEncoder,
                                  const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const AppLogger& logger = typeLogger();
    const std::string family = languageDirectory(languageCode);
    const std::string variant = family + "/" + chunkFolder(chunkMs);
    const fs::path root = modelRoot(to);
    const fs::path folder = root / family / chunkFolder(chunkMs);
    const fs::path metadata = folder / "metadata.json";

    // At most one of these becomes true, and neither does without includeEncoder. They stay
    // separate because a missing encoder_v2 needs only the second stage, while a missing single
    // encoder comes with the variant download.
    bool encoderV2Needed = false;
    bool encoderMissing = false;
    if (includeEncoder) {
        if (hasEncoderV2(chunkMs))
            encoderV2Needed = !isComplete(folder, kEncoderV2);
        else
            encoderMissing = !isComplete(folder, kEncoder);
    }
    // metadata.json stands for the variant as a whole; apart from the encoder, gaps in the other
    // models are not looked for here.
    const bool present = NemotronMultilingualModelFiles::entryExists(metadata);
    const auto skip = Downloads::variantSkipRule(includeEncoder, chunkMs);

    bool variantDownloaded = false;
    if (!present || encoderMissing) {
        logger.info("Downloading multilingual variant " + variant +
                    (includeEncoder ? " (.mlmodelc only)..." : " (.mlmodelc only, no encoder)..."));
        // When both stages will run, this one reports as part 0 of 2 and encoder_v2 as part 1. An
        // empty handler is passed on unwrapped, so it still tests as empty.
        const DownloadProgressHandler handler = encoderV2Needed && progressHandler
                                                    ? CtcModels::scaledProgressHandler(progressHandler, 0, 2)
                                                    : progressHandler;
        // The stop token is copied, not moved, since the encoder_v2 stage uses it again.
        ModelHub::downloadSubdirectory(kRepo, variant, root, DownloadConfig(), handler, skip, std::nullopt,
                                       stop);
        variantDownloaded = true;
    } else {
        const fs::path tokenizer = folder / "tokenizer.json";
        if (!Downloads::tokenizerHasCorruptBlankEntry(tokenizer, metadata)) {
            logger.info("Using cached multilingual variant at " + folder.string());
        } else {
            logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                           " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
            // The cached file is set aside instead of deleted so that it can return if the
            // download fails. This move stands outside the try block, so its own failure goes to
            // the caller.
            const fs::path backup = folder / "tokenizer.json.corrupt";
            std::error_code ignored;
            fs::remove_all(backup, ignored);
            Downloads::move(tokenizer, backup);
            try {
                ModelHub::downloadSubdirectory(kRepo, variant, root, DownloadConfig(), progressHandler, skip,
                                               std::nullopt, stop);
                fs::remove_all(backup, ignored);
                logger.info("Repaired tokenizer.json for " + variant);
            } catch (const std::exception& error) {
                // Captured before the nested try so that the cancellation test looks at the
                // download's error. The old tokenizer is put back in either case; then a
                // cancellation goes on to the caller, while any other failure only costs a
                // warning.
                const auto failure = std::current_exception();
                try {
                    Downloads::move(backup, tokenizer);
                } catch (const std::exception&) {
                    // The cached copy stays under its set-aside name.
                }
                if (isCancellation(failure)) throw;
                logger.warning(std::string("Could not re-download tokenizer.json (") + error.what() +
                               "); keeping the cached copy");
            }
        }
    }

    if (encoderV2Needed) {
        logger.info("Downloading encoder_v2.mlmodelc for " + std::to_string(chunkMs) + " ms...");
        const DownloadProgressHandler handler = variantDownloaded && progressHandler
                                                    ? CtcModels::scaledProgressHandler(progressHandler, 1, 2)
                                                    : progressHandler;
        try {
            Downloads::downloadEncoderV2(chunkMs, folder, handler, std::nullopt, stop);
        } catch (const std::exception& error) {
            const auto failure = std::current_exception();
            if (isCancellation(failure) || !isComplete(folder, kEncoder)) throw;
            logger.warning(std::string("Could not download encoder_v2.mlmodelc (") + error.what() +
                           "); keeping the cached encoder.mlmodelc");
        }
    }
    return folder;
}

fs::path Manager::downloadSplitEncoder(const std::optional<fs::path>& to,
                                       const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path root = modelRoot(to);
    const fs::path folder = root / NemotronSplitEncoder::subdirectory;
    // A cached set returns at once, without a call to the progress handler.
    if (NemotronSplitEncoder::isCached(folder)) return folder;
    ModelHub::downloadSubdirectory(
        kRepo, NemotronSplitEncoder::subdirectory, root, DownloadConfig(), progressHandler,
        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; }, std::nullopt,
        std::move(stop));
    return folder;
}

SharedNemotronMultilingualModels Manager::downloadAndPreloadShared(
    const std::string& languageCode, int chunkMs, const std::optional<fs::path>& to,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // The encoder is always included here. The stop token goes only to the download, so a stop
    // request does not reach preloadShared.
    const fs::path folder =
        downloadVariant(languageCode, chunkMs, to, true, progressHandler, std::move(stop));
    return preloadShared(folder, configuration);
}

}  // namespace aurelon
