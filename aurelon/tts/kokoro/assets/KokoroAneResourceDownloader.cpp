#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"

#include <span>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneModelCacheMigrationCoordinator.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneVoicePack.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3PinnedAssets.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;

constexpr std::uintmax_t kVoiceFileBytes =
    std::uintmax_t{KokoroAneConstants::voicePackRows} * KokoroAneConstants::voicePackCols * sizeof(float);

// The voice id reduced to letters, numbers and "_", so it can only name a file in its folder. A
// character counts by its first scalar, as a reader sees it; of a character that counts, only the
// letters, marks and numbers are kept (a prepended letter can join a "/" into one character).
std::string cleanVoiceId(const std::string& voice) {
    std::string cleaned;
    for (const std::string& character : unicode::graphemes(voice)) {
        if (character == "_") {
            cleaned += character;
            continue;
        }
        std::size_t index = 0;
        const char32_t first = unicode::nextCodePoint(character, index);
        if (!unicode::isLetter(first) && !unicode::isNumeric(first)) continue;
        for (const char32_t scalar : unicode::toCodePoints(character))
            if (unicode::isAlphanumeric(scalar)) unicode::appendUtf8(cleaned, scalar);
    }
    return cleaned;
}

bool isOfflineError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& download) {
        return download.kind() == DownloadError::Kind::networkDisabled;
    } catch (...) {
        return false;
    }
}

// The body of a fetch, or nothing when it failed for any reason but offline mode (whose error is the
// truthful answer for a voice that is not cached) or the caller's stop (taken for a missing voice, it
// would send the call on to the JSON form and end it as voiceNotFound).
std::optional<std::string> fetchOrNothing(const std::string& path, const std::string& description,
                                          const std::stop_token& stop) {
    try {
        return AssetDownloader::fetchData(KokoroAneResourceDownloader::hubFileURL(path), description,
                                          HFClient::session(), KokoroAneResourceDownloader::logger(), stop);
    } catch (const platform::dispatch::CancellationError&) {
        throw;
    } catch (...) {
        platform::dispatch::checkCancellation(stop);
        if (isOfflineError(std::current_exception())) throw;
        return std::nullopt;
    }
}

// A voice file the voice pack loader takes: the whole size, every style finite and within the
// half-precision range (the version-3 voices are the same table).
bool usableVoice(std::span<const std::uint8_t> bytes) {
    return KokoroAneV3PinnedAssets::isValidVoiceTable(bytes);
}
bool usableVoice(std::string_view bytes) {
    return usableVoice({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

fs::path KokoroAneResourceDownloader::modelsRoot(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure() / modelsSubdirectory;
}

platform::net::URL KokoroAneResourceDownloader::hubFileURL(const std::string& path) {
    const Repo repo = Repo::kokoroAne;
    return ModelRegistry::resolveModel(repo.remotePath(), platform::net::URL::percentEncodePath(path),
                                       ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

const AppLogger& KokoroAneResourceDownloader::logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

fs::path KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant variant,
                                                          const std::optional<fs::path>& directory) {
    return modelsRoot(directory) / variant.repo().folderName();
}

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant,
                                                   const std::optional<fs::path>& directory,
                                                   const std::set<std::string>& additionalModelNames,
                                                   const DownloadProgressHandler& progressHandler,
                                                   platform::dispatch::Clock* clock, std::stop_token stop) {
    const fs::path root = modelsRoot(directory);
    const fs::path repoDirectory = repositoryDirectory(variant, root);
    const Repo repo = variant.repo();
    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, std::nullopt);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());

    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repo, root, repoDirectory,
                                                                     progressHandler, clock, stop);

    // A bundle or file the hub download left half written counts as missing, not only an absent one.
    const std::string name(variant.rawValue());
    if (ModelCache::incompleteFiles(repoDirectory, required).empty()) {
        logger().info("Kokoro models (" + name + ") found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger().info("Downloading Kokoro models (" + name + ") from HuggingFace...");
    DownloadConfig config(1800, 1'048'576, 120, 4);
    config.clock = clock;
    ModelHub::download(repo, root, std::nullopt, additionalModelNames, config, progressHandler, std::nullopt,
                       stop);
    return repoDirectory;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& voice, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant, std::stop_token stop) {
    const std::string cleaned = cleanVoiceId(voice);
    if (cleaned.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const std::string relative = (variant.useVoicesSubdir() ? "voices/" : "") + cleaned + ".bin";
    const fs::path destination = repoDirectory / relative;

    // Any other size, or a style that is not finite or beyond the half-precision range, is a voice every
    // load refuses: fetched again rather than returned.
    if (fs::is_regular_file(fs::status(destination))) {
        const std::uintmax_t size = fs::file_size(destination);
        if (size != kVoiceFileBytes)
            logger().warning("Voice pack " + destination.string() + " holds " + std::to_string(size) +
                             " bytes instead of " + std::to_string(kVoiceFileBytes) + "; fetching it again");
        else if (usableVoice(platform::foundation::readFileBytes(destination)))
            return destination;
        else
            logger().warning("Voice pack " + destination.string() +
                             " holds a style value the models cannot take; fetching it again");
    }
    if (!fs::exists(destination.parent_path())) fs::create_directories(destination.parent_path());
    // With the folder in place, a name the file system cannot hold (too long) fails here, with the
    // file system's error, before the hub is asked for a voice that could never be stored.
    (void)fs::status(destination);

    const std::string variantName(variant.rawValue());
    logger().info("Downloading voice pack '" + cleaned + "' (" + variantName + ") from HuggingFace...");
    const std::string remote = *variant.repo().subPath() + "/" + relative;
    if (const auto body = fetchOrNothing(remote, cleaned + " voice pack", stop); body && usableVoice(*body)) {
        platform::foundation::writeFileAtomically(destination, *body);
        logger().info("Downloaded voice pack '" + cleaned + "' (" + std::to_string(body->size() / 1024) +
                      " KB)");
        return destination;
    }
    const auto notFound = [&] {
        return KokoroAneError::voiceNotFound(voice, variant, variant.knownVoices());
    };
    if (variant.useVoicesSubdir()) throw notFound();

    // The hub keeps the JSON form of the voices at its top level only.
    const std::string jsonPath = "voices/" + cleaned + ".json";
    const auto json = fetchOrNothing(jsonPath, cleaned + " voice pack (json)", stop);
    if (!json) throw notFound();
    std::string binary;
    try {
        binary = KokoroAneVoicePack::loadFromJSON(*json).binaryData();
    } catch (...) {
        throw notFound();
    }
    platform::foundation::writeFileAtomically(destination, binary);
    logger().info("Converted voice pack '" + cleaned + "' from " + jsonPath + " (" +
                  std::to_string(json->size() / 1024) + " KB \u2192 " + std::to_string(binary.size() / 1024) +
                  " KB)");
    return destination;
}

}  // namespace aurelon
