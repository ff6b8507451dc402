/*
 * Turns a folder on disk into one ready value: two models, a vocabulary and two float tables, or
 * an exception. Loading runs in a fixed order, models first, then the vocabulary, then the tables,
 * with the size checks last, so a folder with several faults reports the first one met. The
 * download path reuses the same load as a callback handed to the model hub, which decides when to
 * run it. The platform check comes before any file or network work on both paths.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteModels.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/FamilyModelLoader.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/BoundedJson.h"

namespace aurelon {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("NemotronTranscribeLiteModels");
    return instance;
}

// The text given here becomes the start of the error for a missing model, followed by its path
// inside the folder, as in "coreml/lite_encoder_w48.mlmodelc".
const FamilyModelLoader& loader() {
    static const FamilyModelLoader instance("Nemotron 3.5 Transcribe Lite model not found: ");
    return instance;
}

void requireSupportedSystem(const NemotronTranscribeLiteModels::PlatformCheck& platformCheck) {
    // An empty function counts as no check at all and lets the load go on; calling it would throw
    // std::bad_function_call instead.
    if (platformCheck && !platformCheck())
        throw ASRError::unsupportedPlatform("Nemotron 3.5 Transcribe Lite needs macOS 15 / iOS 18 or newer");
}

std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // Streams are not required to set errno, so ENOENT stands in for zero; an error code of 0
        // would read as success.
        const int code = errno != 0 ? errno : ENOENT;
        throw fs::filesystem_error("cannot read", file, std::error_code(code, std::generic_category()));
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    return bytes;
}

}  // namespace

bool NemotronTranscribeLiteModels::systemSupported() {
    // The recogniser's models run on this system's own model runtime, which has no minimum version.
    return true;
}

NemotronTranscribeLiteModels::NemotronTranscribeLiteModels(std::shared_ptr<platform::coreml::MLModel> encoder,
                                                           std::shared_ptr<platform::coreml::MLModel> ctcHead,
                                                           std::vector<std::string> vocabulary,
                                                           std::vector<float> melWindow,
                                                           std::vector<float> melFilterbank)
    : encoder(std::move(encoder)),
      ctcHead(std::move(ctcHead)),
      vocabulary(std::move(vocabulary)),
      melWindow(std::move(melWindow)),
      melFilterbank(std::move(melFilterbank)) {}

fs::path NemotronTranscribeLiteModels::defaultFolder() {
    return FamilyModelLoader::defaultFolder(Repo::nemotron35TranscribeLite);
}

std::vector<std::string> NemotronTranscribeLiteModels::loadVocabulary(const fs::path& file) {
    const nlohmann::json json = platform::foundation::parseBoundedJsonOrThrow(readWholeFile(file));
    // Only the file name goes into the message, not the folder it was read from.
    const std::string failure = "Failed to parse " + file.filename().string() + " (expected a JSON array)";
    if (!json.is_array()) throw ASRError::processingFailed(failure);
    std::vector<std::string> pieces;
    pieces.reserve(json.size());
    for (const auto& piece : json) {
        // One wrong element refuses the whole list: the index is the token id, so skipping the 7
        // in ["a", 7, "b"] would move "b" from id 2 to id 1.
        if (!piece.is_string()) throw ASRError::processingFailed(failure);
        pieces.push_back(piece.get<std::string>());
    }
    return pieces;
}

std::vector<float> NemotronTranscribeLiteModels::loadFloats(const fs::path& file) {
    const std::string bytes = readWholeFile(file);
    // A table of 1602 bytes leaves a remainder of 2 and is refused. An empty file passes here as
    // zero values, so the caller has to check the count.
    if (bytes.size() % 4 != 0)
        throw ASRError::processingFailed(file.filename().string() + " is not a float32 table");
    std::vector<float> values(bytes.size() / 4);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const unsigned char* b = data + 4 * i;
        // Joining the bytes by shifts gives the same word on any host byte order: 00 00 80 3F
        // becomes 0x3F800000, which is 1.0f. The bytes are read as unsigned so that values from
        // 0x80 up are not sign-extended into the higher bits.
        const std::uint32_t word =
            static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        // Copies the bit pattern; a plain assignment would convert the integer and store
        // 1065353216.0 instead of 1.0.
        std::memcpy(&values[i], &word, sizeof word);
    }
    return values;
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(const fs::path& folder,
                                                                MLComputeUnits computeUnits,
                                                                const PlatformCheck& platformCheck) {
    requireSupportedSystem(platformCheck);
    platform::coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    using Names = ModelNames::NemotronTranscribeLite;
    // What was loaded is held by these locals only, so a later failure releases it.
    auto encoder = loader().loadBundle(folder, Names::encoderFile, configuration);
    auto ctcHead = loader().loadBundle(folder, Names::ctcHeadFile, configuration);
    auto vocabulary = loadVocabulary(folder / Names::vocabularyFile);
    auto window = loadFloats(folder / Names::melWindowFile);
    auto filterbank = loadFloats(folder / Names::melFilterbankFile);
    using Config = NemotronTranscribeLiteConfig;
    // Both tables are checked together and both counts are reported, so one message shows which is
    // off. This is also where an empty table file is caught.
    if (window.size() != static_cast<std::size_t>(Config::melWindowCount) ||
        filterbank.size() != static_cast<std::size_t>(Config::melFilterbankCount))
        throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                         std::to_string(window.size()) + ", filterbank " +
                                         std::to_string(filterbank.size()));
    // The blank id equals the number of pieces, so it lies one past the last valid index: with
    // 23862 pieces, ids 0 to 23861 have text and the blank has none.
    if (vocabulary.size() != static_cast<std::size_t>(Config::blankId))
        throw ASRError::processingFailed("Unexpected vocabulary size " + std::to_string(vocabulary.size()) +
                                         ", expected " + std::to_string(Config::blankId));
    logger().info("Loaded Nemotron 3.5 Transcribe Lite (vocab " + std::to_string(Config::blankId) + ")");
    return NemotronTranscribeLiteModels(std::move(encoder), std::move(ctcHead), std::move(vocabulary),
                                        std::move(window), std::move(filterbank));
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(
    MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler, const DownloadConfig& config,
    std::stop_token stop, const PlatformCheck& platformCheck) {
    // Asked here as well as inside load, because the hub may create folders and fetch files before
    // it runs the callback.
    requireSupportedSystem(platformCheck);
    const fs::path folder = defaultFolder();
    // The callback can run twice, once before and once after a fresh download, so load must read
    // everything from disk each time and keep nothing from a failed attempt. It captures by
    // reference, which holds because the locals outlive this call.
    return ModelHub::loadWithRecovery<NemotronTranscribeLiteModels>(
        Repo::nemotron35TranscribeLite, FamilyModelLoader::modelsRoot(),
        ModelNames::NemotronTranscribeLite::requiredModels(), std::nullopt, config, progressHandler,
        [&] { return load(folder, computeUnits, platformCheck); }, stop);
}

}  // namespace aurelon
