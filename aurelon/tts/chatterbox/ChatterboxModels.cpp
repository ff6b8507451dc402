/*
 * Turns a cache directory into a ready model set. load() picks the directory, downloads when a
 * file is missing, opens the four Core ML models, and then reads the tokenizer, the embedding
 * tables and the default voice, which are checked against the requested dimensions and each other.
 * The set is handed out only after that last step. The two memory methods pass the same four
 * models on to the stages code.
 */
#include "aurelon/tts/chatterbox/ChatterboxModels.h"

#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxRepository.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxStages.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxTokenizer.h"
#include "aurelon/tts/shared/TtsCacheDirectory.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Names = ModelNames::Chatterbox;

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxModels");
    return instance;
}

// Collects the small assets apart from the model set, so they are moved in together once all have
// loaded and passed their checks.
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
    // The checks come last because they compare parts: the tables and the voice with the
    // dimensions, the tokenizer with the row count of the text embedding.
    ChatterboxTables::validate(aux.tables, aux.voice, dimensions);
    aux.tokenizer->validate(aux.tables.textEmb.rows);
    return aux;
}

}  // namespace

fs::path ChatterboxModels::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    // This exists() overload reports a failure through error instead of throwing. It then returns
    // false, and create_directories() is tried, which throws if it fails.
    std::error_code error;
    if (!fs::exists(root, error)) fs::create_directories(root);
    return root;
}

std::size_t ChatterboxModels::releaseIdleMemory() const {
    return ChatterboxStages::releaseIdleMemory({prefill.get(), decode.get(), flow.get(), vocoder.get()});
}

std::size_t ChatterboxModels::idleResidentBytes() const {
    return ChatterboxStages::idleResidentBytes({prefill.get(), decode.get(), flow.get(), vocoder.get()});
}

void ChatterboxModels::ensureAuxAssets(const fs::path& repoDir, std::stop_token stop) {
    chatterbox::fetchAuxFiles(Repo::chatterbox, Names::auxFiles(), "chatterbox ", Names::tablesFile, repoDir,
                              logger(), stop);
}

std::shared_ptr<const ChatterboxModels> ChatterboxModels::load(const std::optional<fs::path>& directory,
                                                               const DownloadProgressHandler& progressHandler,
                                                               std::stop_token stop,
                                                               const ChatterboxDimensions& dimensions) {
    // The default root is created on demand; a directory passed in is used as it is.
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::chatterbox).folderName();

    std::vector<std::string> names{Names::prefillFile, Names::decodeFile, Names::flowFile,
                                   Names::vocoderFile};
    // One missing file, be it a model or a small asset, is enough to take the download branch.
    names.insert(names.end(), Names::auxFiles().begin(), Names::auxFiles().end());
    if (chatterbox::allPresent(repoDir, names)) {
        logger().info("Chatterbox assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace…");
        ModelHub::download(Repo::chatterbox, root, std::nullopt, {}, DownloadConfig(), progressHandler,
                           std::nullopt, stop);
        ensureAuxAssets(repoDir, stop);
    }

    // Filled through a non-const pointer and returned as a pointer to const, so callers that share
    // the set cannot assign to its members.
    auto models = std::make_shared<ChatterboxModels>();
    models->prefill = chatterbox::loadModel(repoDir / Names::prefillFile);
    models->decode = chatterbox::loadModel(repoDir / Names::decodeFile);
    models->flow = chatterbox::loadModel(repoDir / Names::flowFile);
    models->vocoder = chatterbox::loadModel(repoDir / Names::vocoderFile);
    models->repoDir = repoDir;
    models->dimensions = dimensions;

    Aux aux;
    // The second lambda replaces aux as a whole and only after its checks, so a try that throws
    // leaves nothing half-loaded in it.
    chatterbox::loadAuxWithRefetch(
        logger(), Names::auxFiles(), repoDir, stop, [&] { ensureAuxAssets(repoDir, stop); },
        [&] { aux = loadAux(repoDir, dimensions); });
    models->tokenizer = std::move(aux.tokenizer);
    models->tables = std::move(aux.tables);
    models->voice = std::move(aux.voice);
    return models;
}

}  // namespace aurelon
