/*
 * Turns samples or an audio file into text and builds the parts this needs. A constructor sets up
 * the tokenizer, the language model and the encoder, which live sessions use as well. A
 * transcription checks its samples, takes the request lock and splits the audio; each segment then
 * goes through mel features, the encoder and a greedy loop over the language model, and the
 * decoded pieces are joined. The language model is reset for each segment, so an open live session
 * and a transcription must not overlap.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"

#include <chrono>
#include <cmath>
#include <variant>

#include "aurelon/asr/lfm3audio/LFM3AudioCoreMLBackbone.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioSpeechHooks.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

constexpr int sampleRate = 16'000;
// Bounds the generation loop for a segment in which the language model never picks an end id.
constexpr std::size_t maxSegmentIds = 1'024;

// Ids recognition never picks: the switch to audio output, another control id, and the placeholders.
const std::set<std::int32_t>& offlineSuppressed() {
    static const std::set<std::int32_t> ids{125'012, 125'015, 125'031, 125'032};
    return ids;
}

}  // namespace

// The index in the message counts from 0 within the span passed in; an empty span passes.
void LFM3AudioManager::requireFiniteSamples(std::span<const float> samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i]))
            throw LFM3AudioError::processingFailed("sample " + std::to_string(i) + " is not a finite number");
    }
}

LFM3AudioManager::LFM3AudioManager(platform::dispatch::Clock& clock) : clock_(clock) {}

LFM3AudioManager::LFM3AudioManager(LFM3AudioModels models, platform::dispatch::Clock& clock)
    : LFM3AudioManager(clock) {
    backend_ = models.backend;
    includesSpeech_ = models.includesSpeech;
    // Built ahead of the language model check, so a bad tokenizer is reported first even for a
    // Core AI set.
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(models.tokenizerURL);
    if (std::holds_alternative<LFM3AudioModels::CoreAILanguageModel>(models.languageModel))
        throw LFM3AudioError::unsupportedPlatform(std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
    // Parts of the set are moved out below; the encoder models and the speech part are separate
    // members and can still be read afterwards.
    auto& coreML = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
    languageModel_ =
        std::make_shared<LFM3AudioCoreMLBackbone>(std::move(models.config), std::move(models.embedding),
                                                  std::move(coreML.stages), std::move(coreML.head));
    finishConstruction(models.encoder);
    if (models.speech) speech_ = makeLFM3AudioSpeechRuntime(models.speech);
}

LFM3AudioManager::LFM3AudioManager(const std::filesystem::path& tokenizerURL,
                                   std::shared_ptr<LFM3AudioLanguageModel> languageModel,
                                   const std::map<std::int64_t, Model>& encoderModels,
                                   platform::dispatch::Clock& clock)
    : LFM3AudioManager(clock) {
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(tokenizerURL);
    if (!languageModel) throw LFM3AudioError::modelNotFound("language model");
    languageModel_ = std::move(languageModel);
    finishConstruction(encoderModels);
}

LFM3AudioManager::LFM3AudioManager(const std::filesystem::path& tokenizerURL,
                                   std::shared_ptr<LFM3AudioLanguageModel> languageModel,
                                   const std::map<std::int64_t, Model>& encoderModels,
                                   std::shared_ptr<LFM3AudioSpeechRuntime> speech, platform::dispatch::Clock& clock)
    : LFM3AudioManager(tokenizerURL, std::move(languageModel), encoderModels, clock) {
    // The flag follows the pointer, so a null runtime reads as a manager without speech.
    speech_ = std::move(speech);
    includesSpeech_ = speech_ != nullptr;
}

// Defined here because the header only forward-declares the tokenizer, and unique_ptr needs the
// complete type to delete it.
LFM3AudioManager::~LFM3AudioManager() = default;

// Last shared step of the constructors. The tokenizer must be set before it; the live prompt is
// encoded once here and its ids are reused whenever a live conversation restarts.
void LFM3AudioManager::finishConstruction(const std::map<std::int64_t, Model>& encoder) {
    encoder_ = std::make_unique<LFM3AudioCoreMLEncoder>(encoder);
    livePrompt_ = tokenizer_->encode(LFM3AudioConfig::livePrompt);
}

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(
    LFM3AudioBackend backend, bool includeSpeech, const LFM3AudioComputeUnits& computeUnits,
    const DownloadProgressHandler& progressHandler, const DownloadConfig& config, std::stop_token stop) {
    // Refused before the download, so an unsupported backend costs no transfer.
    if (backend == LFM3AudioBackend::coreAI)
        throw LFM3AudioError::unsupportedPlatform(std::string(LFM3AudioConfig::coreAIUnsupportedMessage));
    return std::make_unique<LFM3AudioManager>(LFM3AudioModels::downloadAndLoad(
        backend, includeSpeech, computeUnits, progressHandler, config, stop));
}

bool LFM3AudioManager::liveOpen() const {
    // The answer can be out of date once the lock is released, which is why transcribe asks twice.
    std::lock_guard lock(liveMutex_);
    return live_.has_value();
}

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples,
                                                    const std::optional<std::string>& language,
                                                    std::stop_token stop) {
    // This first look lets a caller fail at once instead of waiting in the queue for a refusal.
    if (liveOpen()) throw LFM3AudioError::liveSessionActive();
    requireFiniteSamples(samples);
    // Looked at again as the request takes its turn: a session that opened since the first look could
    // otherwise queue its first append ahead of this request, which would then reset the language
    // model in the middle of that session's conversation.
    LFM3AudioRequestLock::Guard guard(requests_, stop, [this] {
        if (liveOpen()) throw LFM3AudioError::liveSessionActive();
    });
    // Read once the lock is held, so neither the wait in the queue nor the sample check counts as
    // processing time.
    const auto started = clock_.now();

    LFM3AudioTranscription result;
    std::string text;
    for (const auto segment : LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, sampleRate)) {
        platform::dispatch::checkCancellation(stop);
        const auto ids = transcribeSegment(segment, language, stop);
        // Counted before the text is trimmed, so a segment whose text turns out blank still adds
        // its ids.
        result.tokenCount += static_cast<std::int64_t>(ids.size());
        const std::string piece = platform::foundation::unicode::trimmed(tokenizer_->decode(ids, true));
        if (piece.empty()) continue;
        // Blank pieces were skipped above, so pieces "a", "" and "b" give "a b" with a single
        // space.
        if (!text.empty()) text += ' ';
        text += piece;
    }
    result.text = std::move(text);
    // The cast comes before the division to keep fractions: 24,000 samples give 1.5 seconds, not
    // 1.
    result.audioDuration = static_cast<double>(samples.size()) / sampleRate;
    result.processingTime = std::chrono::duration<double>(clock_.now() - started).count();
    return result;
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& url,
                                                    const std::optional<std::string>& language,
                                                    std::stop_token stop) {
    AudioConverter converter(std::nullopt, AudioConverter::ResamplerQuality::balanced, false);
    const std::vector<float> samples = converter.resampleAudioFile(url);
    // The whole file is in memory by now; the span stays valid because the vector outlives the
    // call.
    return transcribe(std::span<const float>(samples), language, std::move(stop));
}

std::vector<std::int32_t> LFM3AudioManager::transcribeSegment(std::span<const float> segment,
                                                              const std::optional<std::string>& language,
                                                              const std::stop_token& stop) {
    // The encoder output is one flat run of values, so dividing by the row width gives the number
    // of audio rows.
    const auto audio = encoder_->encode(mel_(segment));
    const auto rows = static_cast<std::size_t>(audio.size()) / LFM3AudioCoreMLEncoder::rowWidth;
    const auto [prefix, suffix] = LFM3AudioConfig::asrPromptParts(language);
    std::vector<std::int32_t> ids = tokenizer_->encode(prefix);
    // One placeholder per encoder row, between the two prompt parts, keeps the ids and the audio
    // in step when they are mixed into one feed.
    ids.insert(ids.end(), rows, LFM3AudioConfig::Token::audioPlaceholder);
    const auto tail = tokenizer_->encode(suffix);
    ids.insert(ids.end(), tail.begin(), tail.end());

    const auto want = LFM3AudioWant::greedy(offlineSuppressed());
    const auto& eos = LFM3AudioConfig::Token::eos();
    // Drops the rows of the previous segment or request; without it this prompt would be appended
    // to their context.
    languageModel_->reset();
    std::int32_t token =
        languageModel_->feed(LFM3AudioRows::mixed(ids, audio, LFM3AudioConfig::Token::audioPlaceholder), want)
            .token;
    std::vector<std::int32_t> out;
    std::int32_t step[1];
    for (;;) {
        // Tested before the id is stored, so an end id is never returned. At the cap the id just
        // chosen is dropped too: 1,024 ids are returned and the next one is discarded.
        if (eos.count(token) != 0 || out.size() >= maxSegmentIds) return out;
        out.push_back(token);
        platform::dispatch::checkCancellation(stop);
        step[0] = token;
        // Just the new id is fed, since the cache already holds the prompt and the earlier ids.
        token = languageModel_->feed(LFM3AudioRows::tokens(step), want).token;
    }
}

}  // namespace aurelon
