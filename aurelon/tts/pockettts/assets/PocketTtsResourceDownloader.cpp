/*
 * Fills the local PocketTTS cache in two ways: bundle folders go through ModelHub's subdirectory
 * download, while lone files go through one checked GET, described by a SingleFile and carried out
 * by fetchSingleFile. The ensure functions work out their paths, look at the disk first and turn
 * to the network for what is missing or incomplete. Errors over the required models leave
 * ensureModels as exceptions, whereas its small backfills and the pack's own encoder log a failure
 * and let the caller go on. ensureVoice expects the language root that ensureModels returns, so it
 * comes after it.
 */
#include "aurelon/tts/pockettts/assets/PocketTtsResourceDownloader.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/foundation/FileIO.h"
#include "platform/net/URLError.h"

namespace aurelon::PocketTtsResourceDownloader {

namespace {

namespace fs = std::filesystem;
using Names = ModelNames::PocketTTS;

// A function-local static is built on first use, and once only even when several threads arrive
// together, so logging does not depend on the order of static initialisation.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// Floats times 4 bytes: an embedding of 1024 floats gives 4096. The value serves both as the
// transfer limit and as the exact length, so changing embeddingDim changes which files are
// accepted.
constexpr std::int64_t kBosBeforeVoiceBytes = std::int64_t{PocketTtsConstants::embeddingDim} * 4;
// 32768 floats, a 1024 x 32 matrix, make 131072 bytes. Both projection files are held to this
// size.
constexpr std::int64_t kProjectionBytes = std::int64_t{32768} * 4;
// The largest voice file a pack can hold: a snapshot of 24 layers filled to all 512 positions (keys
// and values of 1024 floats each), with a megabyte for its header.
constexpr std::int64_t kVoiceByteLimit = std::int64_t{24} * 512 * 2048 * 4 + (std::int64_t{1} << 20);

const char* precisionName(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

// The packs whose cloning never uses the speaker projection files, so they are never fetched for them.
bool fetchesProjection(PocketTtsLanguage language) {
    // The switch names the exceptions, so a language added to the enum later has the projection
    // files fetched unless it is listed here too.
    switch (language) {
        case PocketTtsLanguage::english2026Apr:
        case PocketTtsLanguage::german:
        case PocketTtsLanguage::italian:
        case PocketTtsLanguage::portuguese:
        case PocketTtsLanguage::spanish:
            return false;
        default:
            return true;
    }
}

// Meant for use inside a catch block, where std::current_exception() still refers to the error
// being handled; outside one it is null.
std::string currentErrorDescription() {
    return errorDescription(std::current_exception());
}

// The error_code overload reports file-system errors without throwing: a path that cannot be
// examined counts as absent, and the caller goes on as if it were missing.
bool existsQuietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// One file of the repository fetched with a plain GET. The body is checked before anything is
// written, and written atomically, so the target is either whole and sound or absent.
struct SingleFile {
    // Its presence alone, whatever its size or content, counts as already fetched.
    fs::path target;
    std::string repositoryPath;
    std::string description;
    bool createFolder = true;
    std::optional<std::string> announcement;  // info line before the request
    // Passed to the session as the largest body to accept. The 0 is no useful default, so every
    // caller here sets it.
    std::int64_t byteLimit = 0;
    // When set, the one length accepted: with 4096, a body of 4092 bytes passes byteLimit and is
    // refused by this.
    std::optional<std::int64_t> exactBytes;
    std::function<void(const std::string& body)> check;  // throws for a body to refuse
};

std::string lowerAscii(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
    // byte above 127 becomes where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The byte count written, or nothing when the target was already there.
std::optional<std::size_t> fetchSingleFile(const SingleFile& file, std::stop_token stop) {
    // Comes before the offline test, so a file already in the cache is served without a network,
    // and a second call sends no request.
    if (existsQuietly(file.target)) return std::nullopt;
    // Offline means no request at all, as for the model downloads.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetch(" + file.description + ")");
    // Comes after the offline test, so a refusal there leaves no empty folder behind.
    if (file.createFolder) fs::create_directories(file.target.parent_path());
    const platform::net::URL url =
        ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(), file.repositoryPath, "main");
    if (file.announcement) logger().info(*file.announcement);
    logger().debug("Fetching " + file.description + " from " + url.absoluteString());

    // The timeout is that of a default DownloadConfig, since no config reaches this function; one
    // given to ensureModels does not apply to its backfills.
    const platform::net::URLRequest request(url, DownloadConfig().timeout);
    // The lambda runs at once, so the answer can be const and the over-limit error can become an
    // invalidArtifact that names the file. With a limit of 4096, a body of 4100 bytes ends here,
    // before its status or content type is looked at.
    const auto answer = [&] {
        try {
            return HFClient::session().data(request, stop, static_cast<std::size_t>(file.byteLimit));
        } catch (const platform::net::URLError& error) {
            if (error.code() != platform::net::URLError::Code::dataLengthExceedsMaximum) throw;
            throw DownloadError::invalidArtifact(
                file.description,
                "server sent more than the " + std::to_string(file.byteLimit) + " bytes allowed");
        }
    }();
    const std::string& body = answer.first;
    const platform::net::HTTPURLResponse& response = answer.second;
    // The status is tested first, because the page sent along with a 404 would otherwise be
    // reported as a bad file instead of a failed request.
    if (response.statusCode < 200 || response.statusCode > 299)
        throw AssetDownloader::Error::invalidResponse(file.description, response.statusCode);
    // An error page can arrive with status 200. Lowering the case lets "Text/HTML; charset=utf-8"
    // match; a response without the header goes on to the look at the body itself.
    if (const auto type = response.value("Content-Type");
        type && lowerAscii(*type).find("text/html") != std::string::npos)
        throw DownloadError::invalidArtifact(file.description,
                                             "server returned Content-Type: " + lowerAscii(*type));
    if (body.empty()) throw DownloadError::invalidArtifact(file.description, "empty file");
    // Catches a page sent under some other content type. A body shorter than 512 bytes is examined
    // whole.
    if (HFClient::looksLikeHTML(std::string_view(body).substr(0, 512)))
        throw DownloadError::invalidArtifact(file.description, "response body begins with HTML markup");
    // When exactBytes equals byteLimit, only a body that is too short can fail here, since the
    // transfer has already refused a longer one.
    if (file.exactBytes && static_cast<std::int64_t>(body.size()) != *file.exactBytes)
        throw DownloadError::invalidArtifact(
            file.description,
            "expected " + std::to_string(*file.exactBytes) + " bytes, got " + std::to_string(body.size()));
    // The caller's own test runs last, on a body that has passed the general ones, and by throwing
    // it keeps the file from being written.
    if (file.check) file.check(body);
    platform::foundation::writeFileAtomically(file.target, body);
    return body.size();
}

// Precision alone picks the bundle to drop: int8 drops flowlm_step.mlmodelc, fp16 drops the v2
// bundle. The placement is not considered, and flowlm_step_ane.mlmodelc is left alone. Going back
// to the other precision on the same placement can therefore mean a new download.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    const std::string unused =
        keeping == PocketTtsPrecision::int8 ? "flowlm_step.mlmodelc" : Names::flowlmStepV2File;
    const fs::path path = languageRoot / unused;
    if (!existsQuietly(path)) return;
    std::error_code error;
    // A failed removal costs disk space only, so it ends in a warning and the pack is still
    // returned.
    fs::remove_all(path, error);
    if (error)
        logger().warning("Failed to remove unused PocketTTS variant " + unused + ": " + error.message());
    else
        logger().info("Removed unused PocketTTS variant on disk: " + unused);
}

// Throws on failure and leaves it to ensureModels to make a warning of it.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot, std::stop_token stop) {
    const std::string raw = rawValue(language);
    SingleFile file;
    file.target = languageRoot / Names::constantsBinDir / "bos_before_voice.bin";
    file.repositoryPath = repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin";
    file.description = "bos_before_voice.bin (" + raw + ")";
    file.announcement = "Backfilling bos_before_voice.bin for cached " + raw + " pack...";
    file.byteLimit = kBosBeforeVoiceBytes;
    file.exactBytes = kBosBeforeVoiceBytes;
    if (const auto written = fetchSingleFile(file, stop))
        logger().info("Wrote bos_before_voice.bin (" + std::to_string(*written) + " bytes)");
}

// Handles its own failure, unlike ensureBosBeforeVoice, and at debug level: a pack whose hub
// folder lacks the file asks again at each cache hit and would otherwise warn each time.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot, std::stop_token stop) {
    const std::string raw = rawValue(language);
    try {
        SingleFile file;
        file.target = languageRoot / Names::constantsBinDir / Names::speakerProjWeightFile;
        file.repositoryPath =
            repoSubdirectory(language) + "/" + Names::constantsBinDir + "/" + Names::speakerProjWeightFile;
        file.description = Names::speakerProjWeightFile + " (" + raw + ")";
        file.byteLimit = kProjectionBytes;
        file.exactBytes = kProjectionBytes;
        if (const auto written = fetchSingleFile(file, stop))
            logger().info("Backfilled speaker_proj_weight.bin for " + raw + " (" + std::to_string(*written) +
                          " bytes)");
    } catch (...) {
        logger().debug("No speaker_proj_weight.bin for " + raw + " (" + currentErrorDescription() +
                       "); voice cloning there is unaffected or unsupported.");
    }
}

