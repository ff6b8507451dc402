/*
 * Turns text into speech samples by running the language model and the depth decoder in a loop on
 * the calling thread while a second task decodes audio. Each audio step turns the model's hidden
 * row into twelve codes, queues them for the codec and feeds their summed embedding back to the
 * model; each text step feeds back the chosen token. The frame queue is the link between the two
 * threads: generation finishes it, and a decoding error marks it failed. Codec, language model and
 * presence history are reset at the start of a run, so runs must not overlap.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioSpeech.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "aurelon/shared/AppLogger.h"
#include "platform/crypto/SecureSeed.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

using platform::accelerate::Float16;
using Shape = LFM3AudioSpeechShape;

constexpr std::int32_t audioStart = 125'012;
constexpr std::int32_t endOfTurn = 125'014;
// The loop stops once the count exceeds this, so the 257th text token of a run ends it.
constexpr int maxTextTokens = 256;

const AppLogger& speechLogger() {
    static const AppLogger logger("LFM3AudioSpeech");
    return logger;
}

// Milliseconds with two decimals, never in the process locale.
std::string twoDecimals(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    // to_chars writes no terminating zero, so the end pointer gives the length.
    return std::string(buffer, result.ptr);
}

}  // namespace

const std::vector<LFM3AudioVoice>& allLFM3AudioVoices() {
    static const std::vector<LFM3AudioVoice> all{LFM3AudioVoice::female, LFM3AudioVoice::male};
    return all;
}

std::string_view rawValue(LFM3AudioVoice voice) {
    return voice == LFM3AudioVoice::female ? "female" : "male";
}

// The match is exact, so "Female" gives nullopt. A new voice has to be added to the list above and
// to rawValue, or it cannot be found here.
std::optional<LFM3AudioVoice> lfm3AudioVoice(std::string_view raw) {
    for (const auto voice : allLFM3AudioVoices())
        if (rawValue(voice) == raw) return voice;
    return std::nullopt;
}

// The initialisers rely on the declaration order in the class: models comes before codebook, and
// sampling before history, which reads its window.
LFM3AudioSpeechRuntime::LFM3AudioSpeechRuntime(std::shared_ptr<const LFM3AudioSpeechModels> speechModels,
                                               std::shared_ptr<LFM3AudioDepthModel> alternativeDepth)
    : models(std::move(speechModels)),
      coreAIDepth(std::move(alternativeDepth)),
      codebook(models ? models->codebook : nullptr),
      history(sampling.window) {
    // The variant holds either a CoreML pair or just a path. With a path no decoder is built here,
    // and the caller must have passed one in.
    if (const auto* pair = std::get_if<LFM3AudioSpeechModels::CoreMLDepth>(&models->depth))
        coreMLDepth =
            std::make_unique<LFM3AudioDepthDecoder>(pair->depthIn, pair->depthPass, pair->tables, sampling);
    if (!coreMLDepth && !coreAIDepth) throw LFM3AudioError::invalidModel("no depth decoder loaded");
    codecWorker = std::make_unique<LFM3AudioCodecWorker>(models->codec, models->codecHead);
}

LFM3AudioSynthesis LFM3AudioManager::synthesize(const std::string& text, LFM3AudioVoice voice,
                                                const std::string& language,
                                                std::optional<std::uint64_t> seed, std::int64_t maxFrames,
                                                const AudioHandler& onAudio, std::stop_token stop) {
    if (liveOpen()) throw LFM3AudioError::liveSessionActive();
    if (!speech_) throw LFM3AudioError::speechNotLoaded();
    // Looked at again as the request takes its turn, as a transcription does: a session opened since
    // the first look would otherwise have its conversation reset by this request.
    LFM3AudioRequestLock::Guard guard(requests_, stop, [this] {
        if (liveOpen()) throw LFM3AudioError::liveSessionActive();
    });
    LFM3AudioSpeechRuntime& speech = *speech_;
    // Taken after the lock is held, so neither the processing time nor the first audio latency
    // includes waiting for other requests.
    const auto started = clock_.now();
    auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };

    // The caller's text and language are plain text inside the prompt's markup.
    const auto prompt =
        tokenizer_->encode(LFM3AudioConfig::ttsPromptParts(text, language, std::string(rawValue(voice))));

    // The decoding thread: takes every frame queued at each wake-up, decodes it and hands the new
    // samples on. Any error (the codec's, or the caller's handler throwing) marks the queue failed so
    // that generation stops at its next step.
    speech.codecWorker->reset();
    auto queue = std::make_shared<LFM3AudioFrameQueue>();
    // Written by the decoding task alone while it runs. This function reads it only after
    // decoding.value() has returned.
    struct Decoded {
        std::vector<float> samples;
        std::optional<platform::dispatch::Clock::TimePoint> firstAudio;
    };
    auto decoded = std::make_shared<Decoded>();
    // Room for the whole run up to an hour of speech: only the pages written become resident, and the
    // samples never move while they grow.
    constexpr std::int64_t reservedFrames = 45'000;
    // Clamping comes before the multiplication, so a huge limit cannot overflow. A limit of 10
    // reserves 10 * 1920 + 480 = 19,680 samples, and a negative one 480.
    decoded->samples.reserve(
        static_cast<std::size_t>(std::clamp<std::int64_t>(maxFrames, 0, reservedFrames) * 1920 + 480));
    platform::dispatch::Task<void> decoding(
        [queue, decoded, worker = speech.codecWorker.get(), &onAudio, &clock = clock_](std::stop_token) {
            try {
                while (auto frames = queue->next()) {
                    auto block = worker->push(*frames, false);
                    // A push may yield no samples yet. Such a push neither calls the handler nor
                    // counts as first audio.
                    if (block.empty()) continue;
                    // Noted before the handler runs, so time spent in the handler is not part of
                    // the latency.
                    if (!decoded->firstAudio) decoded->firstAudio = clock.now();
                    if (onAudio) onAudio(block);
                    decoded->samples.insert(decoded->samples.end(), block.begin(), block.end());
                }
                // The queue has ended, so the codec is told to give up whatever samples it still
                // holds.
                auto tail = worker->push({}, true);
                if (!tail.empty()) {
                    if (onAudio) onAudio(tail);
                    decoded->samples.insert(decoded->samples.end(), tail.begin(), tail.end());
                }
            } catch (...) {
                // Generation polls this flag, and the rethrow keeps the error in the task for
                // decoding.value() to raise.
                queue->fail();
                throw;
            }
        });
    // However generation ends, the decoding thread is told no more frames come before it is joined.
    struct Finisher {
        LFM3AudioFrameQueue& queue;
        // finisher is declared after decoding and so is destroyed before it. On the normal path
        // the queue has already been finished by then, so finish must accept a second call.
        ~Finisher() { queue.finish(); }
    } finisher{*queue};

    std::int64_t frames = 0, textTokens = 0;
    double lmSeconds = 0, depthSeconds = 0;
    bool finished = false;
    std::exception_ptr generationError;
    try {
        // With a given seed the draws of a run repeat; without one each run gets a fresh seed.
        LFM3AudioRandom random{seed ? *seed : platform::crypto::secureSeed()};
        languageModel_->reset();
        speech.history.reset(speech.sampling.window);
        std::vector<Float16> hidden =
            languageModel_->feed(LFM3AudioRows::tokens(prompt), LFM3AudioWant::hidden()).hidden;

        const auto& eos = LFM3AudioConfig::Token::eos();
        const auto textWant = LFM3AudioWant::greedy(LFM3AudioConfig::Token::placeholders());
        std::vector<Float16> row(Shape::hidden);
        std::vector<float> sum(Shape::hidden);
        std::int32_t step[1] = {0};
        // Not read before it is set: the loop starts with audio, and the step that switches to
        // text also fetches a token.
        std::int32_t token = -1;
        bool nextIsAudio = true;
        LFM3AudioDepthFrame frame;
        // Each turn uses up what the last pass produced, a hidden row for audio or a token for
        // text, then feeds one row and asks for what the next turn needs.
        for (;;) {
            platform::dispatch::checkCancellation(stop);
            if (queue->failed()) break;  // its error is thrown below
            bool embedded = false;
            if (nextIsAudio) {
                // No frame is drawn past the limit, so a limit of 0 or less draws none.
                if (frames >= maxFrames) break;
                const auto noted = clock_.now();
                LFM3AudioDepthFrame::draw(random, speech.uniforms, frame);
                LFM3AudioFrameCodes codes{};
                if (speech.coreAIDepth) {
                    const auto drawn = speech.coreAIDepth->frame(hidden, frame, speech.history.mask());
                    // This decoder returns a size known only at run time, and copying more than
                    // twelve codes would run past the array.
                    if (drawn.size() != codes.size())
                        throw LFM3AudioError::processingFailed("depth model returned " +
                                                               std::to_string(drawn.size()) + " codes");
                    std::copy(drawn.begin(), drawn.end(), codes.begin());
                } else if (speech.coreMLDepth) {
                    codes = speech.coreMLDepth->frame(hidden, frame, speech.history);
                } else {
                    throw LFM3AudioError::speechNotLoaded();
                }
                depthSeconds += seconds(clock_.now() - noted);
                // One end code in any codebook ends the audio stretch. The whole frame becomes end
                // codes and is neither counted, queued nor remembered, but it is still embedded,
                // so the language model sees the end before it turns to text.
                if (std::find(codes.begin(), codes.end(), Shape::endOfAudio) != codes.end()) {
                    codes.fill(Shape::endOfAudio);
                    nextIsAudio = false;
                } else {
                    speech.history.push(codes);
                    ++frames;
                    queue->push(codes);
                }
                speech.codebook.embed(codes, row, sum);
                embedded = true;
            } else {
                if (token == endOfTurn || eos.count(token) != 0) {
                    finished = true;
                    break;
                }
                ++textTokens;
                // The start token is itself fed to the model, and the hidden row from that pass
                // decides the first frame of the new stretch.
                nextIsAudio = token == audioStart;
                step[0] = token;
            }
            // Leaves before a pass whose result nobody would use. With a limit of 2, the loop ends
            // right after the second frame is queued, and finished stays false.
            if (frames >= maxFrames || textTokens > maxTextTokens) break;

            const auto rows = embedded ? LFM3AudioRows::embeddings(row) : LFM3AudioRows::tokens(step);
            const auto noted = clock_.now();
            if (nextIsAudio) {
                hidden = languageModel_->feed(rows, LFM3AudioWant::hidden()).hidden;
            } else {
                token = languageModel_->feed(rows, textWant).token;
            }
            lmSeconds += seconds(clock_.now() - noted);
        }
    } catch (...) {
        generationError = std::current_exception();
    }

    queue->finish();
    std::exception_ptr decodingError;
    try {
        decoding.value();
    } catch (...) {
        decodingError = std::current_exception();
    }
    // A generation error, cancellation included, wins over a decoding error. When decoding fails
    // first, the loop just breaks and the error surfaces on the next line.
    if (generationError) std::rethrow_exception(generationError);
    if (decodingError) std::rethrow_exception(decodingError);

    // At least 1, so a run without frames does not divide by zero.
    const double per = static_cast<double>(std::max<std::int64_t>(frames, 1));
    speechLogger().debug("TTS " + std::to_string(frames) + " frames: LM " +
                         twoDecimals(lmSeconds * 1000 / per) + " ms/frame, depth " +
                         twoDecimals(depthSeconds * 1000 / per) + " ms/frame");

    LFM3AudioSynthesis result;
    result.samples = std::move(decoded->samples);
    result.frames = frames;
    result.finished = finished;
    const auto now = clock_.now();
    result.processingTime = seconds(now - started);
    if (decoded->firstAudio) result.firstAudioLatency = seconds(*decoded->firstAudio - started);
    return result;
}

}  // namespace aurelon
