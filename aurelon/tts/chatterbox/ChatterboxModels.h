#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "aurelon/tts/chatterbox/assets/ChatterboxTables.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class ChatterboxTokenizer;

// The loaded model set of the multilingual Chatterbox engine: the four compiled models, the text
// tokenizer, the embedding tables and the built-in voice, and the repository folder they came from.
// A value exists only complete and checked; managers hold it shared, so copies of a holder share the
// models, the tokenizer and the (large) tables.
struct ChatterboxModels {
    std::shared_ptr<platform::coreml::MLModel> prefill;  // "T3-Prefill-T256-M1024-fp16.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> decode;   // "T3-Decode-M1024-fp16-stateful.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> flow;     // "Flow-N500-fp16.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> vocoder;  // "HiFT-T1000-fp16.mlmodelc"
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    ChatterboxTables tables;
    ChatterboxTables::Voice voice;
    std::filesystem::path repoDir;
    // The transformer widths the tables were checked against (the engine's own outside tests).
    ChatterboxDimensions dimensions = ChatterboxDimensions::multilingual();

    // Makes sure every file of the repository is in the cache below `directory` (the cache root; none:
    // ~/.cache/aurelon/Models), downloading the repository when anything is missing and fetching the
    // tables, voice and tokenizer one by one, then loads everything. Auxiliary files that fail to load
    // are deleted, fetched again and loaded once more (not offline, not after a cancellation).
    // Download errors keep their own types; model load errors are the runtime's.
    static std::shared_ptr<const ChatterboxModels> load(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {},
        const ChatterboxDimensions& dimensions = ChatterboxDimensions::multilingual());

    // Gives back the working memory a synthesis left kept for the next one (the four models' idle
    // prediction buffers, the arrays it released; see ChatterboxStages::releaseIdleMemory); managers
    // call it when a synthesis ends, so an idle engine holds its models and no more. The next
    // synthesis faults the pages in again. `idleResidentBytes`: what of that memory is resident.
    std::size_t releaseIdleMemory() const;
    std::size_t idleResidentBytes() const;

    // The default cache root: ~/.cache/aurelon/Models, created when missing.
    static std::filesystem::path defaultCacheRoot();
    // Fetches each missing auxiliary file of ModelNames::Chatterbox::auxFiles() with a plain GET, in
    // order; an answer outside 200 to 299 fails with AssetDownloader::Error::invalidResponse
    // ("chatterbox " + name), keeping the files fetched before it.
    static void ensureAuxAssets(const std::filesystem::path& repoDir, std::stop_token stop = {});
};

}  // namespace aurelon
