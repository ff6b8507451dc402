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

std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<std::int64_t>(seconds * 1000.0));
}

}  // namespace

ChatterboxManager::ChatterboxManager(std::optional<std::filesystem::path> directory,
                                     ChatterboxDimensions dimensions)
    : directory_(std::move(directory)), dimensions_(dimensions) {}

ChatterboxManager::~ChatterboxManager() = default;

bool ChatterboxManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

std::size_t ChatterboxManager::waitingForLoad() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::shared_ptr<const ChatterboxModels> ChatterboxManager::modelsOrLoad(
    const DownloadProgressHandler& progressHandler, std::stop_token stop, bool& loadedHere) {
    loadedHere = false;
    std::unique_lock lock(mutex_);
    if (models_) return models_;
    if (const auto running = inFlight_) {
        ++waiting_;
        const bool done = loadDone_.wait(lock, stop, [&] { return running->done; });
        --waiting_;
        if (!done) throw platform::dispatch::CancellationError();
        if (running->error) std::rethrow_exception(running->error);
        return running->models;
    }
    const auto load = std::make_shared<InFlight>();
    inFlight_ = load;
    lock.unlock();
    std::shared_ptr<const ChatterboxModels> models;
    try {
        models = ChatterboxModels::load(directory_, progressHandler, stop, dimensions_);
    } catch (...) {
        lock.lock();
        load->error = std::current_exception();
        load->done = true;
        inFlight_.reset();
        loadDone_.notify_all();
        throw;
    }
    lock.lock();
    models_ = models;
    load->models = models;
    load->done = true;
    inFlight_.reset();
    loadDone_.notify_all();
    loadedHere = true;
    return models;
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    bool loadedHere = false;
    modelsOrLoad(progressHandler, stop, loadedHere);
    if (loadedHere) logger().info("Chatterbox Multilingual models ready");
}

std::string ChatterboxManager::timingLine(std::size_t sampleCount, std::int64_t speechTokenCount,
                                          std::int64_t generatedTokenCount, double prefillSeconds,
                                          double decodeSeconds, double flowSeconds, double vocoderSeconds) {
    using platform::foundation::fixedDecimal;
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
    std::shared_ptr<const ChatterboxModels> models;
    {
        std::lock_guard lock(mutex_);
        models = models_;
    }
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxSynthesizer synthesizer(models);
    auto result = synthesizer.synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP,
                                         topP, seed, stop);
    logger().info(timingLine(result.samples.size(), result.speechTokenCount, result.generatedTokenCount,
                             result.prefillSeconds, result.decodeSeconds, result.flowSeconds,
                             result.vocoderSeconds));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

}  // namespace aurelon
