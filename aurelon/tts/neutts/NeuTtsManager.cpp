/*
 * Loads the speech models once, on first need, and runs each synthesis with them. The first caller
 * becomes the loader and later ones wait on its shared future; the mutex covers just the cached
 * set and the pointer to the load in flight, never the load itself. A synthesis first gets the
 * set, then picks the voice, and logs its timing before the samples are moved out.
 */
#include "aurelon/tts/neutts/NeuTtsManager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>

namespace aurelon {

namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
    return std::string(text, end);
}

// Drops the fraction: 12.9 ms is shown as 12.
std::string whole(double value) {
    return std::to_string(static_cast<std::int64_t>(std::trunc(value)));
}

}  // namespace

NeuTtsManager::NeuTtsManager()
    : NeuTtsManager([](const DownloadProgressHandler& progressHandler) {
          return NeuTtsModels::load(std::nullopt, progressHandler);
      }) {}

NeuTtsManager::NeuTtsManager(Loader loader) : logger_("NeuTtsManager"), loader_(std::move(loader)) {}

std::optional<NeuTtsModels> NeuTtsManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

// `result` is made from `promise`, so `promise` has to be declared first.
struct NeuTtsManager::Load {
    std::promise<NeuTtsModels> promise;
    std::shared_future<NeuTtsModels> result = promise.get_future().share();
};

NeuTtsModels NeuTtsManager::loaded(const DownloadProgressHandler& progressHandler) {
    std::shared_ptr<Load> load;
    bool joining = false;
    {
        std::lock_guard lock(mutex_);
        if (models_) return *models_;
        // Checking and claiming the load under one lock leaves exactly one caller as the loader.
        joining = inFlight_ != nullptr;
        if (!joining) inFlight_ = std::make_shared<Load>();
        load = inFlight_;
    }
    // A later caller joins the load in flight and sees its result or its error.
    if (joining) {
        // The joiner's own progress handler is not called.
        logger_.debug("Joining the NeuTTS-2E load in flight");
        return load->result.get();
    }
    try {
        NeuTtsModels models = loader_(progressHandler);
        {
            // The set is stored and the load cleared in one step; between two, a new caller would
            // find neither and load again.
            std::lock_guard lock(mutex_);
            models_ = models;
            inFlight_.reset();
        }
        logger_.info("NeuTTS-2E models ready");
        load->promise.set_value(models);
        return models;
    } catch (...) {
        {
            // Cleared before the waiters wake, so one that retries starts a new load instead of
            // joining the failed one.
            std::lock_guard lock(mutex_);
            inFlight_.reset();
        }
        load->promise.set_exception(std::current_exception());
        throw;
    }
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    loaded(progressHandler);
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text,
                                               const std::optional<std::string>& speaker,
                                               std::string_view emotion, float temperature, std::int64_t topK,
                                               std::uint64_t seed) {
    const NeuTtsSynthesizer synthesizer(loaded({}));
    const std::string voice = speaker ? *speaker : NeuTtsConstants::defaultSpeaker();
    NeuTtsSynthesizer::Result result = synthesizer.synthesize(text, voice, emotion, temperature, topK, seed);
    logger_.info(timingLine(result));
    return Audio{std::move(result.samples), NeuTtsConstants::sampleRate};
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
    const double seconds =
        static_cast<double>(result.samples.size()) / static_cast<double>(NeuTtsConstants::sampleRate);
    // At least one token is assumed, so a result without tokens does not divide by zero.
    const double perToken = result.decodeSeconds * 1000.0 /
                            static_cast<double>(std::max<std::int64_t>(result.generatedTokenCount, 1));
    return "Synthesized " + fixed(seconds, 2) + "s (" + std::to_string(result.codeCount) +
           " codes): prefill " + whole(result.prefillSeconds * 1000.0) + "ms, decode " + fixed(perToken, 1) +
           "ms/token, codec " + whole(result.codecSeconds * 1000.0) + "ms";
}

}  // namespace aurelon
