#include "aurelon/tts/chatterbox/ChatterboxModels.h"

#include <array>
#include <exception>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/shared/download/RetryPolicy.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxTokenizer.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Names = ModelNames::Chatterbox;

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxModels");
    return instance;
}

// The most a single auxiliary answer may hold in memory: the tables at full width in single precision
// come to about 50 MB, the voice and the tokenizer to a few; a larger body is refused, not held.
std::size_t byteLimit(const std::string& name) {
    return name == Names::tablesFile ? std::size_t{1} << 30 : std::size_t{256} << 20;
}

bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

struct Aux {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    ChatterboxTables tables;
    ChatterboxTables::Voice voice;
};

Aux loadAux(const fs::path& repoDir, const ChatterboxDimensions& dimensions) {
    Aux aux;
    aux.tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / Names::tokenizerFile);
    aux.tables = ChatterboxTables::load(repoDir / Names::tablesFile);
    aux.voice = ChatterboxTables::loadVoice(repoDir / Names::defaultVoiceFile);
    ChatterboxTables::validate(aux.tables, aux.voice, dimensions);
    aux.tokenizer->validate(aux.tables.textEmb.rows);
    return aux;
}

std::shared_ptr<platform::coreml::MLModel> loadModel(const fs::path& bundle) {
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = platform::coreml::MLComputeUnits::cpuAndGPU;
    return platform::coreml::MLModel::load(bundle, configuration);
}

}  // namespace

fs::path ChatterboxModels::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!present(root)) fs::create_directories(root);
    return root;
}

void ChatterboxModels::ensureAuxAssets(const fs::path& repoDir, std::stop_token stop) {
    const Repo repo(Repo::chatterbox);
    for (const std::string& name : Names::auxFiles()) {
        const fs::path destination = repoDir / name;
        if (present(destination)) continue;
        fs::create_directories(destination.parent_path());
        const std::string address = ModelRegistry::baseURL() + "/" +
                                    ModelRegistry::mapRepoPath(repo.remotePath()) + "/resolve/main/" + name;
        const platform::net::URL url = ModelRegistry::parseOrThrow(address);
        const std::string label = "chatterbox " + name;
        logger().debug("Fetching " + label + " from " + url.absoluteString());
        const platform::net::URLRequest request(url, DownloadConfig().timeout);
        const auto [body, response] = HFClient::session().data(request, stop, byteLimit(name));
        if (response.statusCode < 200 || response.statusCode > 299)
            throw AssetDownloader::Error::invalidResponse(label, response.statusCode);
        platform::foundation::writeFileAtomically(destination, body);
    }
}

std::shared_ptr<const ChatterboxModels> ChatterboxModels::load(const std::optional<fs::path>& directory,
                                                               const DownloadProgressHandler& progressHandler,
                                                               std::stop_token stop,
                                                               const ChatterboxDimensions& dimensions) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::chatterbox).folderName();

    const std::array<std::string, 4> bundles{Names::prefillFile, Names::decodeFile, Names::flowFile,
                                             Names::vocoderFile};
    bool complete = true;
    for (const auto& name : bundles) complete = complete && present(repoDir / name);
    for (const auto& name : Names::auxFiles()) complete = complete && present(repoDir / name);

    if (complete) {
        logger().info("Chatterbox assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace…");
        ModelHub::download(Repo::chatterbox, root, std::nullopt, {}, DownloadConfig(), progressHandler,
                           std::nullopt, stop);
        ensureAuxAssets(repoDir, stop);
    }

    auto models = std::make_shared<ChatterboxModels>();
    models->prefill = loadModel(repoDir / Names::prefillFile);
    models->decode = loadModel(repoDir / Names::decodeFile);
    models->flow = loadModel(repoDir / Names::flowFile);
    models->vocoder = loadModel(repoDir / Names::vocoderFile);
    models->repoDir = repoDir;
    models->dimensions = dimensions;

    Aux aux;
    try {
        aux = loadAux(repoDir, dimensions);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (ModelHub::offlineMode()) {
            logger().warning("Offline mode: aux assets failed to load and re-fetch blocked. " +
                             errorDescription(error));
            throw;
        }
        if (RetryPolicy::isCancellation(error)) throw;
        // A load stopped while it failed keeps the files: only a failure of their content is mended.
        if (stop.stop_requested()) throw platform::dispatch::CancellationError();
        logger().warning("Aux assets failed to load (" + errorDescription(error) + "); re-fetching");
        for (const auto& name : Names::auxFiles()) {
            std::error_code ignored;
            fs::remove(repoDir / name, ignored);
        }
        ensureAuxAssets(repoDir, stop);
        aux = loadAux(repoDir, dimensions);
    }
    models->tokenizer = std::move(aux.tokenizer);
    models->tables = std::move(aux.tables);
    models->voice = std::move(aux.voice);
    return models;
}

}  // namespace aurelon