// The file lies at the top of the repository folder, not in a pack, so once one language has
// fetched it the others find it there.
void ensureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
    SingleFile file;
    file.target = repoDir / Names::encoderRecoverPinvFile;
    file.repositoryPath = Names::encoderRecoverPinvFile;
    file.description = Names::encoderRecoverPinvFile;
    file.announcement = "Fetching encoder_recover_pinv.bin (voice-clone reprojection)...";
    file.byteLimit = kProjectionBytes;
    file.exactBytes = kProjectionBytes;
    if (const auto written = fetchSingleFile(file, stop))
        logger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(*written) + " bytes)");
}

// Turns a failure into a warning, so that neither path of ensureModels loses an otherwise usable
// pack over this file.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir, std::stop_token stop) {
    try {
        ensureEncoderRecoverPinv(repoDir, stop);
    } catch (...) {
        logger().warning(
            "Failed to fetch encoder_recover_pinv.bin: " + currentErrorDescription() +
            ". Non-English live voice cloning will not re-project correctly until it is available; "
            "other paths are unaffected.");
    }
}

bool isComplete(const fs::path& folder, const std::string& relativePath) {
    return ModelCache::incompleteFiles(folder, {relativePath}).empty();
}

}  // namespace

fs::path defaultBaseDirectory() {
    return TtsCacheDirectory::ensure();
}

