/*
 * Decides whether the model set on disk is usable, fills the gaps over the network, and then loads
 * it. load() checks each path from requiredPaths() inside the repository folder; one miss sends it
 * through the hub download and then through a per-speaker fetch. Loading comes last and reads the
 * same folder, so it depends on those steps having finished or thrown. The folder is the only
 * state handed from one step to the next, and files already written stay there after a failure.
 */
#include "aurelon/tts/neutts/NeuTtsModels.h"

#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/FileIO.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"

namespace aurelon {

namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

// A speaker reference is a transcript and a few hundred codes; a body far past that is not one.
constexpr std::size_t kMaxSpeakerFileBytes = 16u << 20;

const AppLogger& logger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

fs::path defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

// With the error_code overload, a path that cannot be examined counts as absent instead of
// throwing, so it leads to a download.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A model bundle whose download was cut short still holds a "<file>.partial": taken as present, it
// would be refused by its load on every start, while the download resumes it.
bool cached(const fs::path& path) {
    return present(path) && !ModelCache::holdsPartialDownload(path);
}

std::string samplePath(const std::string& speaker) {
    return "samples/" + speaker + ".json";
}

// Walks the speaker table in order and stops at the first failure. With ann, bob, cid, dot and an
// error on cid, ann and bob stay on disk and dot is not tried; the next load resumes at cid.
void ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    for (const std::string& speaker : NeuTtsConstants::speakers()) {
        const std::string path = samplePath(speaker);
        if (present(repoDir / path)) continue;
        const std::string address = ModelRegistry::baseURL() + "/" +
                                    ModelRegistry::mapRepoPath(Repo(Repo::neuTts).remotePath()) +
                                    "/resolve/main/" + path;
        const auto url = platform::net::URL::parse(address);
        if (!url) throw ModelRegistry::Error::invalidURL(address);
        const std::string description = "neutts " + path;
        logger().debug("Fetching " + description + " from " + url->absoluteString());
        const platform::net::URLRequest request(*url, DownloadConfig().timeout);
        // The last argument is the body limit, 16 << 20 = 16,777,216 bytes.
        const auto [body, response] = HFClient::session().data(request, {}, kMaxSpeakerFileBytes);
        // The status must be checked before the write: an error page stored under the speaker's
        // name would count as present on later loads.
        if (response.statusCode < 200 || response.statusCode > 299)
            throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
        // present() looks only at the name, so the file must appear under it whole or not at all;
        // hence the atomic write.
        platform::foundation::writeFileAtomically(repoDir / path, body);
    }
}

std::shared_ptr<platform::coreml::MLModel> loadModel(const fs::path& bundle, MLComputeUnits units) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return platform::coreml::MLModel::load(bundle, configuration);
}

}  // namespace

// With four speakers this gives 3 bundles + 1 tokenizer + 4 samples = 8 paths. The count follows
// the speaker table at the time of the call.
std::vector<std::string> NeuTtsModels::requiredPaths() {
    std::vector<std::string> paths;
    for (const auto& name : ModelNames::NeuTts::requiredModels()) paths.push_back(name);
    paths.push_back(ModelNames::NeuTts::tokenizerFile);
    for (const std::string& speaker : NeuTtsConstants::speakers()) paths.push_back(samplePath(speaker));
    return paths;
}

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::neuTts).folderName();
    bool complete = true;
    // Once one path is missing, the && skips the disk checks for the remaining ones.
    for (const auto& path : requiredPaths()) complete = complete && cached(repoDir / path);
    if (complete) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        // The hub takes the root, not repoDir, because the repository folder is made inside it.
        // The speaker fetch must follow, since it fills only what this download left absent.
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig(), progressHandler);
        ensureSpeakerReferences(repoDir);
    }

    // Filled in a local, so an exception from any load below leaves the caller with no half-made
    // set.
    NeuTtsModels models;
    models.prefill = loadModel(repoDir / ModelNames::NeuTts::prefillFile, MLComputeUnits::all);
    models.decode = loadModel(repoDir / ModelNames::NeuTts::decodeFile, MLComputeUnits::cpuAndGPU);
    models.codec = loadModel(repoDir / ModelNames::NeuTts::codecFile, MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer =
        std::make_shared<const NeuTtsBpeTokenizer>(repoDir / ModelNames::NeuTts::tokenizerFile);
    models.repoDir = repoDir;
    return models;
}

}  // namespace aurelon
