#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "aurelon/tts/chatterbox/assets/ChatterboxTables.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class ChatterboxNanoTokenizer;

// The loaded model set of Chatterbox Nano for one output capacity: the prefill and decode models
// (the same for both capacities), the flow and vocoder bundles of the capacity, the byte-level BPE
// tokenizer, the text and speech embedding tables and the built-in voice. Both capacities share one
// repository folder in the cache. A value exists only complete and checked; copies of a holder share
// everything.
struct ChatterboxNanoModels {
    std::shared_ptr<platform::coreml::MLModel> prefill;  // "T3Nano-Prefill-T512-M1536-fp16.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> decode;   // "T3Nano-Decode-M1536-fp16-stateful.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> flow;     // "FlowMean-N500/N1000-fp16.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> vocoder;  // "HiFT-T1000/T2000-fp16.mlmodelc"
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    ChatterboxTables::Nano tables;
    ChatterboxTables::Voice voice;
    std::filesystem::path repoDir;
    // The transformer widths the tables were checked against (the engine's own outside tests).
    ChatterboxDimensions dimensions = ChatterboxDimensions::nano();

    // Makes sure the capacity's four bundles and the five auxiliary files are in the cache below
    // `directory` (the cache root; none: ~/.cache/aurelon/Models), downloading the repository (with the
    // variant "extended" for the extended capacity) when anything is missing and fetching the
    // auxiliary files one by one, then loads everything. Auxiliary files that fail to load or to fit
    // ("tables dimensions mismatch", "voice dimensions mismatch") are deleted, all five fetched again
    // and loaded once more (not offline, not after a cancellation).
    static std::shared_ptr<const ChatterboxNanoModels> load(
        const std::optional<std::filesystem::path>& directory, ChatterboxNanoOutputCapacity capacity,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {},
        const ChatterboxDimensions& dimensions = ChatterboxDimensions::nano());

    // Gives back the working memory a synthesis left kept for the next one (the four models' idle
    // prediction buffers, the arrays it released; see ChatterboxStages::releaseIdleMemory); managers
    // call it when a synthesis ends, so an idle engine holds its models and no more. The next
    // synthesis faults the pages in again. `idleResidentBytes`: what of that memory is resident.
    std::size_t releaseIdleMemory() const;
    std::size_t idleResidentBytes() const;

    // Fetches each missing file of ModelNames::ChatterboxNano::auxFiles() with a plain GET, in order;
    // an answer outside 200 to 299 fails with AssetDownloader::Error::invalidResponse
    // ("chatterbox-nano " + name), keeping the files fetched before it.
    static void ensureAuxAssets(const std::filesystem::path& repoDir, std::stop_token stop = {});
};

}  // namespace aurelon