fs::path repositoryDirectory(const std::optional<fs::path>& directory) {
    // The default is evaluated only when no directory is given, so a caller with its own folder
    // does not cause the speech cache to be created.
    const fs::path base = directory ? *directory : defaultBaseDirectory();
    return base / std::string(PocketTtsConstants::defaultModelsSubdirectory) /
           Repo(Repo::pocketTts).folderName();
}

fs::path languageRoot(PocketTtsLanguage language, const std::optional<fs::path>& directory) {
    return repositoryDirectory(directory) / repoSubdirectory(language);
}

// A complete pack is tidied and topped up with single files; any other is downloaded as a folder.
// Only the first path fetches bos_before_voice.bin and speaker_proj_weight.bin one by one, because
// the folder download takes in constants_bin anyway.
fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      const DownloadProgressHandler& progressHandler, const DownloadConfig& config,
                      std::stop_token stop) {
    const fs::path repoDir = repositoryDirectory(directory);
    const std::string subdirectory = repoSubdirectory(language);
    const fs::path root = repoDir / subdirectory;
    const std::string raw = rawValue(language);
    // Drives both the completeness test and the download filter. The two have to share one set, or
    // a pack could be downloaded in full and still be judged incomplete.
    const std::set<std::string> required = Names::requiredModels(precision, placement);

    // Complete, not merely present: a bundle cut short by an interrupted download still holds its
    // partial file and is fetched again (resumed) instead of being found in the cache for ever.
    if (ModelCache::incompleteFiles(root, required).empty()) {
        logger().info("PocketTTS " + raw + " (" + precisionName(precision) + ") models found in cache");
        removeUnusedFlowlmVariant(root, precision);
        try {
            ensureBosBeforeVoice(language, root, stop);
        } catch (...) {
            logger().warning(
                "Failed to backfill bos_before_voice.bin for " + raw + ": " + currentErrorDescription() +
                ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                "voices are unaffected.");
        }
        if (fetchesProjection(language)) {
            ensureSpeakerProjWeight(language, root, stop);
            tryEnsureEncoderRecoverPinv(repoDir, stop);
        }
        return root;
    }

    logger().info("Downloading PocketTTS " + raw + " (" + precisionName(precision) +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    ModelHub::downloadSubdirectory(
        Repo::pocketTts, subdirectory, repoDir, config, progressHandler,
        [&required](const std::string& path) { return shouldSkipAsset(path, required); }, std::nullopt, stop);
    removeUnusedFlowlmVariant(root, precision);
    // The download can succeed without bringing the stateful model, so its absence is turned into
    // an error that says where to install it. Until then the next call finds the pack incomplete
    // and downloads again.
    if (placement == PocketTtsModelPlacement::aneState && !existsQuietly(root / Names::pocketStateFile))
        throw PocketTTSError::modelNotFound(
            Names::pocketStateFile +
            " is required for the `.aneState` placement but is not published upstream. Install the "
            "multifunction state model pocket_flowlm_mf_state.mlmodelc (named pocket_state.mlmodelc) at " +
            root.string() + ".");
    // The file lies above the pack's folder, out of reach of the download just made, so it needs
    // its own fetch on this path too.
    if (fetchesProjection(language)) tryEnsureEncoderRecoverPinv(repoDir, stop);
    return root;
}

fs::path ensureMimiEncoder(const std::optional<fs::path>& directory, const DownloadConfig& config,
                           std::stop_token stop) {
    const fs::path repoDir = repositoryDirectory(directory);
    const fs::path encoder = repoDir / Names::mimiEncoderFile;
    // Complete, not merely present: a bundle an interrupted transfer left with a partial file is
    // fetched again (resumed), as the pack's own encoder is.
    if (isComplete(repoDir, Names::mimiEncoderFile)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repoDir);
    logger().info("Downloading Mimi encoder for voice cloning...");
    // The subdirectory here is the bundle itself and no filter is given, so nothing in it is left
    // out.
    ModelHub::downloadSubdirectory(Repo::pocketTts, Names::mimiEncoderFile, repoDir, config, {}, {},
                                   std::nullopt, stop);
    if (existsQuietly(encoder)) return encoder;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

std::optional<fs::path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                              const std::optional<fs::path>& directory,
                                              const DownloadConfig& config, std::stop_token stop) {
    const std::string raw = rawValue(language);
    try {
        const fs::path repoDir = repositoryDirectory(directory);
        const std::string relative = repoSubdirectory(language) + "/" + Names::mimiEncoderV3File;
        const fs::path encoder = repoDir / relative;
        if (isComplete(repoDir, relative)) return encoder;

        fs::create_directories(repoDir);
        logger().info("Downloading per-language Mimi encoder for " + raw + " voice cloning...");
        const auto download = [&] {
            ModelHub::downloadSubdirectory(Repo::pocketTts, relative, repoDir, config, {}, {}, std::nullopt,
                                           stop);
        };
        // Builds on what an earlier transfer left: a weight file with 1000 bytes on disk is asked
        // for from byte 1000 on.
        download();
        if (isComplete(repoDir, relative)) return encoder;

        logger().warning("Per-language Mimi encoder bundle for " + raw +
                         " is corrupt after resume; clearing and re-downloading once...");
        std::error_code ignored;
        // Without the clearing, the second download would build on the same leftovers. A removal
        // error is ignored because the completeness test below has the last word.
        fs::remove_all(encoder, ignored);
        download();
        if (isComplete(repoDir, relative)) return encoder;
        logger().warning("Per-language Mimi encoder unavailable or incomplete for " + raw +
                         "; falling back to the shared encoder + reprojection.");
        return std::nullopt;
    } catch (...) {
        // A cancellation has to leave as an exception: returning nullopt would send the caller on
        // to the shared encoder after it had asked to stop.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger().warning("Failed to fetch per-language Mimi encoder for " + raw + ": " +
                         currentErrorDescription() + ". Falling back to the shared encoder + reprojection.");
        return std::nullopt;
    }
}

