/*
 * Runs a synthesis request from text to audio: it makes sure that the model set is loaded, builds
 * a synthesizer on it, logs one timing line and hands the samples to the caller. The loaded set
 * sits in models_, which starts a load or joins one in flight, so initialize() need not be called
 * before synthesize().
 */
#include "aurelon/tts/chatterbox/ChatterboxManager.h"

#include <cmath>
#include <utility>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/ChatterboxModels.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxSynthesizer.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/DecimalText.h"

namespace aurelon {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxManager");
    return instance;
}

// The cast cuts toward zero instead of rounding: 0.0999 s is 99.9 ms and prints as 99.
std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<std::int64_t>(seconds * 1000.0));
}

// The destructor runs on a return and on an exception alike. It holds only a reference, so the
// model set must outlive it.
struct ReleaseWhenDone {
    const ChatterboxModels& models;
    ~ReleaseWhenDone() { models.releaseIdleMemory(); }
};

}  // namespace

ChatterboxManager::ChatterboxManager(std::optional<std::filesystem::path> directory,
                                     ChatterboxDimensions dimensions)
    : directory_(std::move(directory)), dimensions_(dimensions) {}

ChatterboxManager::~ChatterboxManager() = default;

bool ChatterboxManager::isLoaded() const {
    return models_.current() != nullptr;
}

std::size_t ChatterboxManager::idleResidentBytes() const {
    const auto models = models_.current();
    return models ? models->idleResidentBytes() : 0;
}

std::size_t ChatterboxManager::waitingForLoad() const {
    return models_.waiting();
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    // Stays false for a call that finds the models loaded or shares another call's load, so the
    // ready line is logged once per load.
    bool loadedHere = false;
    models_.getOrLoad([&] { return ChatterboxModels::load(directory_, progressHandler, stop, dimensions_); },
                      stop, loadedHere);
    if (loadedHere) logger().info("Chatterbox Multilingual models ready");
}

std::string ChatterboxManager::timingLine(std::size_t sampleCount, std::int64_t speechTokenCount,
                                          std::int64_t generatedTokenCount, double prefillSeconds,
                                          double decodeSeconds, double flowSeconds, double vocoderSeconds) {
    using platform::foundation::fixedDecimal;
    // The divisor is at least one, which avoids a division by zero: 0.25 s with no tokens gives
    // 250.0 ms. It is the generated count, while the line prints the speech token count.
    const double perToken =
        decodeSeconds * 1000.0 / static_cast<double>(generatedTokenCount < 1 ? 1 : generatedTokenCount);
    return "Synthesized " + fixedDecimal(static_cast<double>(sampleCount) / 24000.0, 2) + "s (" +
           std::to_string(speechTokenCount) + " tokens): prefill " + wholeMilliseconds(prefillSeconds) +
           "ms, decode " + fixedDecimal(perToken, 1) + "ms/token, flow " + wholeMilliseconds(flowSeconds) +
           "ms, vocoder " + wholeMilliseconds(vocoderSeconds) + "ms";
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       float cfgWeight, float temperature,
                                                       float repetitionPenalty, float minP, float topP,
                                                       std::uint64_t seed, std::stop_token stop) {
    initialize({}, stop);
    const auto models = models_.current();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxSynthesizer synthesizer(models);
    // However the synthesis ends, its working memory goes back once its arrays are gone: an idle
    // engine holds its models, not the last synthesis's buffers.
    const ReleaseWhenDone release{*models};
    // Declared after release and so destroyed before it: the buffers that result still holds are
    // freed before the working memory is given back.
    auto result = synthesizer.synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP,
                                         topP, seed, stop);
    // Must run before the move below, because the line reads the sample count.
    logger().info(timingLine(result.samples.size(), result.speechTokenCount, result.generatedTokenCount,
                             result.prefillSeconds, result.decodeSeconds, result.flowSeconds,
                             result.vocoderSeconds));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

}  // namespace aurelon
