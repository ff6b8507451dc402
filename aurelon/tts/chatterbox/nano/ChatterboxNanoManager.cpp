/*
 * Turns text into audio through one lazily loaded model set shared by all calls on the manager. A
 * synthesis first makes sure the set is loaded, takes its own handle to it, runs a synthesizer of
 * its own, and gives the working memory back on the way out, whether it returns or throws. The
 * shared load holder is the only state that changes after construction.
 */
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoManager.h"

#include <string>
#include <utility>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/ChatterboxManager.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoModels.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoSynthesizer.h"

namespace aurelon {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxNanoManager");
    return instance;
}

// Keeps a reference, so the models must outlive it.
struct ReleaseWhenDone {
    const ChatterboxNanoModels& models;
    ~ReleaseWhenDone() { models.releaseIdleMemory(); }
};

}  // namespace

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity,
                                             std::optional<std::filesystem::path> directory,
                                             ChatterboxDimensions dimensions)
    : outputCapacity_(outputCapacity), directory_(std::move(directory)), dimensions_(dimensions) {}

// Defined here, where ChatterboxNanoModels is a complete type; the header only declares it.
ChatterboxNanoManager::~ChatterboxNanoManager() = default;

bool ChatterboxNanoManager::isLoaded() const {
    return models_.current() != nullptr;
}

std::size_t ChatterboxNanoManager::idleResidentBytes() const {
    // Asked for once, so the null test and the call use the same model set.
    const auto models = models_.current();
    return models ? models->idleResidentBytes() : 0;
}

std::size_t ChatterboxNanoManager::waitingForLoad() const {
    return models_.waiting();
}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    bool loadedHere = false;
    models_.getOrLoad(
        [&] {
            return ChatterboxNanoModels::load(directory_, outputCapacity_, progressHandler, stop,
                                              dimensions_);
        },
        stop, loadedHere);
    // Set only for the call that ran the load, so callers that waited or found the models ready
    // log nothing.
    if (loadedHere)
        logger().info(std::string("Chatterbox Nano models ready (") + rawValue(outputCapacity_) +
                      " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text, float temperature,
                                                               std::int64_t topK, float topP,
                                                               float repetitionPenalty, std::uint64_t seed,
                                                               std::stop_token stop) {
    initialize({}, stop);
    const auto models = models_.current();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxNanoSynthesizer synthesizer(models);
    // However the synthesis ends, its working memory goes back once its arrays are gone: an idle
    // engine holds its models, not the last synthesis's buffers.
    const ReleaseWhenDone release{*models};
    // Declared after the release guard, so it is destroyed first and its arrays are gone when the
    // guard's destructor runs.
    auto result = synthesizer.synthesize(text, temperature, topK, topP, repetitionPenalty, seed, stop);
    // Must come before the return, which moves the samples out and would leave their count wrong
    // in the log.
    logger().info(ChatterboxManager::timingLine(
        result.samples.size(), result.speechTokenCount, result.generatedTokenCount, result.prefillSeconds,
        result.decodeSeconds, result.flowSeconds, result.vocoderSeconds));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace aurelon