// `language` selects the folder on the hub and `languageRoot` the one on disk, so both must belong
// to the same pack, or one pack's voice is stored under another.
PocketTtsVoiceData ensureVoice(std::string_view name, PocketTtsLanguage language,
                               const fs::path& languageRoot, std::stop_token stop) {
    const std::string safe = PocketTtsConstantsLoader::safeVoiceName(name);
    // Without this test a name such as "--" would be reduced to the bare file name ".safetensors".
    if (safe.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(name));
    const std::string raw = rawValue(language);
    const std::string fileName = safe + ".safetensors";

    SingleFile file;
    file.target = languageRoot / Names::constantsBinDir / fileName;
    file.repositoryPath = repoSubdirectory(language) + "/constants_bin/" + fileName;
    file.description = safe + " voice prompt (" + raw + ")";
    // The pack brings its constants folder; a voice never creates one.
    file.createFolder = false;
    file.announcement =
        "Downloading voice '" + safe + "' for " + raw + " from HuggingFace (" + fileName + ")...";
    file.byteLimit = kVoiceByteLimit;
    // Captures `file` and `safe` by reference, which holds because fetchSingleFile calls it while
    // both are in scope; a SingleFile that outlived this function would need copies.
    file.check = [&](const std::string& body) {
        PocketTtsVoiceCacheSnapshot snapshot;
        try {
            snapshot = PocketTtsConstantsLoader::parseVoiceSnapshot(body, safe);
        } catch (const PocketTtsConstantsLoader::LoadError& error) {
            throw DownloadError::invalidArtifact(file.description, error.what());
        }
        // Every synthesis refuses a voice whose cache holds NaN or an infinity, and a file once written
        // is never fetched again: such a body fails here so that the next call asks the hub anew.
        if (const auto layer = snapshot.firstNonFiniteLayer())
            throw DownloadError::invalidArtifact(
                file.description,
                "the cache of layer " + std::to_string(*layer) + " holds a non-finite value");
    };
    if (const auto written = fetchSingleFile(file, stop))
        logger().info("Downloaded voice '" + safe + "' (" + std::to_string(*written / 1024) + " KB)");
    return PocketTtsConstantsLoader::loadVoice(name, languageRoot);
}

bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required) {
    std::vector<std::string_view> components;
    // Splits at the slashes and drops empty pieces: "v2.1//german/" gives "v2.1" and "german".
    // After the last piece start becomes size + 1, which ends the loop, for an empty path as well.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view last = components.empty() ? std::string_view() : components.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // The first test catches the package folder itself, the second whatever lies inside it.
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    for (const std::string_view component : components) {
        if (!component.ends_with(".mlmodelc")) continue;
        // The outermost compiled bundle decides for its whole content:
        // "flowlm_step.mlmodelc/weights/weight.bin" is skipped when flowlm_step.mlmodelc is not
        // required. A required bundle ends the loop but still has to pass the rule below.
        if (!required.count(std::string(component))) return true;
        break;
    }
    // Compared as whole components, so "constants/bos_emb.npy" is skipped while
    // "constants_bin/alba.safetensors" is kept.
    for (const std::string_view component : components)
        if (component == "constants") return true;
    return false;
}

}  // namespace aurelon::PocketTtsResourceDownloader
