/*
 * Assembles the model set of one capacity from the cache folder, downloading first when a needed
 * file is absent. The load settles the file names for the capacity, makes sure they are on disk,
 * opens the four CoreML bundles and then reads the tokenizer, tables and voice as one checked
 * group. That group can be fetched again and read a second time when it does not load. The two
 * memory methods pass the four models of a finished set on to ChatterboxStages.
 */
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoModels.h"

#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxModels.h"
#include "aurelon/tts/chatterbox/ChatterboxRepository.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxStages.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxNanoTokenizer.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Names = ModelNames::ChatterboxNano;

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxNanoModels");
    return instance;
}

// The auxiliary values travel together, so a second attempt after a refetch replaces all of them
// and never mixes old and new files.
struct Aux {
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    ChatterboxTables::Nano tables;
    ChatterboxTables::Voice voice;
};

// The order matters: the tokenizer is checked against the row count of the text table, so the
// tables must be read first. An exception from any step leaves the caller's Aux as it was, since
// the result is assigned only on return.
Aux loadAux(const fs::path& repoDir, const ChatterboxDimensions& dimensions) {
    Aux aux;
    aux.tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
        repoDir / Names::vocabFile, repoDir / Names::mergesFile, repoDir / Names::addedTokensFile);
    aux.tables = ChatterboxTables::loadNano(repoDir / Names::tablesFile);
    aux.voice = ChatterboxTables::loadVoice(repoDir / Names::defaultVoiceFile);
    ChatterboxTables::validateNano(aux.tables, aux.voice, dimensions);
    aux.tokenizer->validate(aux.tables.textEmb.rows);
    return aux;
}

}  // namespace

std::size_t ChatterboxNanoModels::releaseIdleMemory() const {
    return ChatterboxStages::releaseIdleMemory({prefill.get(), decode.get(), flow.get(), vocoder.get()});
}

std::size_t ChatterboxNanoModels::idleResidentBytes() const {
    return ChatterboxStages::idleResidentBytes({prefill.get(), decode.get(), flow.get(), vocoder.get()});
}

void ChatterboxNanoModels::ensureAuxAssets(const fs::path& repoDir, std::stop_token stop) {
    // The label ends in a space because the file name is appended to it in errors, as in
    // "chatterbox-nano tokenizer/merges.txt".
    chatterbox::fetchAuxFiles(Repo::chatterboxNano, Names::auxFiles(), "chatterbox-nano ", Names::tablesFile,
                              repoDir, logger(), stop);
}

std::shared_ptr<const ChatterboxNanoModels> ChatterboxNanoModels::load(
    const std::optional<fs::path>& directory, ChatterboxNanoOutputCapacity capacity,
    const DownloadProgressHandler& progressHandler, std::stop_token stop,
    const ChatterboxDimensions& dimensions) {
    const fs::path root = directory ? *directory : ChatterboxModels::defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::chatterboxNano).folderName();
    // The capacity changes the flow and vocoder names and nothing else here, so a folder filled
    // for one capacity lacks at most two bundles for the other.
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    const std::string& flowFile = extended ? Names::flowFileExtended : Names::flowFile;
    const std::string& vocoderFile = extended ? Names::vocoderFileExtended : Names::vocoderFile;

    // One absent name, bundle or auxiliary file, is enough to take the download branch below.
    std::vector<std::string> names{Names::prefillFile, Names::decodeFile, flowFile, vocoderFile};
    names.insert(names.end(), Names::auxFiles().begin(), Names::auxFiles().end());
    if (chatterbox::allPresent(repoDir, names)) {
        logger().info("Chatterbox Nano assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading Chatterbox Nano CoreML assets from HuggingFace…");
        // The standard capacity passes no variant; the extended one passes its raw value.
        const std::optional<std::string> variant =
            extended ? std::optional<std::string>(rawValue(capacity)) : std::nullopt;
        ModelHub::download(Repo::chatterboxNano, root, variant, {}, DownloadConfig(), progressHandler,
                           std::nullopt, stop);
        ensureAuxAssets(repoDir, stop);
    }

    // The set is filled through a non-const pointer and returned as const. If a later step throws,
    // this pointer is dropped and the caller never sees a half-filled set.
    auto models = std::make_shared<ChatterboxNanoModels>();
    models->prefill = chatterbox::loadModel(repoDir / Names::prefillFile);
    models->decode = chatterbox::loadModel(repoDir / Names::decodeFile);
    models->flow = chatterbox::loadModel(repoDir / flowFile);
    models->vocoder = chatterbox::loadModel(repoDir / vocoderFile);
    models->capacity = capacity;
    models->repoDir = repoDir;
    models->dimensions = dimensions;

    // Declared outside the lambda because the load step may run twice; the members are moved into
    // the set only after one run has succeeded.
    Aux aux;
    chatterbox::loadAuxWithRefetch(
        logger(), Names::auxFiles(), repoDir, stop, [&] { ensureAuxAssets(repoDir, stop); },
        [&] { aux = loadAux(repoDir, dimensions); });
    models->tokenizer = std::move(aux.tokenizer);
    models->tables = std::move(aux.tables);
    models->voice = std::move(aux.voice);
    return models;
}

}  // namespace aurelon
